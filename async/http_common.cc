#include <algorithm>

#include "async/http.h"
#include "async/os_error.h"

namespace async::http {
namespace {

char fold(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Small maps are searched in order; the index pays off only past this size.
constexpr size_t index_threshold = 16;

}  // namespace

std::string_view method_text(Method method) {
  switch (method) {
    case Method::Get:
      return "GET ";
    case Method::Head:
      return "HEAD ";
    case Method::Post:
      return "POST ";
    case Method::Put:
      return "PUT ";
    case Method::Delete:
      return "DELETE ";
    case Method::Connect:
      return "CONNECT ";
    case Method::Options:
      return "OPTIONS ";
    case Method::Trace:
      return "TRACE ";
    case Method::Patch:
      return "PATCH ";
  }
  return "GET ";
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool operator==(const CaseInsensitiveString& a, const CaseInsensitiveString& b) {
  return equals_ignoring_ascii_case(a.text_, b.text_);
}

bool operator<(const CaseInsensitiveString& a, const CaseInsensitiveString& b) {
  return std::lexicographical_compare(
      a.text_.begin(), a.text_.end(), b.text_.begin(), b.text_.end(), [](char x, char y) {
        return static_cast<unsigned char>(fold(x)) < static_cast<unsigned char>(fold(y));
      });
}

std::string CaseInsensitiveString::to_repr() const {
  return os_error::quote_string_literal(text_);
}

size_t CaseInsensitiveHash::operator()(const CaseInsensitiveString& key) const {
  size_t hash = 14695981039346656037ULL;
  for (char c : key.str()) {
    hash ^= static_cast<unsigned char>(fold(c));
    hash *= 1099511628211ULL;
  }
  return hash;
}

HeaderMap::HeaderMap(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  for (const auto& [name, value] : entries)
    set(name, std::string(value));
}

ptrdiff_t HeaderMap::position(std::string_view name) const {
  if (entries_.size() <= index_threshold) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (equals_ignoring_ascii_case(entries_[i].first.str(), name))
        return static_cast<ptrdiff_t>(i);
    }
    return -1;
  }
  auto found = index_.find(CaseInsensitiveString(name));
  return found == index_.end() ? -1 : static_cast<ptrdiff_t>(found->second);
}

const std::string* HeaderMap::find(std::string_view name) const {
  ptrdiff_t at = position(name);
  return at < 0 ? nullptr : &entries_[static_cast<size_t>(at)].second;
}

std::string* HeaderMap::find(std::string_view name) {
  ptrdiff_t at = position(name);
  return at < 0 ? nullptr : &entries_[static_cast<size_t>(at)].second;
}

void HeaderMap::set(std::string_view name, std::string value) {
  if (std::string* present = find(name)) {
    *present = std::move(value);
    return;
  }
  entries_.emplace_back(CaseInsensitiveString(name), std::move(value));
  if (entries_.size() == index_threshold + 1) {
    reindex();
  } else if (entries_.size() > index_threshold + 1) {
    index_.emplace(entries_.back().first, entries_.size() - 1);
  }
}

bool HeaderMap::erase(std::string_view name) {
  ptrdiff_t at = position(name);
  if (at < 0) return false;
  entries_.erase(entries_.begin() + at);
  reindex();
  return true;
}

void HeaderMap::reindex() {
  index_.clear();
  if (entries_.size() <= index_threshold) return;
  for (size_t i = 0; i < entries_.size(); ++i)
    index_.emplace(entries_[i].first, i);
}

HttpProtocolError::HttpProtocolError(Kind kind, std::string version)
    : kind(kind), version(std::move(version)) {
  switch (kind) {
    case Kind::NotImplemented:
      text_ = "NotImplemented";
      break;
    case Kind::BadRequest:
      text_ = "BadRequest";
      break;
    case Kind::HttpVersionNotSupported:
      text_ = "HttpVersionNotSupported(" + os_error::quote_string_literal(this->version) + ")";
      break;
  }
}

}  // namespace async::http
