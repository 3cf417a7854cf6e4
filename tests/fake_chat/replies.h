// Building the scripts of the chat-completions fake (fake_chat.py) and reading what the program
// sent it. Test-only code.
#pragma once

#include <cctype>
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

// The job a script call's answer says it moved to the background as, if it says so.
inline std::optional<std::string> handed_off_job(const std::string& answer) {
  static const std::string said = "moved to the background as job ";
  const size_t at = answer.find(said);
  if (at == std::string::npos) return std::nullopt;
  size_t end = at + said.size();
  while (end < answer.size() && (std::isalnum(static_cast<unsigned char>(answer[end])) ||
                                 answer[end] == '_' || answer[end] == '-'))
    ++end;
  return answer.substr(at + said.size(), end - at - said.size());
}

// The content of the tool message answering `call_id` in one recorded request line, if any.
// A script call that moved to the background, and whose job the fake has since waited for and
// read (fake_chat.py, "await_jobs"), answers with the hand-off followed by the job's last output.
inline std::optional<std::string> tool_result(const std::string& request_line,
                                              const std::string& call_id) {
  const x::json::Json record = x::json::parse(request_line);
  const x::json::Json body = x::json::parse(record.at("body").as_string());
  std::optional<std::string> found;
  for (const x::json::Json& message : *body.at("messages").if_array()) {
    const x::json::Json* id = message.find("tool_call_id");
    if (id == nullptr || !id->is_string() || id->as_string() != call_id) continue;
    const x::json::Json* content = message.find("content");
    if (content != nullptr && content->is_string()) {
      found = content->as_string();
      break;
    }
  }
  if (!found) return std::nullopt;
  const std::optional<std::string> job = handed_off_job(*found);
  if (!job) return found;
  const std::string read = "fake-await-output-" + *job + "-";
  const x::json::Json* output = nullptr;
  for (const x::json::Json& message : *body.at("messages").if_array()) {
    const x::json::Json* id = message.find("tool_call_id");
    const x::json::Json* content = message.find("content");
    if (id != nullptr && id->is_string() && id->as_string().starts_with(read) &&
        content != nullptr && content->is_string())
      output = content;
  }
  if (output != nullptr) *found += "\n" + output->as_string();
  return found;
}

// The answer to `call_id` in the requests the fake recorded: the first, or for a script call that
// moved to the background, the first that holds the job's output once the fake read it.
inline std::optional<std::string> tool_answer(const std::vector<std::string>& request_lines,
                                              const std::string& call_id) {
  std::optional<std::string> first;
  for (const std::string& line : request_lines) {
    std::optional<std::string> found = tool_result(line, call_id);
    if (!found) continue;
    if (!first) {
      first = found;
      if (!handed_off_job(*first)) return first;
    } else if (*found != *first) {
      return found;
    }
  }
  return first;
}

// `script` (a list of replies or a script object) for a conversation whose script calls are meant
// to outlive their inline window: the fake hands the hand-off to the script's next reply as it
// is, rather than first waiting for the job and reading its output.
inline std::string handing_off(const std::string& script) {
  x::json::Json document = x::json::parse(script);
  if (document.is_array()) document = x::json::Json::object({{"replies", std::move(document)}});
  document["await_jobs"] = false;
  return x::json::to_string(document);
}

// The system message of one recorded request line: the system prompt the program sent.
inline std::string system_prompt(const std::string& request_line) {
  const x::json::Json record = x::json::parse(request_line);
  const x::json::Json body = x::json::parse(record.at("body").as_string());
  return body.at("messages").as_array().at(0).at("content").as_string();
}

}  // namespace fake_chat
