/*
 * Parses JSON text into a tree of Json values, gives checked access to that tree and writes it
 * back as compact text. The parser is a recursive descent over a byte range: children of open
 * containers collect on per-thread stacks and move into their container when it closes, and the
 * first error throws ParseError with its byte offset. Objects keep their members in insertion
 * order and add a hash index once they outgrow a linear search. Numbers carry a double and, when
 * parsed, their source text, which the writer repeats so that integers beyond 53 bits survive a
 * round trip.
 */
#include "x/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <ostream>

#include "x/utf.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace x::json {

// A value outside the enumeration yields "unknown" instead of running off the end of the function.
std::string_view kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "boolean";
    case Kind::number:
      return "number";
    case Kind::string:
      return "string";
    case Kind::array:
      return "array";
    case Kind::object:
      return "object";
  }
  return "unknown";
}

ParseError::ParseError(std::size_t position, std::string_view reason)
    : std::runtime_error("invalid JSON at byte " + std::to_string(position) + ": " +
                         std::string(reason)),
      position_(position) {}

// ---------------------------------------------------------------------------------------------
// Object

namespace {

// Objects with up to this many members have no index. parse_object uses the same limit to decide
// when members leave the shared stack.
constexpr std::size_t kLinearLookupLimit = 8;

// Insertion into the index and lookup must both hash through here, or stored keys could not be
// found again.
std::size_t hash_key(std::string_view key) noexcept {
  return std::hash<std::string_view>{}(key);
}

}  // namespace

// Goes through set, so a repeated key keeps its first position and takes its last value.
Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  for (const Member& member : members)
    set(member.key, member.value);
}

// Returns the position in members_, or -1. Small objects are scanned, comparing sizes first;
// larger ones are probed linearly from the slot the key hashes to.
std::ptrdiff_t Object::position_of(std::string_view key) const noexcept {
  if (!index_) {
    const std::size_t count = members_.size();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& candidate = members_[i].key;
      if (candidate.size() == key.size() &&
          std::memcmp(candidate.data(), key.data(), key.size()) == 0) {
        return static_cast<std::ptrdiff_t>(i);
      }
    }
    return -1;
  }
  // The index size is a power of two, so the mask wraps a slot number. A slot holds position + 1
  // and 0 marks it empty; at least half the slots are empty, so the probe for a missing key ends.
  const std::size_t mask = index_size_ - 1;
  for (std::size_t slot = hash_key(key) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = index_[slot];
    if (entry == 0) return -1;
    if (members_[entry - 1].key == key) return static_cast<std::ptrdiff_t>(entry - 1);
  }
}

// The member must already be in members_ and its key must not be in the index yet, because this
// takes the first free slot without comparing keys.
void Object::index_member(std::size_t position) {
  const std::size_t mask = index_size_ - 1;
  std::size_t slot = hash_key(members_[position].key) & mask;
  while (index_[slot] != 0)
    slot = (slot + 1) & mask;
  index_[slot] = static_cast<std::uint32_t>(position + 1);
}

// Derives the index from members_ alone, and drops it when the object is small enough to scan.
// Needed after anything that changes the positions of existing members.
void Object::rebuild_index() {
  if (members_.size() <= kLinearLookupLimit) {
    index_.reset();
    index_size_ = 0;
    return;
  }
  // Load factor at most one half keeps probe runs short.
  index_size_ = std::bit_ceil(members_.size() * 2 + 2);
  // Nine members ask for 9 * 2 + 2 = 20 slots and get 32. make_unique zeroes them, which marks
  // them all empty.
  index_ = std::make_unique<std::uint32_t[]>(index_size_);
  for (std::size_t i = 0; i < members_.size(); ++i)
    index_member(i);
}

Json* Object::find(std::string_view key) noexcept {
  const std::ptrdiff_t position = position_of(key);
  return position < 0 ? nullptr : &members_[static_cast<std::size_t>(position)].value;
}

const Json* Object::find(std::string_view key) const noexcept {
  const std::ptrdiff_t position = position_of(key);
  return position < 0 ? nullptr : &members_[static_cast<std::size_t>(position)].value;
}

