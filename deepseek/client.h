// The chat-completions client: connection settings, the request body for an endpoint and the
// chat call. The attempt's parts live in internal/: its errors and their texts
// (client_errors.h), the progress a failure text reports (progress.h), the retry policy
// (retry.h), the event stream's framing (sse.h), the reply's assembly from its chunks
// (stream_reply.h) and the reader of the common chunk shape (fast_chunk.h).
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
// An image or file part on a route that cannot take one.
class ImageRequestError : public std::runtime_error {
 public:
  ImageRequestError() : std::runtime_error("images require a DeepSeek image-capable endpoint") {}
  std::string_view debug() const noexcept { return "UnsupportedProvider"; }
};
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
// The caller's callbacks of a streamed reply.
struct StreamHandler {
  // Non-empty fragments of the content and of the reasoning, in arrival order.
  std::function<async::Async<void>(std::string)> on_content;
  std::function<async::Async<void>(std::string)> on_reasoning;
  // Optional: the number of the attempt about to start, the client's retry_attempts and the
  // reason text, before each retry. Its presence lets a stream broken after data be retried.
  std::function<void(int32_t, int32_t, std::string)> on_retry{};
  // Optional: told once an attempt's request is written, as its reply is awaited.
  std::function<void()> on_sent{};
  // Optional: told once an attempt's reply begins (its headers came, with success), before its
  // body is read.
  std::function<void()> on_answer{};
};
}  // namespace deepseek::client
