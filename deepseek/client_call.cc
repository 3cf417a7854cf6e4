// The chat call: its attempts, streamed and plain, under the retry policy.
#include <algorithm>

#include "async/http.h"
#include "async/timeout.h"
#include "deepseek/client.h"
#include "deepseek/internal/attempt.h"
#include "deepseek/internal/client_errors.h"
#include "deepseek/internal/progress.h"
#include "deepseek/internal/retry.h"
#include "deepseek/internal/sse.h"
#include "halyard_protocol/json_decode.h"
#include "x/failure.h"

namespace deepseek::client {
namespace {

using async::Async;

// Closes the HTTP client on every way out of an attempt, cancellation included. A streamed reply
// is complete at "[DONE]": whatever the service still sends after it goes with the connection,
// which is never used again.
struct CloseOnExit {
  async::http::Client* client;
  ~CloseOnExit() { client->close(); }
};

bool is_success(int32_t status) {
  return status >= 200 && status <= 299;
}
bool is_retryable_status(int32_t status) {
  return status == 429 || (status >= 500 && status <= 599);
}

// The error of a non-2xx response; the body is shown without the client's key.
[[noreturn]] void raise_status(const Client& client, int32_t status, std::string body) {
  body = redact_api_key(std::move(body), client.api_key);
  if (is_retryable_status(status)) throw RetryableApiError::http_status(status, std::move(body));
  throw x::Failure("DeepSeek API error " + std::to_string(status) + ": " + body);
}

async::http::HeaderMap request_headers(const Client& client, bool stream) {
  async::http::HeaderMap headers{{"Content-Type", "application/json"},
                                 {"Authorization", "Bearer " + client.api_key}};
  if (stream) headers.set("Accept-Encoding", "identity");
  return headers;
}

// Opens the POST and writes the body. Connecting and writing are bounded by the idle limit too,
// so a peer that accepts but never reads cannot hold an attempt forever.
Async<std::unique_ptr<async::http::Client>> open_request(const Client& client,
                                                         const ChatRequestText& body, bool stream,
                                                         RequestProgress* progress) {
  auto http = co_await with_idle_timeout(client.idle_timeout_ms, "DeepSeek connect", [&] {
    return async::http::post_stream(client.api_url, request_headers(client, stream));
  });
  if (progress) progress->stage = RequestStage{RequestStage::Kind::WriteRequest};
  bool written = false;
  {
    std::exception_ptr error;
    try {
      co_await with_idle_timeout(client.idle_timeout_ms, "DeepSeek request body",
                                 [&]() -> Async<void> {
                                   std::array<std::string_view, 5> pieces = body.pieces();
                                   for (std::string_view piece : pieces) {
                                     if (!piece.empty()) co_await http->write(piece);
                                   }
                                 });
      written = true;
    } catch (...) {
      error = std::current_exception();
    }
    if (!written) {
      http->close();
      std::rethrow_exception(error);
    }
  }
  co_return http;
}

// The whole remaining body, at most kMaxBodyBytes; each read bounded by `idle_ms` (below 1:
// no bound).
Async<std::string> read_body(async::io::Reader& reader, int32_t idle_ms) {
  std::string body;
  for (;;) {
    auto chunk = co_await with_idle_timeout(idle_ms, "DeepSeek response body",
                                            [&] { return reader.read_some(); });
    if (!chunk) break;
    if (int64_t(body.size() + chunk->size()) > kMaxBodyBytes) {
      throw x::Failure("DeepSeek response body longer than " + std::to_string(kMaxBodyBytes) +
                       " bytes");
    }
    body += *chunk;
  }
  co_return async::io::decode_utf8(body);
}

}  // namespace

Async<ChatResponse> chat_stream_attempt(const Client& client, const ChatRequestText& body,
                                        RequestProgress& progress, const StreamHandler& handler) {
  auto http = co_await open_request(client, body, true, &progress);
  CloseOnExit closer{http.get()};
  if (handler.on_sent) handler.on_sent();
  progress.stage = RequestStage{RequestStage::Kind::ResponseHeaders};
  async::http::Response response = co_await with_idle_timeout(
      client.idle_timeout_ms, "DeepSeek response headers", [&] { return http->end_request(); });
  progress.http_status = response.code;
  if (is_success(response.code)) {
    if (handler.on_answer) handler.on_answer();
    co_return co_await read_chat_stream(*http, progress, client.idle_timeout_ms, handler);
  }
  progress.stage = RequestStage{RequestStage::Kind::ResponseBody};
  raise_status(client, response.code, co_await read_body(*http, client.idle_timeout_ms));
}

Async<ChatResponse> Client::chat_attempt(const ChatRequestText& body) const {
  // The same exchange as a one-shot request. Connecting and writing the body are bounded by the
  // idle limit; the reply itself may take long (a compaction thinks before it answers), so its
  // wait has no idle limit, only an overall bound, and running past that is not retried: the
  // service has been billed for the work already.
  auto http = co_await open_request(*this, body, false, nullptr);
  CloseOnExit closer{http.get()};
  auto exchange = [&]() -> Async<std::pair<async::http::Response, std::string>> {
    async::http::Response head = co_await http->end_request();
    std::string body = co_await read_body(*http, 0);
    co_return std::pair{std::move(head), std::move(body)};
  };
  auto answered = co_await async::with_timeout_opt(plain_reply_limit_ms, exchange);
  if (!answered) {
    throw x::Failure("DeepSeek response not complete within " +
                     std::to_string(plain_reply_limit_ms) + " ms");
  }
  auto& [response, reply] = *answered;
  if (!is_success(response.code)) raise_status(*this, response.code, std::move(reply));
  Json value;
  try {
    value = x::json::parse(reply);
  } catch (const x::json::ParseError& error) {
    throw x::Failure("DeepSeek response is not JSON: " + std::string(error.what()) +
                     "; body: " + redact_api_key(reply, api_key));
  }
  try {
    co_return ChatResponse::from_json(value, "");
  } catch (const halyard_protocol::JsonDecodeError& error) {
    throw x::Failure("DeepSeek response decode error: " + std::string(error.what()) +
                     "; body: " + redact_api_key(reply, api_key));
  }
}

Async<ChatResponse> Client::chat(std::span<const ChatMessage> messages,
                                 std::span<const ToolDefinition> tools,
                                 std::optional<ResponseFormat> response_format,
                                 std::optional<int32_t> max_tokens,
                                 const StreamHandler* stream) const {
  if (max_tokens && *max_tokens <= 0) throw x::Failure("max_tokens must be positive");
  EncodedMessages encoded(messages);
  EncodedTools tool_forms(tools);
  co_return co_await chat(encoded, tool_forms, response_format, max_tokens, stream);
}

Async<ChatResponse> Client::chat(const EncodedMessages& messages, const EncodedTools& tools,
                                 std::optional<ResponseFormat> response_format,
                                 std::optional<int32_t> max_tokens,
                                 const StreamHandler* stream) const {
  if (max_tokens && *max_tokens <= 0) throw x::Failure("max_tokens must be positive");
  ChatRequestText body = write_chat_request_for_endpoint(
      api_url, model, tools, thinking, stream != nullptr, response_format, messages, max_tokens);

  if (!stream) {
    std::optional<std::string> api_error;
    try {
      co_return co_await with_retries<ChatResponse>(
          *this, [&] { return chat_attempt(body); },
          [](const std::exception_ptr&) { return false; });
    } catch (const RetryableApiError& error) {
      if (error.kind() != RetryableApiError::Kind::HttpStatusError) throw;
      api_error = "DeepSeek API error " + std::to_string(error.status()) + ": " + error.body();
    }
    throw x::Failure(*api_error);
  }

  const StreamHandler& handler = *stream;
  RequestProgress progress;
  std::optional<std::string> failure;
  try {
    co_return co_await with_retries<ChatResponse>(
        *this,
        [&] {
          progress.begin_attempt();
          return chat_stream_attempt(*this, body, progress, handler);
        },
        [&](const std::exception_ptr& error) {
          return progress.streamed() && (!handler.on_retry || !is_stream_interruption(error));
        },
        &progress,
        [&](int32_t attempt, const std::exception_ptr& error) {
          if (handler.on_retry) {
            handler.on_retry(attempt, retry_attempts, redact_api_key(error_detail(error), api_key));
          }
        });
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {
    failure = progress.failure_message(*this, std::current_exception());
  }
  throw x::Failure(*failure);
}

}  // namespace deepseek::client