const Json& Object::at(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr) throw TypeError("missing key \"" + std::string(key) + "\"");
  return *value;
}

Json& Object::at(std::string_view key) {
  Json* value = find(key);
  if (value == nullptr) throw TypeError("missing key \"" + std::string(key) + "\"");
  return *value;
}

// Replaces the value in place when the key exists, otherwise appends. The returned reference, like
// those from find and at, is good only until a later append reallocates members_ or an erase
// shifts them.
Json& Object::set(std::string key, Json value) {
  const std::ptrdiff_t position = position_of(key);
  if (position >= 0) {
    Json& slot = members_[static_cast<std::size_t>(position)].value;
    slot = std::move(value);
    return slot;
  }
  members_.push_back(Member{std::move(key), std::move(value)});
  const std::size_t count = members_.size();
  if (count > kLinearLookupLimit) {
    // Keeps at least two slots per member. With 32 slots the sixteenth member still fits; the
    // seventeenth needs 34, so the index is rebuilt with 64. The first time past the limit
    // index_size_ is 0, which leads here too.
    if (index_size_ < count * 2) {
      rebuild_index();
    } else {
      index_member(count - 1);
    }
  }
  return members_.back().value;
}

// A missing key is inserted with a null value, so reading through this operator can grow the
// object; find does not.
Json& Object::operator[](std::string_view key) {
  if (Json* value = find(key)) return *value;
  return set(std::string(key), Json());
}

bool Object::erase(std::string_view key) {
  const std::ptrdiff_t position = position_of(key);
  if (position < 0) return false;
  members_.erase(members_.begin() + position);
  // Members behind the erased one moved down by one, so their indexed positions are stale. This
  // makes each erase linear in the size of the object.
  rebuild_index();
  return true;
}

