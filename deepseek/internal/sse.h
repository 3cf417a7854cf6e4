// The event stream of a streamed reply: its lines, its events, and the reading of a 2xx body
// into the reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/async.h"
#include "async/io.h"
#include "deepseek/client.h"
#include "deepseek/internal/progress.h"
#include "deepseek/internal/stream_reply.h"
#include "x/json.h"

namespace deepseek::client {

// The longest stream line a service may send.
inline constexpr int32_t kMaxStreamLineBytes = 16 << 20;

// The value of an SSE "data:" line, trimmed; nothing for any other line.
std::optional<std::string_view> sse_data_fragment(std::string_view line);
// One dispatched SSE event: nothing pending, the end marker, or a decoded chunk.
struct SseEvent {
  enum class Kind { Nothing, Done, Chunk };
  Kind kind = Kind::Nothing;
  Json chunk;
};
// Joins and clears the pending data lines, counts the event in `progress` and decodes it;
// raises x::Failure "DeepSeek stream decode error: ..." for data that is not JSON.
SseEvent take_sse_event(std::vector<std::string>& pending, StreamProgress& progress);

// Reads the event stream of a 2xx response up to its "[DONE]" and nothing after it: the reply is
// complete there, and the caller closes the connection, which is never used again.
async::Async<ChatResponse> read_chat_stream(async::io::Reader& reader, RequestProgress& progress,
                                            int32_t idle_timeout_ms, const StreamHandler& handler);
// One line of the stream: outer nothing when the idle limit passed, inner nothing at the end.
async::Async<std::optional<std::optional<std::string>>> read_stream_line(async::io::Reader& reader,
                                                                         int32_t idle_timeout_ms);

}  // namespace deepseek::client
