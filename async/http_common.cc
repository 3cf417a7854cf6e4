/*
 * Holds the header map, its case-insensitive names, the checks on header bytes and the texts of
 * HTTP errors. HeaderMap::set validates a field, looks the name up through position, then
 * overwrites the value or appends an entry. The entries keep insertion order, and a second
 * structure, index_, maps names to positions once the map has grown past the threshold. Equality,
 * ordering and hashing share one folding function, so they agree on which names are the same.
 */
#include <algorithm>

#include "async/http.h"
#include "async/os_error.h"

namespace async::http {
namespace {

// Bytes from 0x80 up come back unchanged, so UTF-8 sequences stay intact and the locale plays no
// part.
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
  // Folding never changes a length, so names of different sizes cannot match.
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
  const size_t n = std::min(a.text_.size(), b.text_.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned, because a signed char would put bytes from 0x80 up before ASCII.
    const auto x = static_cast<unsigned char>(fold(a.text_[i]));
    const auto y = static_cast<unsigned char>(fold(b.text_[i]));
    if (x == y) continue;
    // Names order by UTF-16 code units. UTF-8 bytes order as code points, which agrees except
    // that characters beyond U+FFFF (surrogate pairs, lead bytes 0xF0 and up) come before
    // U+E000 to U+FFFF (lead bytes 0xEE and 0xEF).
    const bool x_high = x == 0xEE || x == 0xEF;
    const bool y_high = y == 0xEE || y == 0xEF;
    if (x_high && y >= 0xF0) return false;
    if (y_high && x >= 0xF0) return true;
    return x < y;
  }
  // The shared part is equal, so the shorter name comes first; names of equal length are
  // equivalent and give false.
  return a.text_.size() < b.text_.size();
}

std::string CaseInsensitiveString::to_repr() const {
  return os_error::quote_string_literal(text_);
}

// FNV-1a over the folded bytes. Hashing the raw bytes would give names that compare equal
// different hashes, and index_ lookups would miss them.
size_t CaseInsensitiveHash::operator()(const CaseInsensitiveString& key) const {
  size_t hash = 14695981039346656037ULL;
  for (char c : key.str()) {
    hash ^= static_cast<unsigned char>(fold(c));
    hash *= 1099511628211ULL;
  }
  return hash;
}

// The text is built from the member name, since name_ has been moved from; name must therefore
// stay declared before text_.
InvalidHeaderField::InvalidHeaderField(std::string name_, bool in_name)
    : name(std::move(name_)),
      // The value stays out of the text: it may be a credential.
      text_(in_name
                ? "invalid character in HTTP header name " + os_error::quote_string_literal(name)
                : "invalid character in the value of HTTP header " +
                      os_error::quote_string_literal(name)) {}

bool is_valid_header_name(std::string_view name) {
  for (char c : name) {
    // Without the cast, a signed char would make UTF-8 bytes negative and the test below 0x20
    // would refuse them.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab is allowed here, though not in a name.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

// The name is checked first, so a field with both parts bad is reported as a bad name.
void check_header_field(std::string_view name, std::string_view value) {
  if (!is_valid_header_name(name)) throw InvalidHeaderField(std::string(name), true);
  if (!is_valid_header_value(value)) throw InvalidHeaderField(std::string(name), false);
}

HeaderMap::HeaderMap(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  for (const auto& [name, value] : entries)
    set(name, std::string(value));
}

// Returns the entry's position or -1. Up to the threshold index_ is empty, so only the scan can
// answer.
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

// The pointer refers into entries_, so don't keep it across a set that appends or an erase.
const std::string* HeaderMap::find(std::string_view name) const {
  ptrdiff_t at = position(name);
  return at < 0 ? nullptr : &entries_[static_cast<size_t>(at)].second;
}

std::string* HeaderMap::find(std::string_view name) {
  ptrdiff_t at = position(name);
  return at < 0 ? nullptr : &entries_[static_cast<size_t>(at)].second;
}

void HeaderMap::set(std::string_view name, std::string value) {
  check_header_field(name, value);
  // Overwriting keeps the entry's position and the spelling it was first stored with.
  if (std::string* present = find(name)) {
    *present = std::move(value);
    return;
  }
  entries_.emplace_back(CaseInsensitiveString(name), std::move(value));
  // The 17th entry builds the index for all entries, itself included; from the 18th on, adding the
  // new position is enough.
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
  // Entries behind the erased one move down by one, which makes their indexed positions stale.
  // Dropping from 17 to 16 just clears the index.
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
      // The parameter version has been moved from, so this-> is needed to read the member.
      text_ = "HttpVersionNotSupported(" + os_error::quote_string_literal(this->version) + ")";
      break;
  }
}

}  // namespace async::http