// Compares position by position, so two objects with the same pairs in a different order are
// unequal.
bool operator==(const Object& a, const Object& b) {
  if (a.members_.size() != b.members_.size()) return false;
  for (std::size_t i = 0; i < a.members_.size(); ++i) {
    if (a.members_[i].key != b.members_[i].key || !(a.members_[i].value == b.members_[i].value)) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Json accessors

Number Json::integer_number(std::int64_t value) {
  // The text keeps the exact digits because the double may round: 2^53 + 1 becomes 2^53. The
  // longest 64-bit integer takes 20 characters, so to_chars cannot run out of room.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return Number{static_cast<double>(value), std::string(buffer, result.ptr)};
}

Number Json::unsigned_number(std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return Number{static_cast<double>(value), std::string(buffer, result.ptr)};
}

// Throws on every path, which is why the accessors can end with this call and no return.
void Json::wrong_kind(Kind expected) const {
  throw TypeError("expected " + std::string(kind_name(expected)) + ", got " +
                  std::string(kind_name(kind())));
}

bool Json::as_bool() const {
  if (const bool* value = if_bool()) return *value;
  wrong_kind(Kind::boolean);
}

const Number& Json::as_number() const {
  if (const Number* value = if_number()) return *value;
  wrong_kind(Kind::number);
}

double Json::as_double() const {
  return as_number().value;
}

std::int64_t Json::as_int64() const {
  // Rejects other kinds first, so the error below is left for numbers with a fraction or out of
  // range.
  const Number& number = as_number();
  if (std::optional<std::int64_t> value = to_int64()) return *value;
  throw TypeError("expected a whole number in the 64-bit range, got " +
                  (number.text.empty() ? to_string(*this) : number.text));
}

const std::string& Json::as_string() const& {
  if (const std::string* value = if_string()) return *value;
  wrong_kind(Kind::string);
}

std::string& Json::as_string() & {
  if (std::string* value = if_string()) return *value;
  wrong_kind(Kind::string);
}

std::string Json::as_string() && {
  // Inside the function *this is an lvalue, so the inner call picks the & overload and does not
  // recurse. The move then takes the string out of this value. as_array and as_object work the
  // same way.
  return std::move(as_string());
}

const Array& Json::as_array() const& {
  if (const Array* value = if_array()) return *value;
  wrong_kind(Kind::array);
}

Array& Json::as_array() & {
  if (Array* value = if_array()) return *value;
  wrong_kind(Kind::array);
}

Array Json::as_array() && {
  return std::move(as_array());
}

const Object& Json::as_object() const& {
  if (const Object* value = if_object()) return *value;
  wrong_kind(Kind::object);
}

Object& Json::as_object() & {
  if (Object* value = if_object()) return *value;
  wrong_kind(Kind::object);
}

Object Json::as_object() && {
  return std::move(as_object());
}

namespace {

bool is_integer_text(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

// Accepts a whole number however it is spelled: 1e3 has an exponent, so it goes through the double
// and gives 1000, while 1.5 gives nothing. Other kinds give nothing as well, where as_int64
// throws.
std::optional<std::int64_t> Json::to_int64() const noexcept {
  const Number* number = if_number();
  if (number == nullptr) return std::nullopt;
  if (!number->text.empty() && is_integer_text(number->text)) {
    // Exact for every integer literal, beyond the 53 bits a double holds.
    std::int64_t value = 0;
    const char* first = number->text.data();
    const char* last = first + number->text.size();
    const auto result = std::from_chars(first, last, value);
    if (result.ec == std::errc() && result.ptr == last) return value;
    // An integer literal out of range must not fall through to the double: -9223372036854775809
    // rounds to -2^63, which would pass the range check as a different number.
    return std::nullopt;
  }
  // The range test is negated as a whole so that NaN, which fails both comparisons, is rejected
  // too. Only after it is the cast at the end defined.
  const double value = number->value;
  // 2^63 is exactly representable; the range check must exclude it.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return std::nullopt;
  if (std::trunc(value) != value) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::optional<double> Json::to_double() const noexcept {
  const Number* number = if_number();
  if (number == nullptr) return std::nullopt;
  return number->value;
}

const Json& Json::at(std::string_view key) const {
  const Object* object = if_object();
  if (object == nullptr) wrong_kind(Kind::object);
  return object->at(key);
}

Json& Json::at(std::string_view key) {
  Object* object = if_object();
  if (object == nullptr) wrong_kind(Kind::object);
  return object->at(key);
}

Json& Json::operator[](std::string_view key) {
  // A null value turns into an object on first use, so nested keys can be assigned without
  // creating each level. Any kind other than null or object throws TypeError.
  if (is_null()) value_ = Object();
  return as_object()[key];
}

// Null becomes an empty array first. The element arrives by value, so it stays intact when the
// array reallocates, even if it was copied from that same array.
void Json::push_back(Json value) {
  if (is_null()) value_ = Array();
  as_array().push_back(std::move(value));
}

// Counts children, so strings give 0 like the other scalars, not their length.
std::size_t Json::size() const noexcept {
  if (const Array* array = if_array()) return array->size();
  if (const Object* object = if_object()) return object->size();
  return 0;
}

std::string Json::dump() const {
  return to_string(*this);
}

// Numbers whose texts differ are compared as doubles, so 1, 1.0 and a textless 1 are all equal.
bool operator==(const Number& a, const Number& b) noexcept {
  if (!a.text.empty() && a.text == b.text) return true;
  return a.value == b.value;
}

bool operator==(const Json& a, const Json& b) {
  return a.value_ == b.value_;
}

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

using Byte = unsigned char;

// Maps the letter after a backslash to its byte. Entries left at 0 mean "not a simple escape";
// that works because no simple escape decodes to 0.
constexpr auto kSimpleEscapes = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

}  // namespace

namespace detail {

// Working storage of the parser, kept per thread so that parsing many small documents does
// not grow it again each time.
struct ParseBuffers {
  // Decoded text of strings with escapes, reused from string to string.
  std::string scratch;
  // Elements and members of the open containers; each container takes its own range off the
  // top when it closes, so its final vector is allocated once at its exact size.
  std::vector<Json> elements;
  std::vector<Member> members;

  // Empties the stacks and lets go of storage that one large document left behind.
  void reset() noexcept {
    // clear destroys the values but keeps the capacity for the next parse, unless it exceeds the
    // limit below.
    elements.clear();
    members.clear();
    constexpr std::size_t kKeptBytes = 1 << 16;
    // Tested by size, since reserve_scratch grows the string with resize and nothing shortens it;
    // the two vectors are already empty here, so only their capacity tells.
    if (scratch.size() > kKeptBytes) std::string().swap(scratch);
    if (elements.capacity() * sizeof(Json) > kKeptBytes) std::vector<Json>().swap(elements);
    if (members.capacity() * sizeof(Member) > kKeptBytes) std::vector<Member>().swap(members);
  }
};

// Holds the position p_ in a text it does not own, so the text must outlive the parser. The
// functions for objects, arrays, strings and numbers start with p_ on the first byte of their
// construct and leave it just past the last. Errors leave by exception, with no attempt to restore
// p_, depth_ or the stacks, so an instance is finished after one.
class Parser {
 public:
  Parser(std::string_view text, std::size_t max_depth, ParseBuffers& buffers)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        max_depth_(max_depth),
        scratch_(buffers.scratch),
        elements_(buffers.elements),
        members_(buffers.members) {}

  Json parse_document() {
    skip_whitespace();
    Json value = parse_value();
    skip_whitespace();
    // Only one value is allowed: "1 2" fails at byte 2.
    if (p_ != end_) fail("unexpected data after the value");
    return value;
  }

 private:
  [[noreturn]] void fail(std::string_view reason) const { fail_at(p_, reason); }
  [[noreturn]] void fail_at(const char* at, std::string_view reason) const {
    throw ParseError(static_cast<std::size_t>(at - begin_), reason);
  }
  [[noreturn]] void fail_unexpected() const {
    if (p_ == end_) fail("unexpected end of input");
    fail("unexpected character");
  }

  void skip_whitespace() {
    while (p_ != end_) {
      const char c = *p_;
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++p_;
    }
  }

  Json parse_value() {
    if (p_ == end_) fail("unexpected end of input");
    switch (*p_) {
      case '{':
        return parse_object();
      case '[':
        return parse_array();
      case '"':
        return Json(parse_string());
      case 't':
        expect_literal("true");
        return Json(true);
      case 'f':
        expect_literal("false");
        return Json(false);
      case 'n':
        expect_literal("null");
        return Json();
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return Json(parse_number());
        fail_unexpected();
    }
  }

  // The length is checked before memcmp so that a cut-off word cannot read past the end. What
  // follows the word is left to the caller: "truex" passes here and fails at the x.
  void expect_literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      fail("invalid literal");
    }
    p_ += word.size();
  }

  // Counts open containers, which bounds the recursion. A limit of 1 accepts [1] and rejects
  // [[1]]; a limit of 0 rejects even an empty array. Each successful exit from parse_array and
  // parse_object has to undo the count.
  void enter() {
    if (++depth_ > max_depth_) fail("nesting deeper than " + std::to_string(max_depth_));
  }

  Json parse_array() {
    enter();
    ++p_;
    skip_whitespace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return Json(Array());
    }
    // Elements of enclosing arrays lie below base. In [1,[2,3]] the inner array starts at base 1,
    // and it has taken 2 and 3 off again before the outer push_back adds it as one element.
    const std::size_t base = elements_.size();
    for (;;) {
      skip_whitespace();
      elements_.push_back(parse_value());
      skip_whitespace();
      if (p_ == end_) fail("unexpected end of input");
      if (*p_ == ',') {
        ++p_;
        // A value must follow the comma, so [1,] fails in parse_value at the bracket.
        continue;
      }
      if (*p_ != ']') fail("expected ',' or ']'");
      ++p_;
      break;
    }
    const auto first = elements_.begin() + static_cast<std::ptrdiff_t>(base);
    Array elements(std::make_move_iterator(first), std::make_move_iterator(elements_.end()));
    // Removes the moved-from elements, so the enclosing array finds the stack as it left it.
    elements_.erase(first, elements_.end());
    --depth_;
    return Json(std::move(elements));
  }

  Json parse_object() {
    enter();
    ++p_;
    skip_whitespace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return Json(Object());
    }
    const std::size_t base = members_.size();
    // Past the linear-lookup size the members move into an indexed object.
    Object large;
    bool is_large = false;
    for (;;) {
      skip_whitespace();
      if (p_ == end_) fail("unexpected end of input");
      if (*p_ != '"') fail("expected a string key");
      std::string key = parse_string();
      skip_whitespace();
      if (p_ == end_ || *p_ != ':') fail("expected ':'");
      ++p_;
      skip_whitespace();
      Json value = parse_value();
      // The lookup has to wait until the value is parsed: nested objects push onto members_ too
      // and may reallocate it, which would leave an earlier pointer from find_member dangling.
      if (is_large) {
        large.set(std::move(key), std::move(value));
      } else if (Member* existing = find_member(base, key)) {
        existing->value = std::move(value);  // a repeated key keeps its first position
      } else if (members_.size() - base < kLinearLookupLimit) {
        members_.push_back(Member{std::move(key), std::move(value)});
      } else {
        // Reached by the ninth distinct key. The eight members before it leave the stack, then set
        // adds the ninth and builds the index, so later duplicates are found by hash and not by a
        // scan.
        large = take_members(base);
        large.set(std::move(key), std::move(value));
        is_large = true;
      }
      skip_whitespace();
      if (p_ == end_) fail("unexpected end of input");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') fail("expected ',' or '}'");
      ++p_;
      break;
    }
    --depth_;
    return Json(is_large ? std::move(large) : take_members(base));
  }

  // Starts at base because the members below belong to enclosing objects, where the same key may
  // appear without being a duplicate.
  Member* find_member(std::size_t base, std::string_view key) {
    for (std::size_t i = base; i < members_.size(); ++i) {
      const std::string& candidate = members_[i].key;
      if (candidate.size() == key.size() &&
          std::memcmp(candidate.data(), key.data(), key.size()) == 0) {
        return &members_[i];
      }
    }
    return nullptr;
  }

  // The members from `base` up, whose keys are distinct, as an object.
  Object take_members(std::size_t base) {
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    Object object;
    object.members_.assign(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
    members_.erase(first, members_.end());
    // The members were assigned directly and not through set, so the index has to be brought in
    // line here. With at most eight members this leaves the object without one.
    object.rebuild_index();
    return object;
  }

#if defined(__SSE2__)
  // Bit i set when byte i of the block is a quote, a backslash or a control character.
  static int special_mask(__m128i v) {
    // SSE2 has no unsigned less-than for bytes, so max(v, 0x1F) == 0x1F stands in for v <= 0x1F. A
    // signed comparison would also catch the bytes from 0x80 up, which are not control characters.
    const __m128i control_max = _mm_set1_epi8(0x1F);
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max);
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control));
  }
