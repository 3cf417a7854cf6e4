/*
 * Reads typed values out of parsed JSON and reports failures with the path of the offending value.
 * Each typed reader asks the value for one type and throws through fail when it gets a null
 * pointer back. RecordReader builds on these: its field overloads read members one by one and
 * collect absent required keys, and finish turns the first of those into an error. A decoder that
 * skips finish would therefore accept an incomplete record.
 */
#include "halyard_protocol/json_decode.h"

#include <cmath>
#include <limits>

namespace halyard_protocol {

// The base class is initialized before the members, so the text is built from both strings before
// they are moved from.
JsonDecodeError::JsonDecodeError(std::string path, std::string message)
    : std::runtime_error("JsonDecodeError((" + path + ", " + message + "))"),
      path_(std::move(path)),
      message_(std::move(message)) {}

// Escapes in a single pass, so the "~" of an emitted "~1" is not escaped again. The key "a/b"
// becomes "/a~1b" and "a~1b" becomes "/a~01b", which keeps the two apart.
std::string json_path_key(std::string_view path, std::string_view key) {
  std::string out(path);
  out += '/';
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string json_path_index(std::string_view path, size_t index) {
  std::string out(path);
  out += '/';
  out += std::to_string(index);
  return out;
}

namespace decode {

using x::json::Json;

// Never returns, which is why the readers below can dereference their pointer right after the
// check.
void fail(const std::string& path, std::string message) {
  throw JsonDecodeError(path, std::move(message));
}

// Returns a reference, not a copy, so the Json must outlive its use; the same goes for read_string
// and read_array.
const x::json::Object& record_object(const Json& value, const std::string& path,
                                     std::string_view type) {
  const x::json::Object* object = value.if_object();
  if (!object) fail(path, "Expected object to deserialize " + std::string(type));
  return *object;
}

int32_t read_int(const Json& value, const std::string& path) {
  const x::json::Number* number = value.if_number();
  if (!number) fail(path, "Int::from_json: expected number");
  const double truncated = std::trunc(number->value);
  // The check follows truncation, so 2147483647.9 passes as 2147483647 and 2147483648 fails. It is
  // written as a negated "in range" so that NaN, which compares false both ways, fails as well;
  // casting such values to int32_t would be undefined.
  if (!(truncated >= std::numeric_limits<int32_t>::min() &&
        truncated <= std::numeric_limits<int32_t>::max())) {
    fail(path, "Int::from_json: overflow");
  }
  return static_cast<int32_t>(truncated);
}

double read_double(const Json& value, const std::string& path) {
  const x::json::Number* number = value.if_number();
  if (!number) fail(path, "Double::from_json: expected number");
  return number->value;
}

const std::string& read_string(const Json& value, const std::string& path) {
  const std::string* text = value.if_string();
  if (!text) fail(path, "String::from_json: expected string");
  return *text;
}

bool read_bool(const Json& value, const std::string& path) {
  const bool* flag = value.if_bool();
  if (!flag) fail(path, "Bool::from_json: expected boolean");
  return *flag;
}

const x::json::Array& read_array(const Json& value, const std::string& path) {
  const x::json::Array* array = value.if_array();
  if (!array) fail(path, "Array::from_json: expected array");
  return *array;
}

// Stops at the first element that is not a string; a bad third element is reported at the path
// ending in "/2".
std::vector<std::string> read_strings(const Json& value, const std::string& path) {
  const x::json::Array& array = read_array(value, path);
  std::vector<std::string> texts;
  texts.reserve(array.size());
  for (size_t i = 0; i < array.size(); ++i)
    texts.push_back(read_string(array[i], json_path_index(path, i)));
  return texts;
}

const Json* RecordReader::member(const char* key, bool required) {
  const Json* value = object.find(key);
  // Keeps the pointer, not a copy, so the key must live as long as the reader, as a string literal
  // does.
  if (!value && required) missing.push_back(key);
  return value;
}

void RecordReader::field(const char* key, std::string& out) {
  if (const Json* value = member(key, true)) out = read_string(*value, at(key));
}

void RecordReader::field(const char* key, std::optional<std::string>& out) {
  // An absent key leaves out as the caller set it; it is not reset.
  if (const Json* value = member(key, false)) out = read_string(*value, at(key));
}

void RecordReader::field(const char* key, int32_t& out) {
  if (const Json* value = member(key, true)) out = read_int(*value, at(key));
}

void RecordReader::field(const char* key, std::optional<int32_t>& out) {
  if (const Json* value = member(key, false)) out = read_int(*value, at(key));
}

void RecordReader::field(const char* key, std::vector<std::string>& out) {
  if (const Json* value = member(key, true)) out = read_strings(*value, at(key));
}

void RecordReader::finish() const {
  if (!missing.empty()) fail(path, std::string("Missing field ") + missing.front());
}

// The outer loop walks order, so with "b" and "a" missing and an order of "a", "b", the error
// names "a". Keys are compared as text, not by pointer.
void RecordReader::finish(std::initializer_list<std::string_view> order) const {
  for (std::string_view key : order) {
    for (const char* absent : missing) {
      if (key == absent) fail(path, "Missing field " + std::string(key));
    }
  }
  // Catches missing keys that order does not list, so they still fail.
  finish();
}

}  // namespace decode

}  // namespace halyard_protocol
