// Types both halves of the HTTP/1.1 layer share: the request method, the header-name key, the
// header map and the protocol error.
#pragma once

#include <compare>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace async::http {

enum class Method { Get, Head, Post, Put, Delete, Connect, Options, Trace, Patch };

// The text that opens a request line: the method name and one space ("GET ").
std::string_view request_line_prefix(Method method);

// A header-name key: equal, ordered and hashed with the 26 ASCII letters folded to lower case and
// every other character compared as it is.
class CaseInsensitiveString {
 public:
  CaseInsensitiveString() = default;
  CaseInsensitiveString(std::string text) : text_(std::move(text)) {}
  CaseInsensitiveString(std::string_view text) : text_(text) {}
  CaseInsensitiveString(const char* text) : text_(text) {}

  const std::string& str() const { return text_; }

  friend bool operator==(const CaseInsensitiveString& a, const CaseInsensitiveString& b) {
    return equals_ignoring_ascii_case(a.text_, b.text_);
  }
  // Unit by unit on the folded UTF-16 code units; a prefix orders first.
  friend std::strong_ordering operator<=>(const CaseInsensitiveString& a,
                                          const CaseInsensitiveString& b) {
    return compare_ignoring_ascii_case(a.text_, b.text_);
  }

  std::size_t hash() const;
  // The debug form: the quoted text.
  std::string to_repr() const;

  static bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
  static std::strong_ordering compare_ignoring_ascii_case(std::string_view a, std::string_view b);

 private:
  std::string text_;
};

struct CaseInsensitiveHash {
  std::size_t operator()(const CaseInsensitiveString& key) const { return key.hash(); }
};

// A header field this program was asked to send that would not survive the wire as one field: a
// name that is not an HTTP token, or a value holding CR, LF, NUL or another control character
// (tab excepted). Refused before anything is written, so outside text cannot add fields or lines.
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

// Header fields: walked in insertion order, looked up ignoring ASCII case. A name occurs once and
// keeps the letter case of its first insertion.
class HeaderMap {
 public:
  using Entry = std::pair<CaseInsensitiveString, std::string>;

  HeaderMap() = default;
  HeaderMap(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

  // Sets the value of a field, adding it at the end when new. Raises InvalidHeaderField for a name
  // or value that cannot be sent.
  void set(std::string_view name, std::string value);
  const std::string* get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  bool remove(std::string_view name);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<CaseInsensitiveString, std::size_t, CaseInsensitiveHash> index_;
};

// Malformed HTTP from a peer.
class HttpProtocolError : public std::exception {
 public:
  enum class Kind { NotImplemented, HttpVersionNotSupported, BadRequest };

  static HttpProtocolError not_implemented() { return HttpProtocolError(Kind::NotImplemented, ""); }
  static HttpProtocolError version_not_supported(std::string version) {
    return HttpProtocolError(Kind::HttpVersionNotSupported, std::move(version));
  }
  static HttpProtocolError bad_request() { return HttpProtocolError(Kind::BadRequest, ""); }

  // The text form: "NotImplemented", "BadRequest" or HttpVersionNotSupported("<version>").
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& to_string() const { return text_; }
  // The debug form reads the same.
  const std::string& to_repr() const { return text_; }

  Kind kind;
  // The version text of HttpVersionNotSupported; empty otherwise.
  std::string version;

 private:
  HttpProtocolError(Kind kind, std::string version);
  std::string text_;
};

}  // namespace async::http
