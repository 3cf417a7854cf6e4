#pragma once
// HTTP/1.1: the shared types (methods, header maps, protocol errors), the message writer
// (`Sender`), the message reader (`Reader`), client connections (`Client`), one-shot requests
// and the server connection.

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

}  // namespace async::http
