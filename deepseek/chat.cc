/*
 * Builds the JSON bodies of chat requests in two ways: as a Json tree through the to_json methods,
 * and as text written straight into strings. The text way takes messages and tools encoded
 * beforehand and sets the remaining fields around them, so a conversation can grow by appending.
 * Both refuse images and files that a role may not carry, or whose reference is blank. The tree
 * way checks just before encoding, while the text way records the first error as messages are
 * added and throws it when a request is written. A change to the shape of a message, part or tool
 * must be made in both ways to keep them equal.
 */
#include "deepseek/chat.h"

#include "halyard_protocol/json_decode.h"
#include "x/text.h"

namespace deepseek {
namespace {

using halyard_protocol::json_path_key;
using halyard_protocol::JsonDecodeError;

// The two kinds for content that is not allowed dereference role, so whoever raises them must pass
// one. The two kinds for blank values do not read it.
std::string error_text(ChatMessageError::Kind kind, const std::optional<Role>& role) {
  switch (kind) {
    case ChatMessageError::Kind::EmptyImageUrl:
      return "image content part requires a nonblank URL";
    case ChatMessageError::Kind::ImageContentNotAllowed:
      return "image content requires a user or tool message, got " + std::string(role->to_string());
    case ChatMessageError::Kind::EmptyFileId:
      return "file content part requires a nonblank file_id";
    case ChatMessageError::Kind::FileContentNotAllowed:
      return "file content requires a user or tool message, got " + std::string(role->to_string());
  }
  return {};
}

// Works for any T whose to_json() gives a Json. The order of items is kept, and an empty span
// gives an empty array.
template <class T>
Json array_of(std::span<const T> items) {
  x::json::Array array;
  array.reserve(items.size());
  for (const T& item : items)
    array.push_back(item.to_json());
  return Json(std::move(array));
}

// "model" and "messages" come first; the keys shared by both encodings are added here.
void add_common_tail(Json& body, std::span<const ToolDefinition> tools, bool stream,
                     std::optional<ResponseFormat> response_format) {
  // Just the presence of a format is tested here; its value is not read.
  if (response_format) body["response_format"] = Json::object({{"type", "json_object"}});
  if (stream) body["stream_options"] = Json::object({{"include_usage", true}});
  // With no tools the key is left out instead of being sent as an empty array.
  if (!tools.empty()) body["tools"] = array_of(tools);
}

// The whole list is checked before the first message is encoded, so a bad message throws
// ChatMessageError before the array is begun.
Json messages_json(std::span<const ChatMessage> messages) {
  for (const ChatMessage& message : messages)
    message.validate_content();
  return array_of(messages);
}

}  // namespace

std::string_view Role::to_string() const noexcept {
  // The kind is used as an index, so the names must stand in the order of the enumerators. The
  // same holds for the other name tables here.
  static constexpr std::string_view kNames[] = {"system", "user", "assistant", "tool"};
  return kNames[int(kind)];
}

std::string Role::debug() const {
  static constexpr std::string_view kNames[] = {"System", "User", "Assistant", "Tool"};
  std::string out(kNames[int(kind)]);
  if (kind == Kind::Tool) {
    out += '(';
    out += x::text::quoted(tool_call_id);
    out += ')';
  }
  return out;
}

// One value field holds the text, the file id or the URL, depending on kind. The URL sits one
// object deeper than the others.
Json ContentPart::to_json() const {
  switch (kind) {
    case Kind::Text:
      return Json::object({{"type", "text"}, {"text", value}});
    case Kind::File:
      return Json::object({{"type", "file"}, {"file_id", value}});
    case Kind::ImageUrl:
      return Json::object({{"type", "image_url"}, {"image_url", Json::object({{"url", value}})}});
  }
  return {};
}

// Text parts are joined without a separator, so "ab" and "cd" give "abcd". Images and files are
// skipped.
std::string Content::text() const {
  std::string out;
  for (const ContentPart& part : parts) {
    if (part.kind == ContentPart::Kind::Text) out += part.value;
  }
  return out;
}

// Content without parts counts as text only.
bool Content::is_text_only() const noexcept {
  for (const ContentPart& part : parts) {
    if (part.kind != ContentPart::Kind::Text) return false;
  }
  return true;
}

// The arguments go out as a JSON string holding text, not as a nested object. from_json expects
// the same form.
Json ToolCall::to_json() const {
  return Json::object({{"id", id},
                       {"type", "function"},
                       {"function", Json::object({{"name", name}, {"arguments", arguments}})}});
}

// Checks run from the outside in, and each error carries the path of the element at fault, such as
// the name inside function. A key that is absent and one of the wrong type give the same error.
// The "type" key is not examined.
ToolCall ToolCall::from_json(const Json& value, const std::string& path) {
  if (!value.is_object()) throw JsonDecodeError(path, "ToolCall::from_json: expected object");
  const Json* id = value.find("id");
  if (!id || !id->is_string()) {
    throw JsonDecodeError(json_path_key(path, "id"), "ToolCall::from_json: expected id");
  }
  const Json* function = value.find("function");
  std::string function_path = json_path_key(path, "function");
  if (!function || !function->is_object()) {
    throw JsonDecodeError(function_path, "ToolCall::from_json: expected function object");
  }
  const Json* name = function->find("name");
  if (!name || !name->is_string()) {
    throw JsonDecodeError(json_path_key(function_path, "name"),
                          "ToolCall::from_json: expected function.name");
  }
  const Json* arguments = function->find("arguments");
  if (!arguments || !arguments->is_string()) {
    throw JsonDecodeError(json_path_key(function_path, "arguments"),
                          "ToolCall::from_json: expected function.arguments");
  }
  return ToolCall{id->as_string(), name->as_string(), arguments->as_string()};
}

Json ToolDefinition::to_json() const {
  Json function =
      Json::object({{"name", name}, {"description", description}, {"parameters", parameters}});
  // strict is written just when set; otherwise the key is absent, not false.
  if (strict) function["strict"] = true;
  return Json::object({{"type", "function"}, {"function", std::move(function)}});
}

// The base class is initialized first, so error_text reads role before it is moved into role_.
ChatMessageError::ChatMessageError(Kind kind, std::optional<Role> role)
    : std::runtime_error(error_text(kind, role)), kind_(kind), role_(std::move(role)) {}

// Gives the kind's name, followed by the role in parentheses if there is one, such as
// ImageContentNotAllowed(System).
std::string ChatMessageError::debug() const {
  static constexpr std::string_view kNames[] = {"EmptyImageUrl", "ImageContentNotAllowed",
                                                "EmptyFileId", "FileContentNotAllowed"};
  std::string out(kNames[int(kind_)]);
  if (role_) {
    out += '(';
    out += role_->debug();
    out += ')';
  }
  return out;
}

// Throws at the first offending part. The role is tested before the value, so a blank file id in a
// system message is reported as FileContentNotAllowed, not EmptyFileId. Text parts are not
// checked.
void ChatMessage::validate_content() const {
  bool may_carry_media = role.kind == Role::Kind::User || role.kind == Role::Kind::Tool;
  for (const ContentPart& part : content.parts) {
    if (part.kind == ContentPart::Kind::File) {
      if (!may_carry_media)
        throw ChatMessageError(ChatMessageError::Kind::FileContentNotAllowed, role);
      if (x::text::is_blank(part.value))
        throw ChatMessageError(ChatMessageError::Kind::EmptyFileId, {});
    } else if (part.kind == ContentPart::Kind::ImageUrl) {
      if (!may_carry_media) {
        throw ChatMessageError(ChatMessageError::Kind::ImageContentNotAllowed, role);
      }
      if (x::text::is_blank(part.value))
        throw ChatMessageError(ChatMessageError::Kind::EmptyImageUrl, {});
    }
  }
}

// A single text part becomes a plain string for every role. Otherwise user and tool messages send
// an array of parts, which is empty if there are none, and the other roles send their text joined
// into one string.
Json ChatMessage::to_json() const {
  Json out = Json::object({{"role", role.to_string()}});
  const auto& parts = content.parts;
  if (parts.size() == 1 && parts[0].kind == ContentPart::Kind::Text) {
    out["content"] = parts[0].value;
  } else if (role.kind == Role::Kind::User || role.kind == Role::Kind::Tool) {
    out["content"] = array_of(std::span<const ContentPart>(parts));
  } else {
    // text() drops images and files, so this branch relies on validate_content having refused them
    // for these roles. messages_json makes that check before it calls to_json.
    std::string text = content.text();
    // An assistant turn that only calls tools sends null content.
    if (text.empty() && role.kind == Role::Kind::Assistant && !tool_calls.empty()) {
      out["content"] = nullptr;
    } else {
      out["content"] = std::move(text);
    }
  }
  if (role.kind == Role::Kind::Tool) out["tool_call_id"] = role.tool_call_id;
  if (!tool_calls.empty()) out["tool_calls"] = array_of(std::span<const ToolCall>(tool_calls));
  // Reasoning is sent whenever it is present, even if empty, but for no role other than the
  // assistant.
  if (role.kind == Role::Kind::Assistant && reasoning_content) {
    out["reasoning_content"] = *reasoning_content;
  }
  return out;
}

Json encode_chat_request(std::span<const ToolDefinition> tools,
                         std::optional<ThinkingMode> thinking, bool stream,
                         std::optional<ResponseFormat> response_format, const Model& model,
                         std::span<const ChatMessage> messages) {
  Json body = Json::object({{"model", model.to_string()}});
  body["messages"] = messages_json(messages);
  body["stream"] = stream;
  add_common_tail(body, tools, stream, response_format);
  // These fields are assigned last, so one whose key is already in the body would replace the
  // earlier value.
  for (auto& [key, value] : thinking_json_fields(model, thinking))
    body[key] = std::move(value);
  return body;
}

Json openrouter_encode_chat_request(DsVariant variant, ThinkingMode thinking,
                                    std::span<const ToolDefinition> tools, bool stream,
                                    std::optional<ResponseFormat> response_format,
                                    std::span<const ChatMessage> messages) {
  // Indexed by ThinkingMode, so the words must follow the order of its enumerators. Here the mode
  // is sent as a reasoning object, not through thinking_json_fields.
  static constexpr std::string_view kEffort[] = {"none", "high", "max"};
  Json body = Json::object({{"model", variant == DsVariant::Flash ? "deepseek/deepseek-v4.1-flash"
                                                                  : "deepseek/deepseek-v4-pro"}});
  body["messages"] = messages_json(messages);
  body["stream"] = stream;
  body["reasoning"] = Json::object({{"effort", kEffort[int(thinking)]}});
  add_common_tail(body, tools, stream, response_format);
  return body;
}

namespace {

// Text counterpart of ContentPart::to_json. The fixed parts are literals, and just the value goes
// through write_string, which supplies its quotes and escapes.
void write_part(const ContentPart& part, std::string& out) {
  switch (part.kind) {
    case ContentPart::Kind::Text:
      out += R"({"type":"text","text":)";
      x::json::write_string(part.value, out);
      out += '}';
      return;
    case ContentPart::Kind::File:
      out += R"({"type":"file","file_id":)";
      x::json::write_string(part.value, out);
      out += '}';
      return;
    case ContentPart::Kind::ImageUrl:
      out += R"({"type":"image_url","image_url":{"url":)";
      x::json::write_string(part.value, out);
      out += "}}";
      return;
  }
}

void write_tool_call(const ToolCall& call, std::string& out) {
  out += R"({"id":)";
  x::json::write_string(call.id, out);
  out += R"(,"type":"function","function":{"name":)";
  x::json::write_string(call.name, out);
  out += R"(,"arguments":)";
  // The arguments are escaped as a string, so {"a":1} is written as "{\"a\":1}".
  x::json::write_string(call.arguments, out);
  out += "}}";
}

void write_tool(const ToolDefinition& tool, std::string& out) {
  out += R"({"type":"function","function":{"name":)";
  x::json::write_string(tool.name, out);
  out += R"(,"description":)";
  x::json::write_string(tool.description, out);
  out += R"(,"parameters":)";
  // The parameters are a Json value and are written as nested JSON, unlike the arguments of a
  // call.
  x::json::write(tool.parameters, out);
  if (tool.strict) out += R"(,"strict":true)";
  out += "}}";
}

// Whatever else belongs in middle must be added before the tools. The piece then ends with the
// "tools" key and its colon, and the array in text.tools has to follow directly.
void write_common_tail(const EncodedTools& tools, bool stream,
                       std::optional<ResponseFormat> response_format, ChatRequestText& text) {
  if (response_format) text.middle += R"(,"response_format":{"type":"json_object"})";
  if (stream) text.middle += R"(,"stream_options":{"include_usage":true})";
  if (!tools.empty()) {
    text.middle += R"(,"tools":)";
    text.tools = tools.json();
  }
}

// The leading comma relies on earlier members in the body, which the model and messages provide.
void write_max_tokens(std::optional<int32_t> max_tokens, std::string& out) {
  if (!max_tokens) return;
  out += R"(,"max_tokens":)";
  out += std::to_string(*max_tokens);
}

}  // namespace

// Writes the same shape as ChatMessage::to_json and makes the same choice of content. It does not
// validate, and push_back also calls it for messages that failed the check.
void write_message(const ChatMessage& message, std::string& out) {
  const Role& role = message.role;
  out += R"({"role":")";
  // The role names are fixed plain words, so they are written between quotes without escaping.
  out += role.to_string();
  out += R"(","content":)";
  const auto& parts = message.content.parts;
  if (parts.size() == 1 && parts[0].kind == ContentPart::Kind::Text) {
    x::json::write_string(parts[0].value, out);
  } else if (role.kind == Role::Kind::User || role.kind == Role::Kind::Tool) {
    out += '[';
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) out += ',';
      write_part(parts[i], out);
    }
    out += ']';
  } else {
    std::string text = message.content.text();
    // As in to_json, an assistant message with calls but no text gets null; without calls it gets
    // an empty string.
    if (text.empty() && role.kind == Role::Kind::Assistant && !message.tool_calls.empty()) {
      out += "null";
    } else {
      x::json::write_string(text, out);
    }
  }
  if (role.kind == Role::Kind::Tool) {
    out += R"(,"tool_call_id":)";
    x::json::write_string(role.tool_call_id, out);
  }
  if (!message.tool_calls.empty()) {
    out += R"(,"tool_calls":[)";
    for (std::size_t i = 0; i < message.tool_calls.size(); ++i) {
      if (i) out += ',';
      write_tool_call(message.tool_calls[i], out);
    }
    out += ']';
  }
  if (role.kind == Role::Kind::Assistant && message.reasoning_content) {
    out += R"(,"reasoning_content":)";
    x::json::write_string(*message.reasoning_content, out);
  }
  out += '}';
}

