// The asynchronous side of the chat client: attempts, retries and streamed replies.
#include <algorithm>
#include <chrono>

#include "async/http.h"
#include "async/internal/event_loop.h"
#include "async/os_error.h"
#include "async/task_group.h"
#include "deepseek/client.h"
#include "halyard_protocol/json_decode.h"
#include "x/failure.h"

namespace deepseek::client {
namespace {

using async::Async;

constexpr std::string_view kBlank = " \t\n\r";

// Closes the HTTP client on every way out of an attempt, cancellation included.
struct CloseOnExit {
  async::http::Client* client;
  ~CloseOnExit() { client->close(); }
};

bool is_plain_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const x::Failure&) {
    return true;
  } catch (const async::http::URIParseError&) {
    return true;
  } catch (...) {
    return false;
  }
}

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
                                                         const std::string& text, bool stream,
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
                                 [&]() -> Async<void> { co_await http->write(text); });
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

Async<bool> flush_sse_event(StreamAccumulator& accumulator, std::vector<std::string>& pending,
                            StreamProgress& progress, const StreamHandler& handler) {
  SseEvent event = take_sse_event(pending, progress);
  if (event.kind != SseEvent::Kind::Chunk) co_return event.kind == SseEvent::Kind::Done;
  if (const Json* error = event.chunk.is_object() ? event.chunk.find("error") : nullptr;
      error && !error->is_null()) {
    // The service's failure report is no part of the reply: it does not count as data received.
    --progress.events;
    raise_stream_error(event.chunk);
  }
  DeltaFragments fragments = collect_stream_json(accumulator, event.chunk);
  if (!fragments.reasoning.empty()) co_await handler.on_reasoning(std::string(fragments.reasoning));
  if (!fragments.content.empty()) co_await handler.on_content(std::string(fragments.content));
  co_return false;
}

Async<std::optional<std::string>> read_line(async::io::Reader& reader) {
  std::exception_ptr transport;
  try {
    co_return co_await async::http::read_line_limited(reader, "\n", kMaxStreamLineBytes);
  } catch (const async::http::HttpLimitExceeded&) {
    throw x::Failure("DeepSeek stream line longer than " + std::to_string(kMaxStreamLineBytes) +
                     " bytes");
  } catch (const async::io::ReaderClosed&) {
    transport = std::current_exception();
  } catch (const async::os_error::OSError&) {
    transport = std::current_exception();
  }
  throw RetryableApiError::stream_transport(transport);
}

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The idle limit of the event stream. One watchdog per attempt instead of a timer per line:
// it fires only while a line is awaited, never during the handler's callbacks.
struct IdleWatch {
  int32_t limit_ms;
  bool waiting = false;
  int64_t wait_started_ms = 0;
};

Async<void> watchdog(IdleWatch& watch, async::TaskGroup<void>& group) {
  for (;;) {
    int64_t now = steady_ms();
    int64_t due = watch.waiting ? watch.wait_started_ms + watch.limit_ms : now + watch.limit_ms;
    if (watch.waiting && now >= due) {
      group.return_immediately();  // cancels the pending read
      co_return;
    }
    co_await async::internal::event_loop::sleep(int32_t(due - now));
  }
}

struct StreamReading {
  async::io::Reader& reader;
  const StreamHandler& handler;
  StreamProgress& progress;
  StreamAccumulator accumulator;
  std::vector<std::string> pending;

  Async<bool> flush() { return flush_sse_event(accumulator, pending, progress, handler); }
};

// Reads lines until an event is "[DONE]" (true) or the body ends (false).
Async<bool> read_events(StreamReading& reading, IdleWatch* watch) {
  for (;;) {
    if (watch) {
      watch->waiting = true;
      watch->wait_started_ms = steady_ms();
    }
    std::optional<std::string> line = co_await read_line(reading.reader);
    if (watch) watch->waiting = false;
    if (!line) co_return false;
    if (line->find_first_not_of(kBlank) == std::string::npos) {
      bool done = co_await reading.flush();
      if (done) co_return true;
    } else if (auto value = sse_data_fragment(*line)) {
      reading.pending.emplace_back(*value);
      reading.progress.buffered_event = true;
    }
  }
}

}  // namespace

