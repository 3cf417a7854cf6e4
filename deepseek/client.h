// The chat-completions client: connection settings, the retry policy's bookkeeping, the
// streamed-reply assembly and the chat call.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "async/async.h"
#include "async/io.h"
#include "async/retry.h"
#include "async/timeout.h"
#include "deepseek/chat.h"
#include "deepseek/model.h"
#include "deepseek/response.h"
#include "x/json.h"

namespace deepseek::client {

// DeepSeek "deepseek-v4-pro".
Model default_model();
// The family's chat-completions URL on the provider's public API host.
std::string default_api_url_for_model(const Model& model);
inline constexpr std::string_view kOpenRouterChatUrl =
    "https://openrouter.ai/api/v1/chat/completions";
// True only for "deepseek-flash" at any URL other than the OpenRouter one.
bool supports_image_route(const Model& model, std::string_view url);

struct ClientOptions {
  std::optional<Model> model{};
  std::optional<std::string> api_url{};
  std::optional<int32_t> retry_attempts{};
  std::optional<int32_t> retry_backoff_ms{};
  std::optional<int32_t> idle_timeout_ms{};
};

struct StreamHandler;

// Immutable settings of one conversation partner; one client serves any number of calls.
struct Client {
  Client(std::string api_key, ThinkingMode thinking, ClientOptions options = {});

  std::string api_key;  // sent only as the bearer token; never shown in a text
  Model model;
  std::string api_url;
  ThinkingMode thinking;
  int32_t retry_attempts;    // attempts per call, the first included
  int32_t retry_backoff_ms;  // wait before the first retry
  int32_t idle_timeout_ms;   // longest silence on a streamed attempt; below 1 means none
  // The longest wait for a whole plain (not streamed) reply once its request is written; a
  // compaction may take minutes, so there is no idle limit on that wait, only this bound.
  int32_t plain_reply_limit_ms = 600'000;

  bool supports_image_input() const { return supports_image_route(model, api_url); }

  // One completed reply: streamed to `stream` when a handler is given, else one plain request.
  // The spans must stay alive until the call has been awaited.
  async::Async<ChatResponse> chat(std::span<const ChatMessage> messages,
                                  std::span<const ToolDefinition> tools = {},
                                  std::optional<ResponseFormat> response_format = std::nullopt,
                                  std::optional<int32_t> max_tokens = std::nullopt,
                                  const StreamHandler* stream = nullptr) const;
  // The same call over messages and tools kept in request form; the body is sent from their
  // kept texts. Both must stay alive until the call has been awaited.
  async::Async<ChatResponse> chat(const EncodedMessages& messages, const EncodedTools& tools,
                                  std::optional<ResponseFormat> response_format = std::nullopt,
                                  std::optional<int32_t> max_tokens = std::nullopt,
                                  const StreamHandler* stream = nullptr) const;
  // One plain (not streamed) attempt with the request body's text.
  async::Async<ChatResponse> chat_attempt(const ChatRequestText& body) const;
};

// Bounds on what a service may send: one stream line, and a whole body read into memory.
inline constexpr int32_t kMaxStreamLineBytes = 16 << 20;
inline constexpr int64_t kMaxBodyBytes = 64 << 20;

// The number of attempts a call makes: retry_attempts, at least 1.
int32_t attempts_allowed(const Client& client);

// The errors of an attempt that the retry policy retries.
class RetryableApiError : public std::exception {
 public:
  // StreamError: the service reported a rate limit or a failure of its own (code 429 or 5xx)
  // inside a 2xx event stream.
  enum class Kind { StreamTransport, StreamEnded, IdleTimeout, HttpStatusError, StreamError };

  static RetryableApiError stream_transport(std::exception_ptr cause);
  static RetryableApiError stream_ended();
  static RetryableApiError idle_timeout(std::string waited_for, int32_t idle_ms);
  static RetryableApiError http_status(int32_t status, std::string body);
  static RetryableApiError stream_error(int32_t code, std::string message);

  Kind kind() const noexcept { return kind_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }
  const std::string& waited_for() const noexcept { return text_; }
  int32_t idle_ms() const noexcept { return number_; }
  int32_t status() const noexcept { return number_; }
  const std::string& body() const noexcept { return text_; }
  const std::string& message() const noexcept { return text_; }
  // The error_detail text.
  const char* what() const noexcept override { return detail_.c_str(); }

