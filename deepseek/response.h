// Decoding of a chat-completions reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deepseek/chat.h"
#include "x/json.h"

namespace deepseek {

struct Usage {
  int32_t prompt_tokens = 0;
  int32_t completion_tokens = 0;
  int32_t total_tokens = 0;
  int32_t prompt_cache_hit_tokens = 0;
  int32_t prompt_cache_miss_tokens = 0;

  static Usage empty() { return {}; }
  // Raises halyard_protocol::JsonDecodeError.
  static Usage parse_json(const Json& value, const std::string& path);
  static Usage from_json(const Json& value, const std::string& path) {
    return parse_json(value, path);
  }
  bool operator==(const Usage&) const = default;
};

struct ChatResponse {
  std::string content;
  std::string reasoning_content;
  std::vector<ToolCall> tool_calls;
  Usage usage;

  // Reads the first choice; raises halyard_protocol::JsonDecodeError.
  static ChatResponse from_json(const Json& value, const std::string& path);
  bool operator==(const ChatResponse&) const = default;
};

// Absent when the key is missing, "" for null, the string for a string; raises otherwise.
std::optional<std::string> decode_nullable_string(const Json& object, std::string_view key,
                                                  const std::string& path);
std::string decode_reasoning_content(const Json& message, const std::string& path);
[[noreturn]] void json_decode_error(const std::string& path, std::string message);

}  // namespace deepseek