EncodedTools::EncodedTools(std::span<const ToolDefinition> tools) {
  // An empty list returns before any bracket is written, so no "[]" is stored.
  if (tools.empty()) return;
  json_ += '[';
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i) json_ += ',';
    write_tool(tools[i], json_);
  }
  json_ += ']';
}

// Going through push_back keeps the error, the text-only flag and the commas the same as for
// messages added later.
EncodedMessages::EncodedMessages(std::span<const ChatMessage> messages) {
  for (const ChatMessage& message : messages)
    push_back(message);
}

// Appends one message to the stored text without encoding the earlier ones again. An invalid
// message does not throw here: its error is kept for validate(), and it is still written and
// counted.
void EncodedMessages::push_back(const ChatMessage& message) {
  // After the first error later messages are not checked, so the error reported is that of the
  // earliest bad message.
  if (!first_error_) {
    try {
      message.validate_content();
    } catch (const ChatMessageError& error) {
      first_error_ = error;
    }
  }
  // Once a message with an image or file has been added the flag stays false, and later contents
  // are not scanned.
  if (text_only_) text_only_ = message.content.is_text_only();
  // json_ holds the elements separated by commas but without brackets, which the request writers
  // supply. That is what lets another message be appended at the end.
  if (count_) json_ += ',';
  write_message(message, json_);
  ++count_;
}

