// The asynchronous side of the chat client: attempts, retries and streamed replies.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "async/http.h"
#include "async/internal/event_loop.h"
#include "async/os_error.h"
#include "async/task_group.h"
#include "deepseek/client.h"
#include "halyard_protocol/json_decode.h"
#include "platform/clock.h"
#include "x/failure.h"
#include "x/utf.h"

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

// The idle watch reads the monotonic clock at tick granularity: a few milliseconds do not
// matter to a limit of seconds, and it is read once per line wait.
int64_t steady_ms() {
  return platform::clock::monotonic_coarse_ms();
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

// Reads the event stream straight out of the body's read-ahead buffer: lines are looked at in
// place, the data lines of one event collect in one reused buffer, and the common chunk shape
// is applied without building a JSON tree. Only what the reply keeps and what the handler is
// given is allocated per event.
struct StreamReading {
  async::io::Reader& reader;
  const StreamHandler& handler;
  StreamProgress& progress;
  StreamAccumulator accumulator{};
  std::string pending{};  // the data lines of the event so far, joined with "\n"
  bool has_pending = false;
  StreamScratch scratch{};

  // Takes the pending event: true when it was "[DONE]"; otherwise `fragments` holds what the
  // handler is to be given (views into `scratch` or `chunk`).
  bool dispatch(DeltaFragments& fragments, std::optional<Json>& chunk) {
    progress.buffered_event = false;
    fragments = {};
    if (!has_pending) return false;
    has_pending = false;
    std::string_view data = pending;
    size_t begin = data.find_first_not_of(kBlank);
    data = begin == std::string_view::npos
               ? std::string_view()
               : data.substr(begin, data.find_last_not_of(kBlank) - begin + 1);
    // The event is counted before its data is looked at; its time stamp is tick-granular.
    ++progress.events;
    progress.last_event_at_ms = platform::clock::wall_coarse_ms();
    if (data == "[DONE]") return true;
    if (apply_stream_data_fast(accumulator, data, scratch, fragments)) return false;
    chunk = parse_stream_data(data);
    if (const Json* error = chunk->is_object() ? chunk->find("error") : nullptr;
        error && !error->is_null()) {
      // The service's failure report is no part of the reply: it does not count as data.
      --progress.events;
      raise_stream_error(*chunk);
    }
    fragments = collect_stream_json(accumulator, *chunk);
    return false;
  }

  // Hands an event's fragments to the handler, reasoning first.
  Async<void> deliver(const DeltaFragments& fragments) {
    if (!fragments.reasoning.empty()) {
      std::string text(fragments.reasoning);
      co_await handler.on_reasoning(std::move(text));
    }
    if (!fragments.content.empty()) {
      std::string text(fragments.content);
      co_await handler.on_content(std::move(text));
    }
  }

  // Dispatches and delivers the pending event; true when it was "[DONE]".
  Async<bool> flush() {
    DeltaFragments fragments;
    std::optional<Json> chunk;
    if (dispatch(fragments, chunk)) co_return true;
    co_await deliver(fragments);
    co_return false;
  }

  // A line that is not blank (without its "\n"): a data line joins the pending event.
  void add_line(std::string_view line) {
    if (auto value = sse_data_fragment(line)) {
      if (has_pending) {
        pending += '\n';
      } else {
        pending.clear();
      }
      pending.append(*value);
      has_pending = true;
      progress.buffered_event = true;
    }
  }
};

// Event lines are nearly always ASCII; eight bytes at a time settles that before the UTF-8
// check proper.
bool is_ascii(std::string_view text) {
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    seen |= word;
  }
  for (; i < text.size(); ++i)
    seen |= static_cast<unsigned char>(text[i]);
  return (seen & 0x8080808080808080ULL) == 0;
}

// More body bytes into the read-ahead buffer; 0 at the end of the body. The end of the
// connection inside the body and operating-system errors become StreamTransport.
Async<int32_t> read_more(async::io::Reader& reader, async::io::ReaderBuffer& buffer) {
  if (buffer.capacity - (buffer.start + buffer.len) < 4096) {
    int64_t wanted = std::max<int64_t>(int64_t{buffer.len} + 4096, int64_t{buffer.len} * 2);
    wanted = std::min<int64_t>(wanted, int64_t{kMaxStreamLineBytes} + 4096);
    buffer.enlarge_to(int32_t(std::max<int64_t>(wanted, int64_t{buffer.len} + 1)));
  }
  int32_t room = buffer.capacity - (buffer.start + buffer.len);
  std::exception_ptr transport;
  try {
    co_return co_await reader._direct_read(buffer.end(), room);
  } catch (const async::io::ReaderClosed&) {
    transport = std::current_exception();
  } catch (const async::os_error::OSError&) {
    transport = std::current_exception();
  }
  throw RetryableApiError::stream_transport(transport);
}

