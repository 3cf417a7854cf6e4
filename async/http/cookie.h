// One cookie as it travels in a Set-Cookie header field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace async::http {

// Parsing keeps names, values and attribute values exactly as they arrived (letter case, quotes,
// inner whitespace); unrecognised attributes stay verbatim in `extensions`.
struct Cookie {
  std::string name;
  std::string value;
  std::optional<std::string> path;
  std::optional<std::string> expires_raw;
  std::optional<std::int64_t> max_age;
  std::optional<std::string> domain;
  bool secure = false;
  bool http_only = false;
  std::vector<std::string> extensions;

  Cookie(std::string name, std::string value, std::optional<std::string> path = std::nullopt,
         std::optional<std::string> expires_raw = std::nullopt,
         std::optional<std::int64_t> max_age = std::nullopt,
         std::optional<std::string> domain = std::nullopt, bool secure = false,
         bool http_only = false, std::vector<std::string> extensions = {});

  // Parses one Set-Cookie value. Raises HttpProtocolError (BadRequest) when there is no "=" at
  // all or a Max-Age value is not a signed 64-bit integer.
  static Cookie parse(std::string_view text);

  // The Set-Cookie value, without the field name and line end, as the pieces the writer sends one
  // after another: name, "=", value, then each present attribute in the order Path, Expires,
  // Max-Age, Domain, Secure, HttpOnly and the extensions. Nothing is quoted or checked.
  std::vector<std::string> set_cookie_pieces() const;
  // The pieces joined.
  std::string set_cookie_value() const;

  // The debug form: the nine fields in order.
  std::string to_repr() const;

  friend bool operator==(const Cookie&, const Cookie&) = default;
};

// The integer syntax of Max-Age: an optional sign, an optional base prefix 0b, 0o or 0x (either
// letter case), then digits of that base. Absent on any other text or outside the 64-bit range.
std::optional<std::int64_t> parse_cookie_integer(std::string_view text);

}  // namespace async::http
