// Building the scripts of the chat-completions fake (fake_chat.py) and reading what the program
// sent it. Test-only code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "x/json.h"

namespace fake_chat {

// A streamed reply with one content text and its usage.
inline std::string text_reply(const std::string& content) {
  using x::json::Json;
  Json reply = Json::object(
      {{"status", 200},
       {"sse", Json::array({Json::object({{"content", content}}),
                            Json::object({{"usage", Json::object({{"prompt_tokens", 5},
                                                                  {"completion_tokens", 2},
                                                                  {"total_tokens", 7}})}})})}});
  return x::json::to_string(reply);
}

// A streamed reply that calls one tool.
inline std::string tool_reply(const std::string& id, const std::string& name,
                              const x::json::Json& arguments, int32_t total_tokens = 11) {
  using x::json::Json;
  Json call = Json::object(
      {{"index", 0},
       {"id", id},
       {"type", "function"},
       {"function", Json::object({{"name", name}, {"arguments", x::json::to_string(arguments)}})}});
  Json reply = Json::object(
      {{"status", 200},
       {"sse",
        Json::array({Json::object({{"tool_calls", Json::array({call})}}),
                     Json::object({{"usage", Json::object({{"prompt_tokens", 8},
                                                           {"completion_tokens", 3},
                                                           {"total_tokens", total_tokens}})}})})}});
  return x::json::to_string(reply);
}

// `reply`, which the fake holds until the test releases `tag` (Server::release).
inline std::string held(const std::string& reply, const std::string& tag) {
  x::json::Json value = x::json::parse(reply);
  value["hold"] = tag;
  return x::json::to_string(value);
}

// `reply` with every "{{name}}" filled by what `pattern` (its first group) finds in the request
// that takes it, such as a job id only the conversation knows.
inline std::string captured(const std::string& reply, const std::string& name,
                            const std::string& pattern) {
  x::json::Json value = x::json::parse(reply);
  value["captures"] = x::json::Json::object({{name, pattern}});
  return x::json::to_string(value);
}

// The script of these replies, in order.
inline std::string script(const std::vector<std::string>& replies) {
  std::string text = "[";
  for (size_t i = 0; i < replies.size(); ++i)
    text += (i ? "," : "") + replies[i];
  return text + "]";
}

// The content of the tool message answering `call_id` in one recorded request line, if any.
inline std::optional<std::string> tool_result(const std::string& request_line,
                                              const std::string& call_id) {
  const x::json::Json record = x::json::parse(request_line);
  const x::json::Json body = x::json::parse(record.at("body").as_string());
  for (const x::json::Json& message : *body.at("messages").if_array()) {
    const x::json::Json* id = message.find("tool_call_id");
    if (id == nullptr || !id->is_string() || id->as_string() != call_id) continue;
    const x::json::Json* content = message.find("content");
    if (content != nullptr && content->is_string()) return content->as_string();
  }
  return std::nullopt;
}

// The system message of one recorded request line: the system prompt the program sent.
inline std::string system_prompt(const std::string& request_line) {
  const x::json::Json record = x::json::parse(request_line);
  const x::json::Json body = x::json::parse(record.at("body").as_string());
  return body.at("messages").as_array().at(0).at("content").as_string();
}

}  // namespace fake_chat