// What may follow "[DONE]" in a well-formed body: the chunked body's last chunk, a trailer, a
// stray blank line or two. A service that sends more than this is not waited for.
constexpr int64_t kMaxBodyAfterDoneBytes = 64 << 10;

// Reads the body to its end after "[DONE]": a connection closed with its last chunk unread is
// reset instead of closed, which the service may count as a broken stream. The reply is complete
// already, so a body that goes on, stalls past the idle limit or breaks only ends the reading.
Async<void> read_body_end(async::io::Reader& reader, int32_t idle_ms) {
  int64_t read = 0;
  try {
    while (read <= kMaxBodyAfterDoneBytes) {
      auto chunk = co_await with_idle_timeout(idle_ms, "DeepSeek response body end",
                                              [&] { return reader.read_some(); });
      if (!chunk) co_return;
      read += int64_t(chunk->size());
    }
  } catch (const std::exception&) {
    // Closing the connection ends it either way; the reply does not depend on how.
  }
}

// Reads lines until an event is "[DONE]" (true) or the body ends (false).
Async<bool> read_events(StreamReading& reading, IdleWatch* watch) {
  async::io::ReaderBuffer& buffer = reading.reader._get_internal_buffer();
  size_t searched = 0;       // bytes of the buffered line already known to hold no "\n"
  bool line_waited = false;  // the wait for the current line has begun
  for (;;) {
    std::string_view live = buffer.live();
    size_t end = live.find('\n', searched);
    if (end != std::string_view::npos) {
      if (end > size_t(kMaxStreamLineBytes)) break;
      std::string_view line = live.substr(0, end);
      // The line is used up before the callbacks run: a blank line needs none of its bytes,
      // and a data line is copied into the pending event.
      if (!is_ascii(line) && !x::utf::is_valid_utf8(line)) {
        throw async::io::MalformedUtf8(std::string(line));
      }
      bool blank = line.find_first_not_of(kBlank) == std::string_view::npos;
      if (!blank) reading.add_line(line);
      buffer.drop(int32_t(end + 1));
      if (blank) {
        DeltaFragments fragments;
        std::optional<Json> chunk;
        if (reading.dispatch(fragments, chunk)) co_return true;
        if (!fragments.reasoning.empty()) {
          std::string text(fragments.reasoning);
          co_await reading.handler.on_reasoning(std::move(text));
        }
        if (!fragments.content.empty()) {
          std::string text(fragments.content);
          co_await reading.handler.on_content(std::move(text));
        }
      }
      searched = 0;
      line_waited = false;
      continue;
    }
    searched = live.size();
    if (searched > size_t(kMaxStreamLineBytes)) break;
    if (watch) {
      if (!line_waited) watch->wait_started_ms = steady_ms();
      watch->waiting = true;
    }
    line_waited = true;
    int32_t n = co_await read_more(reading.reader, buffer);
    if (watch) watch->waiting = false;
    if (n == 0) {
      // The body ended: what is left is a last line without its "\n".
      if (buffer.len > 0) {
        std::string rest(buffer.live());
        buffer.drop(buffer.len);
        if (!x::utf::is_valid_utf8(rest)) throw async::io::MalformedUtf8(std::move(rest));
        if (rest.find_first_not_of(kBlank) == std::string::npos) {
          bool done = co_await reading.flush();
          if (done) co_return true;
        } else {
          reading.add_line(rest);
        }
      }
      co_return false;
    }
    buffer.len += n;
  }
  throw x::Failure("DeepSeek stream line longer than " + std::to_string(kMaxStreamLineBytes) +
                   " bytes");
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
  StreamReading reading{reader, handler, *stream};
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
  if (done.value_or(false)) co_await read_body_end(reader, idle_timeout_ms);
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

Async<ChatResponse> chat_stream_attempt(const Client& client, const ChatRequestText& body,
                                        RequestProgress& progress, const StreamHandler& handler) {
  auto http = co_await open_request(client, body, true, &progress);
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
