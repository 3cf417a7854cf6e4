/*
 * Checks, stores and compares HTTP header fields, and builds the texts of the two exception types.
 * HeaderMap::set runs every field through check_header_field before it changes the map. The map
 * keeps two members in step: a vector of fields in insertion order, and a hash index from name to
 * position in that vector. Index lookups need equality and hash to agree, so both compare bytes
 * through fold.
 */
#include "async/http/common.h"

#include "async/os_error.h"

namespace async::http {

namespace {

// Maps 'M' (77) to 'm' (109). Bytes from 0x80 up pass unchanged, so UTF-8 sequences stay intact
// whatever the locale.
inline unsigned char fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// Space, ':', control characters and bytes from 0x80 up fall through to the default and are
// refused.
bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view request_line_prefix(Method method) {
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
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "GET ";
}

bool CaseInsensitiveString::equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::strong_ordering CaseInsensitiveString::compare_ignoring_ascii_case(std::string_view a,
                                                                        std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = fold(static_cast<unsigned char>(a[i]));
    const unsigned char y = fold(static_cast<unsigned char>(b[i]));
    if (x == y) continue;
    // UTF-8 bytes order as code points; UTF-16 puts characters beyond U+FFFF (surrogates) before
    // U+E000 to U+FFFF, whose lead bytes are 0xEE and 0xEF.
    const bool x_high_bmp = x == 0xEE || x == 0xEF;
    const bool y_high_bmp = y == 0xEE || y == 0xEF;
    // The first differing byte decides. U+FF21 starts with 0xEF and U+1F600 with 0xF0: plain byte
    // order would put U+FF21 first, but here it comes out greater. UTF-8 continuation bytes are
    // 0x80 to 0xBF, so they never trigger these two tests.
    if (x_high_bmp && y >= 0xF0) return std::strong_ordering::greater;
    if (y_high_bmp && x >= 0xF0) return std::strong_ordering::less;
    return x <=> y;
  }
  // The shared length matched after folding: "ABC" against "abcd" compares 3 with 4 and gives
  // less.
  return a.size() <=> b.size();
}

std::size_t CaseInsensitiveString::hash() const {
  // FNV-1a over the folded bytes, so keys that compare equal hash alike.
  std::uint64_t h = 0xCBF29CE484222325;
  for (char c : text_) {
    h ^= fold(static_cast<unsigned char>(c));
    h *= 0x100000001B3;
  }
  return static_cast<std::size_t>(h);
}

std::string CaseInsensitiveString::to_repr() const {
  return os_error::quote_string_literal(text_);
}

// text_ is built from the member name, not the moved-from parameter, so name must stay declared
// before text_ in the class.
InvalidHeaderField::InvalidHeaderField(std::string name_, bool in_name)
    : name(std::move(name_)),
      // The value itself stays out of the text: it may be a credential.
      text_(in_name ? "invalid HTTP header name " + os_error::quote_string_literal(name)
                    : "invalid character in the value of HTTP header " +
                          os_error::quote_string_literal(name)) {}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and be
    // refused as control characters. An empty value passes.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

void check_header_field(std::string_view name, std::string_view value) {
  // The name is checked first, so a field with both parts bad is reported as a bad name.
  if (!is_valid_header_name(name)) throw InvalidHeaderField(std::string(name), true);
  if (!is_valid_header_value(value)) throw InvalidHeaderField(std::string(name), false);
}

// Goes through set, so a repeated name overwrites the earlier value and an invalid field throws
// out of the constructor.
HeaderMap::HeaderMap(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields)
    set(name, std::string(value));
}

void HeaderMap::set(std::string_view name, std::string value) {
  check_header_field(name, value);
  const auto found = index_.find(CaseInsensitiveString(name));
  if (found != index_.end()) {
    // Only the value changes; position and the first spelling of the name stay.
    entries_[found->second].second = std::move(value);
    return;
  }
  // The size before the append is the position the new entry will take, so this must come before
  // emplace_back.
  index_.emplace(CaseInsensitiveString(name), entries_.size());
  entries_.emplace_back(CaseInsensitiveString(name), std::move(value));
}

// The pointer refers into entries_: adding a field may reallocate the vector and removing one
// shifts it, so don't hold it across either.
const std::string* HeaderMap::get(std::string_view name) const {
  const auto found = index_.find(CaseInsensitiveString(name));
  return found == index_.end() ? nullptr : &entries_[found->second].second;
}

bool HeaderMap::remove(std::string_view name) {
  const auto found = index_.find(CaseInsensitiveString(name));
  if (found == index_.end()) return false;
  // Copied out because erasing from index_ invalidates found.
  const std::size_t position = found->second;
  index_.erase(found);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  // Later entries moved down one place. With positions 0, 1, 2, removing 1 turns 2 into 1 and
  // leaves 0 alone.
  for (auto& [key, index] : index_) {
    if (index > position) --index;
  }
  return true;
}

HttpProtocolError::HttpProtocolError(Kind kind_, std::string version_)
    : kind(kind_), version(std::move(version_)) {
  switch (kind) {
    case Kind::NotImplemented:
      text_ = "NotImplemented";
      break;
    case Kind::HttpVersionNotSupported:
      text_ = "HttpVersionNotSupported(" + os_error::quote_string_literal(version) + ")";
      break;
    case Kind::BadRequest:
      text_ = "BadRequest";
      break;
  }
}

}  // namespace async::http