 private:
  RetryableApiError(Kind kind, std::exception_ptr cause, std::string text, int32_t number);
  Kind kind_;
  std::exception_ptr cause_;
  std::string text_;
  int32_t number_;
  std::string detail_;
};

// An image or file part on a route that cannot take one.
class ImageRequestError : public std::runtime_error {
 public:
  ImageRequestError() : std::runtime_error("images require a DeepSeek image-capable endpoint") {}
  std::string_view debug() const noexcept { return "UnsupportedProvider"; }
};

// How much of the event stream one streamed attempt has seen.
struct StreamProgress {
  int32_t events = 0;  // dispatched events, "[DONE]" included
  std::optional<int64_t> last_event_at_ms;
  bool buffered_event = false;  // a data line arrived that is not dispatched yet
};

struct RequestStage {
  enum class Kind { Connect, WriteRequest, ResponseHeaders, ResponseBody, SseRead, Decode };
  Kind kind = Kind::Connect;
  std::shared_ptr<StreamProgress> stream{};   // SseRead: shared with the attempt
  int32_t events = 0;                         // Decode
  std::optional<int64_t> last_event_at_ms{};  // Decode

  // "connect", "write_request", ...
  std::string_view text() const noexcept;
};

enum class StopReason { DataAlreadyReceived, NotRetryable, RetryLimitReached };
std::string_view sentence(StopReason reason) noexcept;

// One per streamed chat request, shared by its attempts.
struct RequestProgress {
  RequestProgress();

  int64_t started_at_ms;
  int32_t attempts = 0;
  RequestStage stage;
  std::optional<int32_t> http_status;
  StopReason stop_reason = StopReason::RetryLimitReached;