#endif

  // The next quote, backslash or control character at or after p; `end` when there is none.
  // Non-ASCII bytes pass here and are validated once the string's extent is known.
  static const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
      const int mask = special_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      // Bit 0 belongs to the first byte, so the trailing zeros count the plain bytes before the
      // hit: mask 0b101000 gives p + 3.
      if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
      p += 16;
    }
#endif
    // Handles the last 15 bytes or fewer, or the whole range without SSE2.
    for (; p != end; ++p) {
      const Byte c = static_cast<Byte>(*p);
      if (c == '"' || c == '\\' || c < 0x20) return p;
    }
    return end;
  }

  // p_ is at the opening quote; returns the decoded string with p_ past the closing quote.
  std::string parse_string() {
    const char* const start = p_ + 1;
    const char* const p = skip_plain(start, end_);
    if (p == end_) fail_at(p, "unterminated string");
    // No escape came before the closing quote, so the string is copied straight from the input
    // without passing through the scratch buffer.
    if (*p == '"') {
      const std::string_view raw(start, static_cast<std::size_t>(p - start));
      const utf::Result check = utf::validate_utf8(raw);
      if (!check.ok) fail_at(start + check.position, "invalid UTF-8 in string");
      p_ = p + 1;
      return std::string(raw);
    }
    if (*p == '\\') {
      p_ = p;
      return parse_escaped(start);
    }
    fail_at(p, "control character in string");
  }

  // Makes room for `extra` more bytes after the first `used` of the scratch buffer.
  char* reserve_scratch(std::size_t used, std::size_t extra) {
    // Growth keeps the bytes already decoded but may move the buffer, so callers must go on with
    // the returned pointer. Doubling keeps the copying linear over a long string.
    if (scratch_.size() < used + extra) {
      scratch_.resize(std::max(scratch_.size() * 2, used + extra));
    }
    return scratch_.data();
  }

  // Decodes a string with escapes into the scratch buffer; p_ is at the first backslash.
  std::string parse_escaped(const char* start) {
    const char* p = p_;
    const char* const end = end_;
    // used counts the decoded bytes. The scratch string's own size is only the room available and
    // is usually larger.
    std::size_t used = static_cast<std::size_t>(p - start);
    char* out = reserve_scratch(0, used + 64);
    std::memcpy(out, start, used);
    for (;;) {
      // p is before end on every pass: it starts on a backslash, and both ways of copying below
      // stop on a quote, a backslash or a control character, or throw.
      const Byte c = static_cast<Byte>(*p);
      if (c == '"') break;
      if (c != '\\') fail_at(p, "control character in string");
      out = reserve_scratch(used, 4);
      // parse_escape works on p_, so the local position is handed over before the call and fetched
      // back after it.
      p_ = p;
      used += parse_escape(out + used);
      p = p_;
      // False means that no whole block is left, or that SSE2 is absent. The rest of the run is
      // then measured first and copied by its exact length.
      if (!copy_plain_blocks(p, out, used)) {
        const char* run = p;
        p = skip_plain(p, end);
        if (p == end) fail_at(p, "unterminated string");
        const std::size_t length = static_cast<std::size_t>(p - run);
        out = reserve_scratch(used, length);
        std::memcpy(out + used, run, length);
        used += length;
      }
    }
    // Escapes decode to whole characters, so the decoded text is well-formed exactly when the
    // raw bytes between the escapes are.
    const std::string_view decoded(out, used);
    if (!utf::is_valid_utf8(decoded))
      fail_at(find_invalid_utf8(start, p), "invalid UTF-8 in string");
    p_ = p + 1;
    return std::string(decoded);
  }

  // The first ill-formed UTF-8 sequence of a raw string that has one, escapes skipped.
  const char* find_invalid_utf8(const char* start, const char* closing_quote) const {
    const Byte* q = reinterpret_cast<const Byte*>(start);
    const Byte* stop = reinterpret_cast<const Byte*>(closing_quote);
    // Runs after the decoded text has failed validation and walks the raw text again, because an
    // offset into the decoded text would not match the input once escapes have changed lengths.
    while (q < stop) {
      if (*q == '\\') {
        q += q[1] == 'u' ? 6 : 2;  // escapes were checked while decoding
      } else if (*q >= 0x80) {
        const int length = utf::sequence_length(q, stop);
        if (length < 0) break;
        q += length;
      } else {
        ++q;
      }
    }
    return reinterpret_cast<const char*>(q);
  }

  // Copies the plain bytes at p a block at a time while 16 input bytes remain: each block is
  // stored whole, then only the bytes before the first one that needs attention are kept.
  // Returns true when it stopped at such a byte, false when fewer than 16 bytes remain.
  bool copy_plain_blocks([[maybe_unused]] const char*& p, [[maybe_unused]] char*& out,
                         [[maybe_unused]] std::size_t& used) {
#if defined(__SSE2__)
    while (end_ - p >= 16) {
      // All 16 bytes are stored whatever the mask says, so there must be room for all of them.
      // used advances only past the plain ones, and the next write covers the surplus.
      out = reserve_scratch(used, 16);
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + used), v);
      const int mask = special_mask(v);
      if (mask != 0) {
        const auto plain = static_cast<std::size_t>(std::countr_zero(unsigned(mask)));
        p += plain;
        used += plain;
        return true;
      }
      p += 16;
      used += 16;
    }
