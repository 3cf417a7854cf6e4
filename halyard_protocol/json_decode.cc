#include "halyard_protocol/json_decode.h"

namespace halyard_protocol {

// Rendered as "JsonDecodeError((<path>, <message>))".
JsonDecodeError::JsonDecodeError(std::string path, std::string message)
    : std::runtime_error("JsonDecodeError((" + path + ", " + message + "))"),
      path_(std::move(path)),
      message_(std::move(message)) {}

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

}  // namespace halyard_protocol