// Throws a copy and keeps the stored error, so each further call throws again.
void EncodedMessages::validate() const {
  if (first_error_) throw *first_error_;
}

std::size_t ChatRequestText::size() const noexcept {
  std::size_t total = 0;
  for (std::string_view piece : pieces())
    total += piece.size();
  return total;
}

std::string ChatRequestText::joined() const {
  std::string out;
  // Reserving the summed size up front spares the string from growing piece by piece.
  out.reserve(size());
  for (std::string_view piece : pieces())
    out += piece;
  return out;
}

// Leaves the body in pieces that form one JSON object when joined in order. With model "m", no
// messages, tools or thinking fields, no streaming and a limit of 100, the result is
// {"model":"m","messages":[],"stream":false,"max_tokens":100}.
ChatRequestText write_chat_request(const EncodedTools& tools, std::optional<ThinkingMode> thinking,
                                   bool stream, std::optional<ResponseFormat> response_format,
                                   const Model& model, const EncodedMessages& messages,
                                   std::optional<int32_t> max_tokens) {
  // Raises the error kept by push_back before any text is put together.
  messages.validate();
  ChatRequestText text;
  text.opening = R"({"model":)";
  x::json::write_string(model.to_string(), text.opening);
  text.opening += R"(,"messages":[)";
  text.messages = messages.json();
  // This bracket closes the array that opening began, with the message elements standing between
  // the two.
  text.middle = stream ? R"(],"stream":true)" : R"(],"stream":false)";
  write_common_tail(tools, stream, response_format, text);
  // These go into closing because middle may end with a key still waiting for its tools array.
  // Their keys must differ from those written before, since written text cannot be replaced as in
  // the tree.
  for (auto& [key, value] : thinking_json_fields(model, thinking)) {
    text.closing += ',';
    x::json::write_string(key, text.closing);
    text.closing += ':';
    x::json::write(value, text.closing);
  }
  write_max_tokens(max_tokens, text.closing);
  text.closing += '}';
  return text;
}