#endif
    return false;
  }

  // p_ is at a backslash; writes the decoded character (at most 4 bytes) and returns its size.
  std::size_t parse_escape(char* out) {
    // Kept so that errors point at the backslash and not at the byte where decoding stopped.
    const char* escape = p_;
    ++p_;
    if (p_ == end_) fail("unterminated string");
    const Byte c = static_cast<Byte>(*p_++);
    // One table lookup instead of a jump per escape: the decoded byte, or 0 for \u and errors.
    if (const char decoded = kSimpleEscapes[c]; decoded != 0) {
      *out = decoded;
      return 1;
    }
    if (c != 'u') fail_at(escape, "invalid escape");
    char32_t cp = read_hex4(escape);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate pairs only with an immediately following low-surrogate escape.
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        const char* second = p_;
        p_ += 2;
        const char32_t low = read_hex4(second);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else {
          p_ = second;  // the second escape stands on its own
          cp = 0xFFFD;
        }
      } else {
        // A surrogate without its partner has no UTF-8 encoding, so the replacement character
        // takes its place and the string is still accepted.
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    return utf::encode_utf8(cp, out);
  }

  // Reads exactly four digits in either case and moves p_ past them. On failure p_ stays put and
  // the error is reported at escape, the backslash the caller passes in.
  char32_t read_hex4(const char* escape) {
    if (end_ - p_ < 4) fail_at(escape, "invalid \\u escape");
    char32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = p_[i];
      unsigned digit;
      if (h >= '0' && h <= '9') {
        digit = static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        digit = static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        digit = static_cast<unsigned>(h - 'A' + 10);
      } else {
        fail_at(escape, "invalid \\u escape");
      }
      cp = (cp << 4) | digit;
    }
    p_ += 4;
    return cp;
  }

  bool at_digit() const {
    return p_ != end_ && *p_ >= '0' && *p_ <= '9';
  }

  // Checks the JSON number grammar itself and keeps the text as written, so the conversions
  // further down see only well-formed input. Short integers get their value from the digits
  // gathered on the way.
  Number parse_number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (!at_digit()) fail("invalid number");
    std::uint64_t mantissa = 0;
    const char* digits = p_;
    // A leading zero ends the integer part. In 01 the number is 0, and the caller then fails on
    // the 1.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (at_digit())
        mantissa = mantissa * 10 + static_cast<unsigned>(*p_++ - '0');
    }
    const std::size_t digit_count = static_cast<std::size_t>(p_ - digits);
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!at_digit()) fail("invalid number");
      while (at_digit())
        ++p_;
      integer = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!at_digit()) fail("invalid number");
      while (at_digit())
        ++p_;
      integer = false;
    }
    Number number;
    number.text.assign(start, p_);
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the mantissa
    // cannot have wrapped. With more digits it may have, and the text is converted instead.
    if (integer && digit_count <= 19) {
      // The conversion of a 64-bit integer to double rounds correctly.
      const double magnitude = static_cast<double>(mantissa);
      // The sign is applied to the double and not to the integer, so that -0 becomes negative
      // zero.
      number.value = *start == '-' ? -magnitude : magnitude;
    } else {
      number.value = text_to_double(number.text);
    }
    return number;
  }

  static double text_to_double(const std::string& text) {
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // On a range error from_chars leaves value at its initial 0, which would be wrong for 1e400.
    if (result.ec == std::errc()) return value;
    // Out of range: strtod gives the infinity or the zero the value rounds to.
    return std::strtod(text.c_str(), nullptr);
  }

  // Stays at the start of the text; error positions are measured from it.
  const char* begin_;
  const char* p_;
  const char* end_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::string& scratch_;
  std::vector<Json>& elements_;
  std::vector<Member>& members_;
};

}  // namespace detail

