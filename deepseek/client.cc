/*
 * Settles a client's connection settings and picks the request body that suits an endpoint. Model
 * and URL together decide first whether parts other than text may be sent, then which of the two
 * encodings is used. The two endpoint functions make the same decisions, one for a JSON tree and
 * one for kept texts, so a routing change has to be made in both.
 */
#include "deepseek/client.h"

namespace deepseek::client {

Model default_model() {
  return Model::DeepSeek(DsVariant::V4Pro);
}

std::string default_api_url_for_model(const Model& model) {
  switch (model.family()) {
    case ModelFamily::DeepSeek:
      return "https://api.deepseek.com/chat/completions";
    case ModelFamily::Kimi:
      return "https://api.moonshot.ai/v1/chat/completions";
    case ModelFamily::Glm:
      return "https://api.z.ai/api/paas/v4/chat/completions";
  }
  // Reached only by a family value that matches no case; the caller then gets an empty URL.
  return {};
}

// The URL is compared as exact text, so another spelling of the OpenRouter address, such as one
// with a trailing slash, counts as a different endpoint.
bool supports_image_route(const Model& model, std::string_view url) {
  return model == Model::DeepSeek(DsVariant::Flash) && url != kOpenRouterChatUrl;
}

// Members are initialized in declaration order, so model is ready when the default URL is derived
// from it; declaring api_url before model would break this. Defaults replace only absent options:
// a given 0 is kept.
Client::Client(std::string api_key, ThinkingMode thinking, ClientOptions options)
    : api_key(std::move(api_key)),
      model(options.model.value_or(default_model())),
      api_url(options.api_url ? std::move(*options.api_url) : default_api_url_for_model(model)),
      thinking(thinking),
      retry_attempts(options.retry_attempts.value_or(5)),
      retry_backoff_ms(options.retry_backoff_ms.value_or(500)),
      idle_timeout_ms(options.idle_timeout_ms.value_or(120'000)) {}

Json encode_chat_request_for_endpoint(std::string_view url, const Model& model,
                                      std::span<const ToolDefinition> tools,
                                      std::optional<ThinkingMode> thinking, bool stream,
                                      std::optional<ResponseFormat> response_format,
                                      std::span<const ChatMessage> messages) {
  // Runs before encoding, so an image in a system message on a text-only route raises
  // ImageRequestError rather than ChatMessageError.
  if (!supports_image_route(model, url)) {
    for (const ChatMessage& message : messages) {
      if (!message.content.is_text_only()) throw ImageRequestError();
    }
  }
  // Kimi and GLM models get the plain form even at the OpenRouter URL. A missing thinking mode
  // becomes No here, so the body asks for effort "none" instead of leaving the key out.
  if (url == kOpenRouterChatUrl && model.family() == ModelFamily::DeepSeek) {
    return openrouter_encode_chat_request(model.ds_variant(), thinking.value_or(ThinkingMode::No),
                                          tools, stream, response_format, messages);
  }
  return encode_chat_request(tools, thinking, stream, response_format, model, messages);
}

ChatRequestText write_chat_request_for_endpoint(std::string_view url, const Model& model,
                                                const EncodedTools& tools,
                                                std::optional<ThinkingMode> thinking, bool stream,
                                                std::optional<ResponseFormat> response_format,
                                                const EncodedMessages& messages,
                                                std::optional<int32_t> max_tokens) {
  // One flag kept for the whole conversation replaces the scan over messages.
  if (!supports_image_route(model, url) && !messages.is_text_only()) throw ImageRequestError();
  if (url == kOpenRouterChatUrl && model.family() == ModelFamily::DeepSeek) {
    return openrouter_write_chat_request(model.ds_variant(), thinking.value_or(ThinkingMode::No),
                                         tools, stream, response_format, messages, max_tokens);
  }
  return write_chat_request(tools, thinking, stream, response_format, model, messages, max_tokens);
}

}  // namespace deepseek::client