ChatRequestText openrouter_write_chat_request(DsVariant variant, ThinkingMode thinking,
                                              const EncodedTools& tools, bool stream,
                                              std::optional<ResponseFormat> response_format,
                                              const EncodedMessages& messages,
                                              std::optional<int32_t> max_tokens) {
  static constexpr std::string_view kEffort[] = {"none", "high", "max"};
  messages.validate();
  ChatRequestText text;
  // Both model names are fixed text without characters to escape, so they stand in the literals
  // directly.
  text.opening = variant == DsVariant::Flash ? R"({"model":"deepseek/deepseek-v4.1-flash")"
                                             : R"({"model":"deepseek/deepseek-v4-pro")";
  text.opening += R"(,"messages":[)";
  text.messages = messages.json();
  text.middle = stream ? R"(],"stream":true)" : R"(],"stream":false)";
  // The reasoning object has to come before write_common_tail, which may leave middle ending at
  // the "tools" key.
  text.middle += R"(,"reasoning":{"effort":")";
  text.middle += kEffort[int(thinking)];
  text.middle += R"("})";
  write_common_tail(tools, stream, response_format, text);
  // There are no thinking fields on this route, so closing holds the token limit, if given, and
  // the final brace.
  write_max_tokens(max_tokens, text.closing);
  text.closing += '}';
  return text;
}

}  // namespace deepseek
