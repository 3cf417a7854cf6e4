#pragma once

// x::json — the system's JSON value, its strict parser and its compact writer.
//
// Value:     x::json::Json holds null, a bool, a Number, a std::string, an Array
//            (std::vector<Json>) or an Object (members in insertion order, keyed lookup).
// Building:  Json(nullptr), Json(true), Json(42), Json(1.5), Json("text"), Json(std::string),
//            Json::array({1, "two", nullptr}), Json::object({{"event", "agent_step"}, {"step", 3}})
//            object["key"] = value; object.set("key", value); array.push_back(value)
// Reading:   kind(), is_*(); if_*() return a pointer or nullptr; as_*() return the value or throw
//            TypeError; to_int64() / to_double() return std::optional; find(key) returns a
//            member pointer or nullptr (also on non-objects); at(key) throws TypeError.
// Parsing:   Json parse(std::string_view text, std::size_t max_depth = 1024) — strict RFC 8259
//            over UTF-8; throws ParseError whose what() names the byte position. Escapes are
//            decoded to UTF-8, a lone surrogate escape to U+FFFD; raw ill-formed UTF-8 is an
//            error. Each open array or object counts one level of depth; the parser recurses
//            per level, so depths far beyond a few thousand would strain the stack.
// Writing:   write(value, out) appends the compact text to a reusable buffer; to_string(value)
//            returns it; write_string(text, out) appends one quoted string.
//
// Numbers keep the text they were parsed from (or, for integers built in code, their decimal
// digits) and are written back as that text, so 1e400, 18446744073709551616 and 1.10 survive a
// round trip unchanged; their double value is also kept (1e400 reads as infinity). A number
// without text (built from a double) is written in the shortest form that reads back to the
// same double, integral values without fraction or exponent, -0.0 as "-0"; a NaN or an
// infinity has no JSON form and is written as null.
//
// Objects: setting an existing key replaces the value in place, so the first position is kept;
// the parser does the same for duplicate keys (last value, first position). Objects past eight
// members keep a hash index for lookup, kept up to date on insertion so that const lookups
// never write (values may be read from several threads). Equality (==) compares objects member by
// member in order, and numbers by their double value.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace x::json {

class Json;
struct Member;

using Array = std::vector<Json>;

namespace detail {
class Parser;
}

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// "null", "boolean", "number", "string", "array" or "object".
std::string_view kind_name(Kind kind) noexcept;

// Raised by parse(); what() is one line such as "invalid JSON at byte 12: expected ':'".
class ParseError : public std::runtime_error {
 public:
  ParseError(std::size_t position, std::string_view reason);
  std::size_t position() const noexcept { return position_; }

 private:
  std::size_t position_;
};

// Raised by the as_*() and at() accessors: "expected string, got number", "missing key \"id\"".
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Number {
  double value = 0;
  // The source text, written back as it stands (it must be a JSON number); empty for numbers
  // built from a double.
  std::string text;
};

// Members in insertion order with keyed lookup.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  // The special members are defaulted below, once Member is a complete type.
  Object() noexcept;
  Object(std::initializer_list<Member> members);
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  // Iteration may change values; keys must not be changed through it.
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  const std::vector<Member>& members() const noexcept { return members_; }

  Json* find(std::string_view key) noexcept;
  const Json* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  const Json& at(std::string_view key) const;
  Json& at(std::string_view key);

  // Replaces the value of an existing key in place, else appends the member.
  Json& set(std::string key, Json value);
  // The value of the key, appending a null member when it is missing.
  Json& operator[](std::string_view key);
  bool erase(std::string_view key);
  void reserve(std::size_t count);

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend class detail::Parser;

  std::ptrdiff_t position_of(std::string_view key) const noexcept;
  void index_member(std::size_t position);
  void rebuild_index();

  std::vector<Member> members_;
  // Open-addressing table of member positions + 1 (0 = empty slot), `index_size_` slots, a
  // power of two; present only past eight members.
  std::unique_ptr<std::uint32_t[]> index_;
  std::size_t index_size_ = 0;
};

class Json {
 public:
  Json() noexcept = default;
  Json(std::nullptr_t) noexcept {}
  Json(bool value) noexcept : value_(value) {}
  template <typename Integer>
  requires(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool> &&
           !std::is_same_v<Integer, char>) Json(Integer value)
      : value_(integer_number(static_cast<std::int64_t>(value))) {
    if constexpr (std::is_unsigned_v<Integer> && sizeof(Integer) >= sizeof(std::int64_t)) {
      if (value > static_cast<Integer>(INT64_MAX)) value_ = unsigned_number(value);
    }
  }
  Json(double value) noexcept : value_(Number{value, {}}) {}
  Json(float value) noexcept : value_(Number{value, {}}) {}
  Json(Number value) noexcept : value_(std::move(value)) {}
  Json(std::string value) noexcept : value_(std::move(value)) {}
  Json(std::string_view value) : value_(std::string(value)) {}
  Json(const char* value) : value_(std::string(value)) {}
  template <typename T>
  Json(const T*) = delete;  // a stray pointer would otherwise become a bool
  Json(Array value) noexcept : value_(std::move(value)) {}
  Json(Object value) noexcept;

