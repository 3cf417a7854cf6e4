// The decode error of the JSON readers (a JSON-pointer path and a message) and the shared
// readers of plain records, so every record decoder words its failures alike.
//
// A record decoder takes the value and its path, opens it with record_object, and reads its
// members in declaration order through a RecordReader:
//
//   RecordReader reader{record_object(value, path, "Citation"), path};
//   reader.field("file", citation.file);  // a std::string: required
//   reader.field("line", citation.line);  // a std::optional<int32_t>: optional
//   reader.finish();                      // "Missing field file"
//
// A present member of the wrong type fails at once; a missing required member fails only in
// finish(), after every present member decoded.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "x/json.h"

namespace halyard_protocol {

class JsonDecodeError : public std::runtime_error {
 public:
  // Rendered as "JsonDecodeError((<path>, <message>))".
  JsonDecodeError(std::string path, std::string message);
  const std::string& path() const noexcept { return path_; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string path_;
  std::string message_;
};

// The path extended by an object key ("~" as "~0", "/" as "~1") or by an array index.
std::string json_path_key(std::string_view path, std::string_view key);
std::string json_path_index(std::string_view path, size_t index);

namespace decode {

[[noreturn]] void fail(const std::string& path, std::string message);

// The object, else "Expected object to deserialize <type>".
const x::json::Object& record_object(const x::json::Json& value, const std::string& path,
                                     std::string_view type);
// A number truncated toward zero, "Int::from_json: expected number" for any other value (null
// included) and "Int::from_json: overflow" outside the 32-bit signed range.
int32_t read_int(const x::json::Json& value, const std::string& path);
double read_double(const x::json::Json& value, const std::string& path);
const std::string& read_string(const x::json::Json& value, const std::string& path);
bool read_bool(const x::json::Json& value, const std::string& path);
const x::json::Array& read_array(const x::json::Json& value, const std::string& path);
// Every element read as a text, each with its own path.
std::vector<std::string> read_strings(const x::json::Json& value, const std::string& path);

struct RecordReader {
  const x::json::Object& object;
  const std::string& path;
  // The absent required members in the order they were asked for.
  std::vector<const char*> missing = {};

  const x::json::Json* member(const char* key, bool required);
  std::string at(std::string_view key) const { return json_path_key(path, key); }

  // One member into `out`, required unless `out` is optional; a present member of the wrong
  // type fails at once.
  void field(const char* key, std::string& out);
  void field(const char* key, std::optional<std::string>& out);
  void field(const char* key, int32_t& out);
  void field(const char* key, std::optional<int32_t>& out);
  void field(const char* key, std::vector<std::string>& out);
  // A required member decoded by T::from_json, or a required array of them.
  template <class T>
  void record(const char* key, T& out) {
    if (const x::json::Json* value = member(key, true)) out = T::from_json(*value, at(key));
  }
  template <class T>
  void records(const char* key, std::vector<T>& out) {
    const x::json::Json* value = member(key, true);
    if (!value) return;
    std::string where = at(key);
    const x::json::Array& items = read_array(*value, where);
    out.clear();
    out.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i)
      out.push_back(T::from_json(items[i], json_path_index(where, i)));
  }
  // "Missing field <key>" for the first absent required member.
  void finish() const;
  // The same, the first absent member taken in `order` instead of the order of asking.
  void finish(std::initializer_list<std::string_view> order) const;
};

}  // namespace decode

}  // namespace halyard_protocol
