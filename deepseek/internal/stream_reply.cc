/*
 * Builds a streamed chat reply piece by piece. parse_stream_data turns an event's text into Json,
 * the form collect_stream_json takes; that function raises any error the chunk carries, keeps its
 * usage, and passes the first choice's delta on to collect_stream_delta. Text, reasoning and
 * tool-call fragments all gather in one StreamAccumulator, so chunks must be applied in arrival
 * order. response() then copies the gathered state into a ChatResponse without changing it.
 */
#include "deepseek/internal/stream_reply.h"

#include <cmath>

#include "deepseek/internal/client_errors.h"
#include "halyard_protocol/json_decode.h"
#include "x/failure.h"

namespace deepseek::client {
namespace {

// Tool-call indexes arrive in order in practice; a small gap still allows out-of-order
// fragments, and the cap keeps a hostile stream from allocating without bound.
constexpr int64_t kMaxToolCallIndexGap = 64;
// The gap limit moves up as the array grows, so it alone would not bound a stream that keeps
// stepping ahead. This fixed cap makes 4095 the highest index accepted.
constexpr int64_t kMaxToolCalls = 4096;

// The JSON number as an index, or -1 when the element is to be ignored.
int64_t tool_call_index(const Json& element, int32_t position) {
  const Json* index = element.find("index");
  const x::json::Number* number = index ? index->if_number() : nullptr;
  // A missing or non-numeric index falls back to the element's place in its array.
  if (!number) return position;
  double v = number->value;
  if (std::isnan(v)) return 0;
  // The range checks come before the cast because converting an out-of-range double to an integer
  // is undefined. The upper clamp still fits int32_t, and ensure_tool_call then rejects it.
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -1;
  // Truncation is toward zero, so 2.9 becomes 2 and -0.5 becomes 0, while -1.5 becomes -1 and is
  // ignored.
  int64_t truncated = static_cast<int64_t>(v);
  return truncated < 0 ? -1 : truncated;
}

// Gives null alike for an absent member, a non-string and an empty string, so callers need one
// test. The pointer refers into the Json value.
const std::string* nonempty_string(const Json* value) {
  const std::string* text = value ? value->if_string() : nullptr;
  return text && !text->empty() ? text : nullptr;
}

}  // namespace

// The arguments go out as one JSON string holding the text as assembled; they are not parsed here.
Json StreamToolCall::to_json() const {
  return Json::object({{"id", id},
                       {"type", "function"},
                       {"function", Json::object({{"name", name}, {"arguments", arguments}})}});
}

// The index must not be negative; apply_tool_call_delta drops those first. The reference lasts
// only until the array next grows, since resize may move the elements.
StreamToolCall& StreamAccumulator::ensure_tool_call(int32_t index) {
  // With 2 calls seen, index 65 is accepted and grows the array to 66, while index 66 fails. The
  // sum is made in 64 bits.
  if (index >= int64_t(tool_calls.size()) + kMaxToolCallIndexGap || index >= kMaxToolCalls) {
    throw x::Failure("DeepSeek stream tool call index " + std::to_string(index) +
                     " is out of range (" + std::to_string(tool_calls.size()) +
                     " tool calls seen)");
  }
  if (size_t(index) >= tool_calls.size()) tool_calls.resize(size_t(index) + 1);
  return tool_calls[size_t(index)];
}

// The reply is made from the assembled parts directly: content and reasoning are strings and every
// call has its three strings, so only the service's usage object can fail to decode.
ChatResponse StreamAccumulator::response() const {
  ChatResponse reply;
  reply.content = content;
  reply.reasoning_content = reasoning;
  reply.tool_calls.reserve(tool_calls.size());
  for (const StreamToolCall& call : tool_calls)
    reply.tool_calls.push_back(ToolCall{call.id, call.name, call.arguments});
  // Without usage in the stream, the reply keeps its default. The key path is passed along so that
  // a decoding error can name the place.
  if (usage) reply.usage = Usage::parse_json(*usage, halyard_protocol::json_path_key("", "usage"));
  return reply;
}

// The id and name are replaced by a later non-empty value, while arguments are appended: "{\"a\""
// followed by ":1}" gives "{\"a\":1}". An empty id or name in a later fragment therefore does not
// erase the first one.
void apply_tool_call_delta(StreamAccumulator& accumulator, const Json& element, int32_t position) {
  if (!element.is_object()) return;
  int64_t index = tool_call_index(element, position);
  if (index < 0) return;
  // The slot is created before the other members are read, so an element with only an index still
  // adds an empty call.
  StreamToolCall& call = accumulator.ensure_tool_call(int32_t(index));
  if (const std::string* id = nonempty_string(element.find("id"))) call.id = *id;
  if (const Json* function = element.find("function"); function && function->is_object()) {
    if (const std::string* name = nonempty_string(function->find("name"))) call.name = *name;
    if (const std::string* arguments = nonempty_string(function->find("arguments"))) {
      call.arguments += *arguments;
    }
  }
}

DeltaFragments collect_stream_delta(StreamAccumulator& accumulator, const Json& delta) {
  DeltaFragments fragments;
  const std::string* reasoning = nullptr;
  // "reasoning" is consulted only when "reasoning_content" is not a string. An empty
  // "reasoning_content" still wins, so the two are never both added.
  if (const Json* value = delta.find("reasoning_content"); value && value->is_string()) {
    reasoning = value->if_string();
  } else if (const Json* other = delta.find("reasoning"); other && other->is_string()) {
    reasoning = other->if_string();
  }
  if (reasoning && !reasoning->empty()) {
    accumulator.reasoning += *reasoning;
    // This is a view into the delta, not into the accumulator, whose string may move as it grows.
    // The chunk must outlive the returned fragments.
    fragments.reasoning = *reasoning;
  }
  if (const std::string* content = nonempty_string(delta.find("content"))) {
    accumulator.content += *content;
    fragments.content = *content;
  }
  if (const Json* calls = delta.find("tool_calls"); calls && calls->is_array()) {
    const x::json::Array& array = calls->as_array();
    for (size_t i = 0; i < array.size(); ++i) {
      apply_tool_call_delta(accumulator, array[i], int32_t(i));
    }
  }
  return fragments;
}

void raise_stream_error(const Json& chunk) {
  const Json* error = chunk.find("error");
  if (error == nullptr || error->is_null()) return;
  std::string message;
  std::optional<int64_t> code;
  if (error->is_object()) {
    if (const std::string* text =
            error->find("message") ? error->find("message")->if_string() : nullptr) {
      message = *text;
    }
    if (const Json* value = error->find("code")) {
      if (const x::json::Number* number = value->if_number()) {
        // Only codes from 0 to 999 are kept, and NaN fails both comparisons. A code outside the
        // range leaves the error without one.
        if (number->value >= 0 && number->value < 1000) code = int64_t(number->value);
      } else if (const std::string* text = value->if_string()) {
        // At most three digits are accepted, so stoll can neither throw nor overflow. "503" gives
        // 503, while "rate_limit" leaves the code unset.
        if (!text->empty() && text->size() <= 3 &&
            text->find_first_not_of("0123456789") == std::string::npos) {
          code = std::stoll(*text);
        }
      }
    }
  }
  // With no message text, the whole error value is shown as JSON, which also covers an error that
  // is not an object.
  if (message.empty()) message = x::json::to_string(*error);
  // Code 503 raises the retryable error; code 400 with message "bad" falls through to "DeepSeek
  // stream error 400: bad".
  if (code && (*code == 429 || (*code >= 500 && *code <= 599))) {
    throw RetryableApiError::stream_error(int32_t(*code), std::move(message));
  }
  std::string what = "DeepSeek stream error";
  // Appended piece by piece: g++ 12 misreads `" " + std::string&&` as an overlapping copy.
  if (code) {
    what += ' ';
    what += std::to_string(*code);
  }
  throw x::Failure(what + ": " + message);
}

DeltaFragments collect_stream_json(StreamAccumulator& accumulator, const Json& chunk) {
  if (!chunk.is_object()) return {};
  // This runs before anything is stored, so a chunk with an error leaves the accumulator
  // unchanged.
  raise_stream_error(chunk);
  // Usage is taken before the choices are examined, so a chunk with an empty "choices" array still
  // delivers it.
  if (const Json* usage = chunk.find("usage"); usage && !usage->is_null()) {
    accumulator.usage = *usage;
  }
  const Json* choices = chunk.find("choices");
  const x::json::Array* array = choices ? choices->if_array() : nullptr;
  if (!array || array->empty()) return {};
  const Json* delta = (*array)[0].find("delta");
  if (!delta || !delta->is_object()) return {};
  return collect_stream_delta(accumulator, *delta);
}

Json parse_stream_data(std::string_view data) {
  try {
    return x::json::parse(data);
  } catch (const x::json::ParseError& error) {
    throw x::Failure("DeepSeek stream decode error: " + std::string(error.what()) +
                     "; data: " + std::string(data));
  }
}

}  // namespace deepseek::client
