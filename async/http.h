#pragma once
// HTTP/1.1: the shared types (methods, header maps, protocol errors), the message writer
// (`Sender`), the message reader (`Reader`), client connections (`Client`), one-shot requests
// and the server connection.

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/async.h"

namespace async::io {
class Writer;
}

namespace async::http {

// ---------------------------------------------------------------------------------------------
// Shared types

enum class Method { Get, Head, Post, Put, Delete, Connect, Options, Trace, Patch };

// The text that opens a request line: the method name and one space ("GET ").
std::string_view method_text(Method method);

// A header name: compared, ordered and hashed with the 26 ASCII letters folded to lower case.
class CaseInsensitiveString {
 public:
  CaseInsensitiveString() = default;
  CaseInsensitiveString(std::string text) : text_(std::move(text)) {}
  CaseInsensitiveString(std::string_view text) : text_(text) {}
  CaseInsensitiveString(const char* text) : text_(text) {}

  const std::string& str() const { return text_; }
  friend bool operator==(const CaseInsensitiveString& a, const CaseInsensitiveString& b);
  friend bool operator<(const CaseInsensitiveString& a, const CaseInsensitiveString& b);
  // The debug form: the quoted text.
  std::string to_repr() const;

 private:
  std::string text_;
};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

struct CaseInsensitiveHash {
  size_t operator()(const CaseInsensitiveString& key) const;
};

// A header field this program was asked to build that would not stay one field on the wire: a
// name or value holding CR, LF, NUL or another control character (a value may hold tabs).
// Refused when the field is set, before anything is written, so outside text cannot add fields
// or lines to a message.
class InvalidHeaderField : public std::exception {
 public:
  InvalidHeaderField(std::string name, bool in_name);
  const char* what() const noexcept override { return text_.c_str(); }

  std::string name;

 private:
  std::string text_;
};

bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);
// Raises InvalidHeaderField unless both are valid.
void check_header_field(std::string_view name, std::string_view value);

// Header fields in insertion order, looked up ignoring ASCII case. Each name occurs once, in the
// letter case of its first insertion.
class HeaderMap {
 public:
  using Entry = std::pair<CaseInsensitiveString, std::string>;

  HeaderMap() = default;
  HeaderMap(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);

  const std::string* find(std::string_view name) const;
  std::string* find(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Replaces the value of a present name (keeping its place and letter case) or appends.
  // Raises InvalidHeaderField for a name or value with control characters.
  void set(std::string_view name, std::string value);
  // Removes the name; false when it was absent.
  bool erase(std::string_view name);

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
  // Position of each name in entries_, built once the map grows past a few entries.
  std::unordered_map<CaseInsensitiveString, size_t, CaseInsensitiveHash> index_;
  void reindex();
  ptrdiff_t position(std::string_view name) const;
};

// A malformed or unsupported message.
class HttpProtocolError : public std::exception {
 public:
  enum class Kind { NotImplemented, HttpVersionNotSupported, BadRequest };

  static HttpProtocolError not_implemented() { return HttpProtocolError(Kind::NotImplemented, {}); }
  static HttpProtocolError bad_request() { return HttpProtocolError(Kind::BadRequest, {}); }
  static HttpProtocolError version_not_supported(std::string version) {
    return HttpProtocolError(Kind::HttpVersionNotSupported, std::move(version));
  }

  const char* what() const noexcept override { return text_.c_str(); }

  Kind kind;
  // The version text of HttpVersionNotSupported.
  std::string version;

 private:
  HttpProtocolError(Kind kind, std::string version);
  std::string text_;
};

// ---------------------------------------------------------------------------------------------
// Cookies

// One cookie as it travels in a Set-Cookie header field. Parsing keeps names, values and
// attribute values exactly as they arrived (letter case, quotes, inner whitespace); unrecognised
// attributes stay verbatim in `extensions`.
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

  // Writes the Set-Cookie value, without the field name and line end: name, "=", value, then each
  // present attribute in the order Path, Expires, Max-Age, Domain, Secure, HttpOnly and the
  // extensions, each piece one write. Nothing is quoted or checked. Fails only with the writer's
  // errors, leaving the pieces written so far in place. The cookie must outlive the call.
  Async<void> write_to(io::Writer& writer) const;

  // The debug form: the nine fields in order.
  std::string to_repr() const;

  friend bool operator==(const Cookie&, const Cookie&) = default;
};

// The integer syntax of Max-Age: an optional sign, an optional base prefix 0b, 0o or 0x (either
// letter case), then digits of that base. Absent on any other text or outside the 64-bit range.
std::optional<std::int64_t> parse_cookie_integer(std::string_view text);

}  // namespace async::http
