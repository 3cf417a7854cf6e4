/*
 * Turns a parsed reply into a ChatResponse by walking from the top object through choices to the
 * first choice's message, checking each shape before going deeper. The path is extended along the
 * way, so an error names the spot that failed. Tool calls are read before content because they
 * decide whether content may be missing. Reasoning and usage follow, and the first mismatch ends
 * the decoding.
 */
#include "deepseek/response.h"

#include <cmath>

#include "halyard_protocol/json_decode.h"

namespace deepseek {
namespace {

using halyard_protocol::json_path_index;
using halyard_protocol::json_path_key;

constexpr const char* kUsageError = "Usage::from_json: expected object with numeric fields";

// Converting an out-of-range double or a NaN to int is undefined, so those cases are settled
// before the cast. 1e12 gives INT32_MAX, -3.5 gives -3 and NaN gives 0.
int32_t saturating_int(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);  // truncates toward zero
}

}  // namespace

// Callers count on this never returning: after a failed check they go on to dereference the
// pointer they tested.
void json_decode_error(const std::string& path, std::string message) {
  throw halyard_protocol::JsonDecodeError(path, std::move(message));
}

Usage Usage::parse_json(const Json& value, const std::string& path) {
  if (!value.is_object()) json_decode_error(path, kUsageError);
  Usage usage;
  // A missing key leaves its counter at 0 and unknown keys are ignored. A present key that is not
  // a number, null included, raises with the path of the usage object, not of the key.
  for (auto [key, slot] : {std::pair{"prompt_tokens", &usage.prompt_tokens},
                           {"completion_tokens", &usage.completion_tokens},
                           {"total_tokens", &usage.total_tokens},
                           {"prompt_cache_hit_tokens", &usage.prompt_cache_hit_tokens},
                           {"prompt_cache_miss_tokens", &usage.prompt_cache_miss_tokens}}) {
    const Json* field = value.find(key);
    if (!field) continue;
    const x::json::Number* number = field->if_number();
    if (!number) json_decode_error(path, kUsageError);
    *slot = saturating_int(number->value);
  }
  return usage;
}

std::optional<std::string> decode_nullable_string(const Json& object, std::string_view key,
                                                  const std::string& path) {
  const Json* value = object.find(key);
  if (!value) return std::nullopt;
  if (value->is_null()) return std::string();
  if (!value->is_string()) {
    json_decode_error(json_path_key(path, key),
                      "ChatResponse::from_json: expected " + std::string(key) + " string");
  }
  return value->as_string();
}

std::string decode_reasoning_content(const Json& message, const std::string& path) {
  // A null reasoning_content comes back as "" rather than absent, so it still wins: with
  // "reasoning":"r" beside it the result is "".
  if (auto text = decode_nullable_string(message, "reasoning_content", path)) return *text;
  if (auto text = decode_nullable_string(message, "reasoning", path)) return *text;
  return {};
}

ChatResponse ChatResponse::from_json(const Json& value, const std::string& path) {
  if (!value.is_object())
    json_decode_error(path, "ChatResponse::from_json: expected response object");
  std::string choices_path = json_path_key(path, "choices");
  const Json* choices = value.find("choices");
  if (!choices || !choices->is_array()) {
    json_decode_error(choices_path, "ChatResponse::from_json: expected choices array");
  }
  if (choices->as_array().empty()) {
    json_decode_error(choices_path, "ChatResponse::from_json: empty choices");
  }
  std::string choice_path = json_path_index(choices_path, 0);
  // Later choices are not looked at, so a malformed second one does no harm.
  const Json& choice = choices->as_array()[0];
  if (!choice.is_object()) {
    json_decode_error(choice_path, "ChatResponse::from_json: expected choice object");
  }
  std::string message_path = json_path_key(choice_path, "message");
  const Json* message = choice.find("message");
  if (!message || !message->is_object()) {
    json_decode_error(message_path, "ChatResponse::from_json: expected message object");
  }

  ChatResponse response;
  std::string calls_path = json_path_key(message_path, "tool_calls");
  if (const Json* calls = message->find("tool_calls"); calls && !calls->is_null()) {
    const x::json::Array* array = calls->if_array();
    if (!array) json_decode_error(calls_path, "ChatResponse::from_json: expected tool_calls array");
    response.tool_calls.reserve(array->size());
    for (size_t i = 0; i < array->size(); ++i) {
      response.tool_calls.push_back(
          ToolCall::from_json((*array)[i], json_path_index(calls_path, i)));
    }
  }

  const Json* content = message->find("content");
  // A null content is accepted with or without tool calls and leaves "". A missing one needs at
  // least one decoded call, so an empty tool_calls array does not excuse it. Other types raise.
  if (content && content->is_string()) {
    response.content = content->as_string();
  } else if (!(content ? content->is_null() : !response.tool_calls.empty())) {
    json_decode_error(json_path_key(message_path, "content"),
                      "ChatResponse::from_json: expected message content");
  }

  response.reasoning_content = decode_reasoning_content(*message, message_path);
  // Only a missing usage key leaves the zeros; an explicit null reaches parse_json and raises.
  if (const Json* usage = value.find("usage")) {
    response.usage = Usage::parse_json(*usage, json_path_key(path, "usage"));
  }
  return response;
}

}  // namespace deepseek