// The buffers belong to the thread, so parses on different threads share nothing, while two
// parsers must not be active on one thread at once.
Json parse(std::string_view text, std::size_t max_depth) {
  thread_local detail::ParseBuffers buffers;
  // The destructor also runs when parsing throws, so elements and members stranded by a failed
  // parse are dropped before the next one.
  struct Reset {
    detail::ParseBuffers& buffers;
    ~Reset() { buffers.reset(); }
  } reset{buffers};
  return detail::Parser(text, max_depth, buffers).parse_document();
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

// Length of the prefix that needs no escape: no quote, backslash or byte below 0x20.
std::size_t plain_prefix(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  // Reads whole blocks inside the n bytes only; the byte loop after it covers the remaining n %
  // 16.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max);
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0)
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return n;
}

void write_escape(unsigned char c, std::string& out) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\b':
      out.append("\\b", 2);
      return;
    case '\f':
      out.append("\\f", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, 6);
    }
  }
}

void write_double(double value, std::string& out) {
  // JSON has no spelling for infinity or NaN, so these come out as null and read back as a
  // different kind.
  if (!std::isfinite(value)) {
    out.append("null", 4);
    return;
  }
  char buffer[32];
  std::to_chars_result result;
  if (value == 0) {
    // The integer branch below would drop the sign of negative zero.
    if (std::signbit(value)) {
      out.append("-0", 2);
    } else {
      out.push_back('0');
    }
    return;
  }
  // Below 1e18 the cast to a 64-bit integer is in range. It makes whole values print in plain
  // digits, such as 100000, where to_chars on the double would pick the shorter 1e+05.
  if (std::trunc(value) == value && std::fabs(value) < 1e18) {
    result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(value));
  } else {
    // Without a precision to_chars writes the shortest text that reads back as the same double,
    // which fits well within the 32 bytes.
    result = std::to_chars(buffer, buffer + sizeof buffer, value);
  }
  out.append(buffer, result.ptr);
}

