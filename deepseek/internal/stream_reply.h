// The reply of a streamed call assembled from its decoded chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deepseek/response.h"
#include "x/json.h"

namespace deepseek::client {

// One tool call being assembled from stream fragments.
struct StreamToolCall {
  std::string id;
  std::string name;
  std::string arguments;

  Json to_json() const;
};

// What the stream has delivered so far.
struct StreamAccumulator {
  std::string content;
  std::string reasoning;
  std::vector<StreamToolCall> tool_calls;  // by tool-call index; skipped slots stay empty
  std::optional<Json> usage;               // the last non-null "usage" seen

  // The call at the index, growing the array with empty calls. An index too far beyond the
  // calls seen so far fails the attempt instead of allocating without bound.
  StreamToolCall& ensure_tool_call(int32_t index);
  // The assembled reply; raises the decoding error of ChatResponse::from_json.
  ChatResponse response() const;
};
// The non-empty reasoning and content fragments of one delta, to hand to the stream handler
// in this order; views into the delta.
struct DeltaFragments {
  std::string_view reasoning;
  std::string_view content;
};

// Applies one "delta" object to the accumulator and returns its fragments.
DeltaFragments collect_stream_delta(StreamAccumulator& accumulator, const Json& delta);
// Applies one decoded chunk: its "usage" and the delta of its first choice. A chunk that
// carries an "error" object fails the attempt with the service's message: StreamError for a
// code of 429 or 500 to 599 (retried), else the failure "DeepSeek stream error: ...".
DeltaFragments collect_stream_json(StreamAccumulator& accumulator, const Json& chunk);
// Raises the error a chunk's "error" object stands for; does nothing for other chunks.
void raise_stream_error(const Json& chunk);
void apply_tool_call_delta(StreamAccumulator& accumulator, const Json& element, int32_t position);
// An event's data as JSON; raises the failure "DeepSeek stream decode error: ..." otherwise.
Json parse_stream_data(std::string_view data);
}  // namespace deepseek::client