  void begin_attempt();
  // Whether the current attempt already received response data.
  bool streamed() const;
  // "Model request failed: ..." for the final error; the client's API key never appears in it.
  std::string failure_message(const Client& client, const std::exception_ptr& error) const;
};

// The text of an error in retry notices and failure texts.
std::string error_detail(const std::exception_ptr& error);
// StreamTransport, StreamEnded, IdleTimeout and StreamError.
bool is_stream_interruption(const std::exception_ptr& error);
// The text with every occurrence of the key replaced, so a credential echoed by a service never
// reaches an error text.
std::string redact_api_key(std::string text, std::string_view api_key);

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

// The value of an SSE "data:" line, trimmed; nothing for any other line.
std::optional<std::string_view> sse_data_fragment(std::string_view line);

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

// Reusable buffers of the fast chunk reader, so that an event costs no allocation of its own.
struct StreamScratch {
  std::string reasoning_content;
  std::string reasoning;
  std::string content;
  // The last event read in full, but for its content string: an event whose bytes before and
  // after that string are the same has the same shape and the same other values, so only the
  // string is read. Which reasoning value the shape holds is kept with it.
  std::string shape_prefix;
  std::string shape_suffix;
  bool has_shape = false;
  bool shape_reasoning_content = false;
  bool shape_reasoning = false;
};

// The common chunk shape read without building a JSON tree: "usage" and "error" null or absent,
// deltas without tool calls. Applies the chunk like collect_stream_json and sets `fragments`
// (views into `scratch`); false, with nothing changed, for any other text, valid or not, which
// then goes to the general parser.
bool apply_stream_data_fast(StreamAccumulator& accumulator, std::string_view data,
                            StreamScratch& scratch, DeltaFragments& fragments);
// An event's data as JSON; raises the failure "DeepSeek stream decode error: ..." otherwise.
Json parse_stream_data(std::string_view data);

// One dispatched SSE event: nothing pending, the end marker, or a decoded chunk.
struct SseEvent {
  enum class Kind { Nothing, Done, Chunk };
  Kind kind = Kind::Nothing;
  Json chunk;
};
// Joins and clears the pending data lines, counts the event in `progress` and decodes it;
// raises x::Failure "DeepSeek stream decode error: ..." for data that is not JSON.
SseEvent take_sse_event(std::vector<std::string>& pending, StreamProgress& progress);

// The request body for the endpoint: the OpenRouter form for a DeepSeek model at the OpenRouter
// URL, else the plain form. Raises ImageRequestError or ChatMessageError.
Json encode_chat_request_for_endpoint(std::string_view url, const Model& model,
                                      std::span<const ToolDefinition> tools,
                                      std::optional<ThinkingMode> thinking, bool stream,
                                      std::optional<ResponseFormat> response_format,
                                      std::span<const ChatMessage> messages);

// The text of encode_chat_request_for_endpoint's body with "max_tokens" last when given,
// written without a JSON tree; it refers to `tools` and `messages`. Raises ImageRequestError or
// ChatMessageError.
ChatRequestText write_chat_request_for_endpoint(std::string_view url, const Model& model,
                                                const EncodedTools& tools,
                                                std::optional<ThinkingMode> thinking, bool stream,
                                                std::optional<ResponseFormat> response_format,
                                                const EncodedMessages& messages,
                                                std::optional<int32_t> max_tokens);

// Wall-clock milliseconds since the Unix epoch.
int64_t now_ms();

// The caller's callbacks of a streamed reply.
struct StreamHandler {
  // Non-empty fragments of the content and of the reasoning, in arrival order.
  std::function<async::Async<void>(std::string)> on_content;
  std::function<async::Async<void>(std::string)> on_reasoning;
  // Optional: the number of the attempt about to start, the client's retry_attempts and the
  // reason text, before each retry. Its presence lets a stream broken after data be retried.
  std::function<void(int32_t, int32_t, std::string)> on_retry{};
};

// The delay policy of a client: its back-off doubled after each wait, at most 60,000 ms.
async::RetryPolicy retry_policy(const Client& client);

// The fatal-error test and bookkeeping of with_retries, for one error; `attempts` is the
// number of attempts made so far.
bool retry_gives_up(const Client& client, const std::exception_ptr& error, bool streamed,
                    int32_t attempts, RequestProgress* progress,
                    const std::function<void(int32_t, const std::exception_ptr&)>& on_retry);

// Runs `attempt` under the client's retry policy.
template <class T>
async::Async<T> with_retries(
    const Client& client, std::function<async::Async<T>()> attempt,
    std::function<bool(const std::exception_ptr&)> streamed, RequestProgress* progress = nullptr,
    std::function<void(int32_t, const std::exception_ptr&)> on_retry = {}) {
  int32_t attempts = 0;
  auto fatal = [&](const std::exception_ptr& error) {
    return retry_gives_up(client, error, streamed(error), attempts, progress, on_retry);
  };
  auto body = [&]() -> async::Async<T> {
    ++attempts;
    co_return co_await attempt();
  };
  co_return co_await async::wrenfold_async_retry(retry_policy(client), attempts_allowed(client) - 1,
                                                 fatal, body);
}

// body() under an idle limit (below 1: none); raises RetryableApiError IdleTimeout with the
// label when the limit passes first.
template <class F, class X = async::AwaitResult<std::invoke_result_t<F&>>>
async::Async<X> with_idle_timeout(int32_t limit_ms, std::string_view label, F body) {
  if (limit_ms < 1) co_return co_await body();
  auto result = co_await async::with_timeout_opt(limit_ms, std::move(body));
  if (!result) throw RetryableApiError::idle_timeout(std::string(label), limit_ms);
  if constexpr (!std::is_void_v<X>) co_return std::move(*result);
}

// One streamed attempt: POST, response head, event stream, assembled reply.
async::Async<ChatResponse> chat_stream_attempt(const Client& client, const ChatRequestText& body,
                                               RequestProgress& progress,
                                               const StreamHandler& handler);
// Reads the event stream of a 2xx response to its "[DONE]", then the body to its end.
async::Async<ChatResponse> read_chat_stream(async::io::Reader& reader, RequestProgress& progress,
                                            int32_t idle_timeout_ms, const StreamHandler& handler);
// One line of the stream: outer nothing when the idle limit passed, inner nothing at the end.
async::Async<std::optional<std::optional<std::string>>> read_stream_line(async::io::Reader& reader,
                                                                         int32_t idle_timeout_ms);

}  // namespace deepseek::client