async::RetryPolicy retry_policy(const Client& client) {
  return async::ExponentialDelay{client.retry_backoff_ms, 2.0, 60'000};
}

bool retry_gives_up(const Client& client, const std::exception_ptr& error, bool streamed,
                    int32_t attempts, RequestProgress* progress,
                    const std::function<void(int32_t, const std::exception_ptr&)>& on_retry) {
  StopReason reason = StopReason::RetryLimitReached;
  if (streamed) {
    reason = StopReason::DataAlreadyReceived;
  } else if (is_plain_failure(error)) {
    reason = StopReason::NotRetryable;
  }
  if (progress) progress->stop_reason = reason;
  if (reason != StopReason::RetryLimitReached) return true;
  if (attempts < client.retry_attempts && on_retry) on_retry(attempts + 1, error);
  return false;
}

Async<std::optional<std::optional<std::string>>> read_stream_line(async::io::Reader& reader,
                                                                  int32_t idle_timeout_ms) {
  if (idle_timeout_ms < 1) co_return co_await read_line(reader);
  auto line =
      co_await async::with_timeout_opt(idle_timeout_ms, [&reader] { return read_line(reader); });
  if (!line) co_return std::nullopt;
  co_return std::move(*line);
}

Async<ChatResponse> read_chat_stream(async::io::Reader& reader, RequestProgress& progress,
                                     int32_t idle_timeout_ms, const StreamHandler& handler) {
  auto stream = std::make_shared<StreamProgress>();
  progress.stage = RequestStage{RequestStage::Kind::SseRead, stream};
  StreamReading reading{reader, handler, *stream, {}, {}};
  // true: "[DONE]" arrived; false: the body ended; nothing: the idle limit passed.
  std::optional<bool> done;
  if (idle_timeout_ms < 1) {
    done = co_await read_events(reading, nullptr);
  } else {
    IdleWatch watch{idle_timeout_ms};
    co_await async::with_task_group([&](async::TaskGroup<void>& group) -> Async<void> {
      group.spawn_bg([&] { return watchdog(watch, group); }, true);
      done = co_await read_events(reading, &watch);
    });
  }
  // A time-out or the end of the body first dispatches what is pending: it may be "[DONE]".
  if (!done.value_or(false)) {
    bool done_now = co_await reading.flush();
    if (!done_now && !done)
      throw RetryableApiError::idle_timeout("DeepSeek stream", idle_timeout_ms);
    if (!done_now) throw RetryableApiError::stream_ended();
  }
  progress.stage =
      RequestStage{RequestStage::Kind::Decode, nullptr, stream->events, stream->last_event_at_ms};
  try {
    co_return reading.accumulator.response();
  } catch (const halyard_protocol::JsonDecodeError& error) {
    throw x::Failure(std::string("DeepSeek stream response decode error: ") + error.what());
  }
}

Async<ChatResponse> chat_stream_attempt(const Client& client, const Json& body,
                                        RequestProgress& progress, const StreamHandler& handler) {
  std::string text = x::json::to_string(body);
  auto http = co_await open_request(client, text, true, &progress);
  CloseOnExit closer{http.get()};
  progress.stage = RequestStage{RequestStage::Kind::ResponseHeaders};
  async::http::Response response = co_await with_idle_timeout(
      client.idle_timeout_ms, "DeepSeek response headers", [&] { return http->end_request(); });
  progress.http_status = response.code;
  if (is_success(response.code)) {
    co_return co_await read_chat_stream(*http, progress, client.idle_timeout_ms, handler);
  }
  progress.stage = RequestStage{RequestStage::Kind::ResponseBody};
  raise_status(client, response.code, co_await read_body(*http, client.idle_timeout_ms));
}

Async<ChatResponse> Client::chat_attempt(const Json& body) const {
  std::string text = x::json::to_string(body);
  // The same exchange as a one-shot request. Connecting and writing the body are bounded by the
  // idle limit; the reply itself may take long (a compaction thinks before it answers), so its
  // wait has no idle limit, only an overall bound, and running past that is not retried: the
  // service has been billed for the work already.
  auto http = co_await open_request(*this, text, false, nullptr);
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
  Json body = encode_chat_request_for_endpoint(api_url, model, tools, thinking, stream != nullptr,
                                               response_format, messages);
  if (max_tokens) body["max_tokens"] = *max_tokens;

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