// Appends to one shared string and recurses once per nesting level, with no spaces or line breaks
// between tokens.
void write_value(const Json& value, std::string& out) {
  switch (value.kind()) {
    case Kind::null:
      out.append("null", 4);
      return;
    case Kind::boolean:
      if (*value.if_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case Kind::number: {
      const Number& number = *value.if_number();
      // An empty text marks a number that has only its double. Otherwise the source spelling is
      // repeated, so 1.0 and 1E2 come back unchanged.
      if (number.text.empty()) {
        write_double(number.value, out);
      } else {
        out.append(number.text);
      }
      return;
    }
    case Kind::string:
      write_string(*value.if_string(), out);
      return;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : *value.if_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(element, out);
      }
      out.push_back(']');
      return;
    }
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const Member& member : *value.if_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(member.key, out);
        out.push_back(':');
        write_value(member.value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// Alternates between a run copied whole and one escape, until the plain run reaches the end. For
// the three bytes a, quote, b it copies a, writes the escape, then copies b and stops. Bytes from
// 0x80 up pass through unchecked, so the output is valid UTF-8 only if the text is.
void write_string(std::string_view text, std::string& out) {
  out.push_back('"');
  const char* p = text.data();
  std::size_t n = text.size();
  for (;;) {
    const std::size_t plain = plain_prefix(p, n);
    out.append(p, plain);
    if (plain == n) break;
    write_escape(static_cast<unsigned char>(p[plain]), out);
    p += plain + 1;
    n -= plain + 1;
  }
  out.push_back('"');
}

// Appends to out and keeps what it already holds, so several values can be written into one
// buffer.
void write(const Json& value, std::string& out) {
  write_value(value, out);
}

std::string to_string(const Json& value) {
  std::string out;
  write_value(value, out);
  return out;
}

std::ostream& operator<<(std::ostream& stream, const Json& value) {
  return stream << to_string(value);
}

}  // namespace x::json
