// The decode error of the JSON readers: a JSON-pointer path and a message.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace halyard_protocol {

class JsonDecodeError : public std::runtime_error {
 public:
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

}  // namespace halyard_protocol
