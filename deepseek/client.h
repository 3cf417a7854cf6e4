// The chat-completions client: connection settings, the retry policy's bookkeeping, the
// streamed-reply assembly and the chat call.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

  bool supports_image_input() const { return supports_image_route(model, api_url); }
};

// The errors of an attempt that the retry policy retries.
class RetryableApiError : public std::exception {
 public:
  enum class Kind { StreamTransport, StreamEnded, IdleTimeout, HttpStatusError };

  static RetryableApiError stream_transport(std::exception_ptr cause);
  static RetryableApiError stream_ended();
  static RetryableApiError idle_timeout(std::string waited_for, int32_t idle_ms);
  static RetryableApiError http_status(int32_t status, std::string body);

  Kind kind() const noexcept { return kind_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }
  const std::string& waited_for() const noexcept { return text_; }
  int32_t idle_ms() const noexcept { return number_; }
  int32_t status() const noexcept { return number_; }
  const std::string& body() const noexcept { return text_; }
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
// StreamTransport, StreamEnded and IdleTimeout.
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
// Applies one decoded chunk: its "usage" and the delta of its first choice.
DeltaFragments collect_stream_json(StreamAccumulator& accumulator, const Json& chunk);
void apply_tool_call_delta(StreamAccumulator& accumulator, const Json& element, int32_t position);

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

// Wall-clock milliseconds since the Unix epoch.
int64_t now_ms();

}  // namespace deepseek::client