  static Json array(std::initializer_list<Json> elements = {}) { return Json(Array(elements)); }
  static Json object(std::initializer_list<Member> members = {});

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_number() const noexcept { return kind() == Kind::number; }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  const bool* if_bool() const noexcept { return std::get_if<bool>(&value_); }
  const Number* if_number() const noexcept { return std::get_if<Number>(&value_); }
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&value_); }
  std::string* if_string() noexcept { return std::get_if<std::string>(&value_); }
  const Array* if_array() const noexcept { return std::get_if<Array>(&value_); }
  Array* if_array() noexcept { return std::get_if<Array>(&value_); }
  const Object* if_object() const noexcept { return std::get_if<Object>(&value_); }
  Object* if_object() noexcept { return std::get_if<Object>(&value_); }

  bool as_bool() const;
  const Number& as_number() const;
  double as_double() const;
  // A whole number in the int64 range (3.0 included); anything else throws TypeError.
  std::int64_t as_int64() const;
  const std::string& as_string() const&;
  std::string& as_string() &;
  std::string as_string() &&;
  const Array& as_array() const&;
  Array& as_array() &;
  Array as_array() &&;
  const Object& as_object() const&;
  Object& as_object() &;
  Object as_object() &&;

  // The number as an exact whole int64, or nothing (not a number, a fraction, out of range).
  std::optional<std::int64_t> to_int64() const noexcept;
  std::optional<double> to_double() const noexcept;

  // Member lookup; nullptr when this is not an object or the key is missing.
  const Json* find(std::string_view key) const noexcept;
  Json* find(std::string_view key) noexcept;
  // Member access that throws TypeError when this is not an object or the key is missing.
  const Json& at(std::string_view key) const;
  Json& at(std::string_view key);
  // Member of an object, appended as null when missing; a null value first becomes an object.
  Json& operator[](std::string_view key);
  // Appends to an array; a null value first becomes an array.
  void push_back(Json value);

  // Elements of an array or members of an object; 0 otherwise.
  std::size_t size() const noexcept;

  std::string dump() const;

  friend bool operator==(const Json& a, const Json& b);

 private:
  static Number integer_number(std::int64_t value);
  static Number unsigned_number(std::uint64_t value);
  [[noreturn]] void wrong_kind(Kind expected) const;

  // The alternatives are in the order of Kind.
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> value_;
};

struct Member {
  std::string key;
  Json value;
};

// Object's inline members need Member complete, hence their place here.
inline Object::Object() noexcept = default;
inline Object::Object(const Object& other) : members_(other.members_) {
  rebuild_index();
}
inline Object::Object(Object&& other) noexcept
    : members_(std::move(other.members_)),
      index_(std::move(other.index_)),
      index_size_(std::exchange(other.index_size_, 0)) {
  other.members_.clear();
}
inline Object& Object::operator=(const Object& other) {
  if (this != &other) {
    members_ = other.members_;
    rebuild_index();
  }
  return *this;
}
inline Object& Object::operator=(Object&& other) noexcept {
  members_ = std::move(other.members_);
  other.members_.clear();
  index_ = std::move(other.index_);
  index_size_ = std::exchange(other.index_size_, 0);
  return *this;
}
inline Object::~Object() = default;
inline std::size_t Object::size() const noexcept {
  return members_.size();
}
inline bool Object::empty() const noexcept {
  return members_.empty();
}
inline Object::iterator Object::begin() noexcept {
  return members_.begin();
}
inline Object::iterator Object::end() noexcept {
  return members_.end();
}
inline Object::const_iterator Object::begin() const noexcept {
  return members_.begin();
}
inline Object::const_iterator Object::end() const noexcept {
  return members_.end();
}
inline void Object::reserve(std::size_t count) {
  members_.reserve(count);
}

inline Json::Json(Object value) noexcept : value_(std::move(value)) {}
inline Json Json::object(std::initializer_list<Member> members) {
  return Json(Object(members));
}

inline const Json* Json::find(std::string_view key) const noexcept {
  const Object* object = if_object();
  return object ? object->find(key) : nullptr;
}

inline Json* Json::find(std::string_view key) noexcept {
  Object* object = if_object();
  return object ? object->find(key) : nullptr;
}

bool operator==(const Number& a, const Number& b) noexcept;

Json parse(std::string_view text, std::size_t max_depth = 1024);

// Appends the compact JSON text of the value.
void write(const Json& value, std::string& out);
std::string to_string(const Json& value);
// Appends the text as one JSON string, quotes included.
void write_string(std::string_view text, std::string& out);

std::ostream& operator<<(std::ostream& stream, const Json& value);

}  // namespace x::json
