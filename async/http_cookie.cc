/*
 * Turns cookie text into a Cookie and back. Cookie::parse takes the name and value up to the first
 * semicolon, then hands each trimmed segment after it to apply_attribute, which fills a known
 * field or keeps the segment as an extension. Cookie::write_to emits the fields in a fixed order,
 * so attributes may come out in a different order than they were read. Malformed input is reported
 * by throwing a bad-request HttpProtocolError.
 */
#include "async/http.h"
#include "async/io.h"
#include "async/os_error.h"
#include "x/text.h"

namespace async::http {

namespace {

// Attribute names are ASCII; folding only ASCII letters matches them exactly as full lower-casing
// would.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base in use, so the caller's single test against the base also rejects
  // characters that are not digits.
  return 99;
}

// Some and None keep a present but empty value apart from an absent one.
std::string quote_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + os_error::quote_string_literal(*value) + ")" : "None";
}

// The presence of '=' decides which names are recognised: "Secure" sets the flag, while "Secure=1"
// becomes an extension. When an attribute with a value repeats, the last one wins.
void apply_attribute(Cookie& cookie, std::string_view segment) {
  const std::size_t equals = segment.find('=');
  if (equals == std::string_view::npos) {
    const std::string flag = ascii_lower(segment);
    if (flag == "httponly") {
      cookie.http_only = true;
    } else if (flag == "secure") {
      cookie.secure = true;
    } else {
      cookie.extensions.emplace_back(segment);
    }
    return;
  }
  const std::string key = ascii_lower(segment.substr(0, equals));
  const std::string_view value = segment.substr(equals + 1);
  if (key == "max-age") {
    const auto number = parse_cookie_integer(value);
    // A bad number rejects the whole cookie, whereas an unknown attribute is merely kept.
    if (!number) throw HttpProtocolError::bad_request();
    cookie.max_age = number;
  } else if (key == "expires") {
    // The date is stored as text and not interpreted.
    cookie.expires_raw = std::string(value);
  } else if (key == "domain") {
    cookie.domain = std::string(value);
  } else if (key == "path") {
    cookie.path = std::string(value);
  } else {
    cookie.extensions.emplace_back(segment);
  }
}

}  // namespace

Cookie::Cookie(std::string name_, std::string value_, std::optional<std::string> path_,
               std::optional<std::string> expires_raw_, std::optional<std::int64_t> max_age_,
               std::optional<std::string> domain_, bool secure_, bool http_only_,
               std::vector<std::string> extensions_)
    : name(std::move(name_)),
      value(std::move(value_)),
      path(std::move(path_)),
      expires_raw(std::move(expires_raw_)),
      max_age(max_age_),
      domain(std::move(domain_)),
      secure(secure_),
      http_only(http_only_),
      extensions(std::move(extensions_)) {}

// Accepts an optional sign, an optional 0b, 0o or 0x prefix, then digits: "-0x10" gives -16. A
// leading zero alone does not change the base, so "010" is 10. Returns nullopt on a malformed or
// out-of-range number.
std::optional<std::int64_t> parse_cookie_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() >= 2 && text[0] == '0') {
    // Setting bit 0x20 lower-cases the letter, so "0X" works like "0x".
    const char prefix = static_cast<char>(text[1] | 0x20);
    if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
      base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : 16;
      text.remove_prefix(2);
    }
  }
  // Also catches a lone sign or prefix, such as "+" or "0x".
  if (text.empty()) return std::nullopt;
  // The negative range reaches one further, to 2^63.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    const int digit = digit_value(c);
    if (digit >= base) return std::nullopt;
    // Tests before multiplying, so the product cannot wrap. For a positive decimal at
    // 922337203685477580, a next digit 7 gives a bound of 922337203685477580 and passes; 8 gives
    // 922337203685477579 and is refused.
    if (magnitude >
        (limit - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) {
      return std::nullopt;
    }
    magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  // Negated while unsigned, because a magnitude of 2^63 has no positive int64_t form.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Only the first '=' separates name from value: "id=a=b; Path=/" gives the name "id", the value
// "a=b" and the path "/".
Cookie Cookie::parse(std::string_view text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) throw HttpProtocolError::bad_request();
  const std::size_t semicolon = text.find(';', equals + 1);
  if (semicolon == std::string_view::npos) {
    return Cookie(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  Cookie cookie(std::string(text.substr(0, equals)),
                std::string(text.substr(equals + 1, semicolon - equals - 1)));
  // After a trailing semicolon start equals text.size(), which find and substr both accept.
  std::size_t start = semicolon + 1;
  for (;;) {
    const std::size_t end = text.find(';', start);
    apply_attribute(
        cookie, x::text::trim(text.substr(
                    start, end == std::string_view::npos ? std::string_view::npos : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return cookie;
}

// A coroutine that reads the cookie's members between writes, so both the cookie and the writer
// must outlive it.
Async<void> Cookie::write_to(io::Writer& writer) const {
  co_await writer.write(std::string_view(name));
  co_await writer.write("=");
  co_await writer.write(std::string_view(value));
  if (path) {
    co_await writer.write("; Path=");
    co_await writer.write(std::string_view(*path));
  }
  if (expires_raw) {
    co_await writer.write("; Expires=");
    co_await writer.write(std::string_view(*expires_raw));
  }
  if (max_age) {
    co_await writer.write("; Max-Age=");
    // Written in decimal whatever base was parsed: "Max-Age=0x10" comes out as 16.
    co_await writer.write(std::to_string(*max_age));
  }
  if (domain) {
    co_await writer.write("; Domain=");
    co_await writer.write(std::string_view(*domain));
  }
  if (secure) co_await writer.write("; Secure");
  if (http_only) co_await writer.write("; HttpOnly");
  // Extensions go out with their original spelling, since parsing lower-cases only a copy of the
  // name.
  for (const std::string& extension : extensions) {
    co_await writer.write("; ");
    co_await writer.write(std::string_view(extension));
  }
}

std::string Cookie::to_repr() const {
  std::string out =
      "{name: " + os_error::quote_string_literal(name) +
      ", value: " + os_error::quote_string_literal(value) + ", path: " + quote_optional(path) +
      ", expires_raw: " + quote_optional(expires_raw) +
      ", max_age: " + (max_age ? "Some(" + std::to_string(*max_age) + ")" : std::string("None")) +
      ", domain: " + quote_optional(domain) + ", secure: " + (secure ? "true" : "false") +
      ", http_only: " + (http_only ? "true" : "false") + ", extensions: [";
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    if (i > 0) out += ", ";
    out += os_error::quote_string_literal(extensions[i]);
  }
  return out + "]}";
}

}  // namespace async::http
