// One attempt of a chat call: the request written, the response read.
#pragma once

#include <cstdint>

#include "async/async.h"
#include "deepseek/chat.h"
#include "deepseek/client.h"
#include "deepseek/internal/progress.h"
#include "deepseek/response.h"

namespace deepseek::client {

// The most of a whole body read into memory.
inline constexpr int64_t kMaxBodyBytes = 64 << 20;

// One streamed attempt: POST, response head, event stream, assembled reply.
async::Async<ChatResponse> chat_stream_attempt(const Client& client, const ChatRequestText& body,
                                               RequestProgress& progress,
                                               const StreamHandler& handler);

}  // namespace deepseek::client
