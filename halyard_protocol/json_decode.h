// The decode error of the JSON readers (a JSON-pointer path and a message) and the shared
// readers of plain records, so every record decoder words its failures alike.
//
// A record decoder takes the value and its path, opens it with record_object, and reads its
// members in declaration order through a RecordReader:
//
//   RecordReader reader{record_object(value, path, "Citation"), path};
//   if (const Json* member = reader.member("file", true))
//     citation.file = read_string(*member, reader.at("file"));
//   reader.finish();  // "Missing field file"
//
// A present member of the wrong type fails at once; a missing required member fails only in
// finish(), after every present member decoded.
#pragma once

#include <cstdint>
#include <initializer_list>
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
  // "Missing field <key>" for the first absent required member.
  void finish() const;
  // The same, the first absent member taken in `order` instead of the order of asking.
  void finish(std::initializer_list<std::string_view> order) const;
};

}  // namespace decode

}  // namespace halyard_protocol
