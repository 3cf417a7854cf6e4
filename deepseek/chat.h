// The conversation as chat-completions services see it, and the two request encodings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "deepseek/model.h"
#include "x/json.h"

namespace deepseek {

struct Role {
  enum class Kind { System, User, Assistant, Tool };
  Kind kind = Kind::User;
  std::string tool_call_id;  // Tool only: the call this message answers

  static Role system() { return Role{Kind::System, {}}; }
  static Role user() { return Role{Kind::User, {}}; }
  static Role assistant() { return Role{Kind::Assistant, {}}; }
  static Role tool(std::string tool_call_id) { return Role{Kind::Tool, std::move(tool_call_id)}; }

  // "system", "user", "assistant", "tool".
  std::string_view to_string() const noexcept;
  // "System", "User", "Assistant", "Tool(<quoted id>)".
  std::string debug() const;
  bool operator==(const Role&) const = default;
};

struct ContentPart {
  enum class Kind { Text, File, ImageUrl };
  Kind kind = Kind::Text;
  std::string value;  // the text, the file id or the image URL

  static ContentPart text(std::string text) { return ContentPart{Kind::Text, std::move(text)}; }
  static ContentPart file(std::string id) { return ContentPart{Kind::File, std::move(id)}; }
  static ContentPart image_url(std::string url) {
    return ContentPart{Kind::ImageUrl, std::move(url)};
  }

  Json to_json() const;
  bool operator==(const ContentPart&) const = default;
};

struct Content {
  std::vector<ContentPart> parts;

  static Content of_text(std::string text) { return Content{{ContentPart::text(std::move(text))}}; }
  std::span<const ContentPart> iter() const noexcept { return parts; }
  std::string text() const;
  bool is_text_only() const noexcept;
  bool operator==(const Content&) const = default;
};

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, kept as received

  Json to_json() const;
  // Raises halyard_protocol::JsonDecodeError.
  static ToolCall from_json(const Json& value, const std::string& path);
  bool operator==(const ToolCall&) const = default;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  Json parameters;
  bool strict = false;

  Json to_json() const;
};

enum class ResponseFormat { JsonObject };

class ChatMessageError : public std::runtime_error {
 public:
  enum class Kind { EmptyImageUrl, ImageContentNotAllowed, EmptyFileId, FileContentNotAllowed };
  ChatMessageError(Kind kind, std::optional<Role> role);
  Kind kind() const noexcept { return kind_; }
  // "EmptyImageUrl", "ImageContentNotAllowed(User)".
  std::string debug() const;

 private:
  Kind kind_;
  std::optional<Role> role_;
};

struct ChatMessage {
  Role role;
  Content content;
  std::vector<ToolCall> tool_calls{};
  std::optional<std::string> reasoning_content{};

  // Raises the ChatMessageError of the first part that may not be sent.
  void validate_content() const;
  Json to_json() const;
};

// The plain request body (DeepSeek, Kimi and GLM endpoints); raises ChatMessageError.
Json encode_chat_request(std::span<const ToolDefinition> tools,
                         std::optional<ThinkingMode> thinking, bool stream,
                         std::optional<ResponseFormat> response_format, const Model& model,
                         std::span<const ChatMessage> messages);

// The OpenRouter request body for a DeepSeek model; raises ChatMessageError.
Json openrouter_encode_chat_request(DsVariant variant, ThinkingMode thinking,
                                    std::span<const ToolDefinition> tools, bool stream,
                                    std::optional<ResponseFormat> response_format,
                                    std::span<const ChatMessage> messages);

// Request bodies written straight from the records, without a JSON tree: byte for byte the
// compact text of the encoders above.

// Appends the compact text of message.to_json().
void write_message(const ChatMessage& message, std::string& out);

// A tool list in request form, written once per tool set.
class EncodedTools {
 public:
  EncodedTools() = default;
  explicit EncodedTools(std::span<const ToolDefinition> tools);
  bool empty() const noexcept { return json_.empty(); }
  // The "tools" array; empty when there are no tools.
  std::string_view json() const noexcept { return json_; }

 private:
  std::string json_;
};

// A conversation in request form: each message is written once, when it is added, and a
// request copies the stored text instead of encoding every message (and every image data URL)
// again. Added messages never change, so their text stays right.
class EncodedMessages {
 public:
  EncodedMessages() = default;
  explicit EncodedMessages(std::span<const ChatMessage> messages);

  void push_back(const ChatMessage& message);
  std::size_t size() const noexcept { return count_; }
  // The messages' forms in order, joined with ",", without the brackets.
  std::string_view json() const noexcept { return json_; }
  // True when every part of every message is a Text part.
  bool is_text_only() const noexcept { return text_only_; }
  // Raises the ChatMessageError of the first message that fails validate_content.
  void validate() const;

 private:
  std::string json_;
  std::size_t count_ = 0;
  bool text_only_ = true;
  std::optional<ChatMessageError> first_error_;
};

// A request body as the pieces it is sent in: the kept texts of the messages and of the tool
// list are sent from where they are stored, never copied into one buffer.
struct ChatRequestText {
  std::string opening;        // up to and including "messages":[
  std::string_view messages;  // EncodedMessages::json()
  std::string middle;         // from the end of "messages" up to and including "tools":
  std::string_view tools;     // EncodedTools::json()
  std::string closing;        // the rest of the body

  std::array<std::string_view, 5> pieces() const noexcept {
    return {opening, messages, middle, tools, closing};
  }
  std::size_t size() const noexcept;
  // The whole body in one string.
  std::string joined() const;
};

// The plain body (encode_chat_request) with "max_tokens" last when given; the text refers to
// `tools` and `messages`. Raises ChatMessageError.
ChatRequestText write_chat_request(const EncodedTools& tools, std::optional<ThinkingMode> thinking,
                                   bool stream, std::optional<ResponseFormat> response_format,
                                   const Model& model, const EncodedMessages& messages,
                                   std::optional<int32_t> max_tokens);

// The OpenRouter body (openrouter_encode_chat_request) with "max_tokens" last when given; the
// text refers to `tools` and `messages`. Raises ChatMessageError.
ChatRequestText openrouter_write_chat_request(DsVariant variant, ThinkingMode thinking,
                                              const EncodedTools& tools, bool stream,
                                              std::optional<ResponseFormat> response_format,
                                              const EncodedMessages& messages,
                                              std::optional<int32_t> max_tokens);

}  // namespace deepseek
