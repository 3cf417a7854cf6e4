/*
 * Pins the exact JSON text of single messages and of whole request bodies, and the error texts of
 * content validation and tool-call decoding. The encoders return JSON trees; the tests turn them
 * into compact text with to_string and compare whole strings, so a moved key, an added key or a
 * changed space fails. Tables hold the cases that differ only in input and expected text, while
 * the request bodies are compared one by one because each takes its own set of arguments.
 */
#include "deepseek/chat.h"

#include <gtest/gtest.h>

#include "halyard_protocol/json_decode.h"

namespace deepseek {
namespace {

using x::json::to_string;
using P = ContentPart;

// The shape of "content" depends on the role as well as the parts: two texts "a" and "b" stay an
// array for a user but are joined to "ab" for system. A user message without parts gives [], while
// an empty assistant message gives "" or, when it carries tool calls, null. Reasoning is written
// for the assistant even when it is an empty string, and dropped for the user.
TEST(ChatMessage, JsonForms) {
  // The arguments are themselves JSON text and are sent as a string, not as a nested object, so
  // the expected form below has their quotes escaped.
  ToolCall call{"c1", "read", R"({"path":"a"})"};
  struct Case {
    const char* name;
    ChatMessage message;
    std::string json;
  } cases[] = {
      {"user text", {Role::user(), Content::of_text("hi")}, R"({"role":"user","content":"hi"})"},
      {"user two texts",
       {Role::user(), {{P::text("a"), P::text("b")}}},
       R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})"},
      {"system two texts",
       {Role::system(), {{P::text("a"), P::text("b")}}},
       R"({"role":"system","content":"ab"})"},
      {"user media",
       {Role::user(), {{P::image_url("data:x"), P::file("f1")}}},
       R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:x"}},)"
       R"({"type":"file","file_id":"f1"}]})"},
      {"user empty", {Role::user(), {}}, R"({"role":"user","content":[]})"},
      {"assistant only calls",
       {Role::assistant(), {}, {call}},
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]})"},
      {"assistant empty", {Role::assistant(), {}}, R"({"role":"assistant","content":""})"},
      {"assistant empty reasoning",
       {Role::assistant(), Content::of_text("x"), {}, ""},
       R"({"role":"assistant","content":"x","reasoning_content":""})"},
      {"user reasoning dropped",
       {Role::user(), Content::of_text("x"), {}, "r"},
       R"({"role":"user","content":"x"})"},
      {"tool",
       {Role::tool("c1"), Content::of_text("ok")},
       R"({"role":"tool","content":"ok","tool_call_id":"c1"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(to_string(c.message.to_json()), c.json) << c.name;
}

// The role is checked before the value: an assistant message with a blank image URL reports the
// role, not the blank URL. An empty text part is accepted, so the third case gets past it and
// fails on the image after it. Spaces and tabs alone count as blank.
TEST(ChatMessage, Validation) {
  struct Case {
    ChatMessage message;
    std::string error;
  } cases[] = {
      {{Role::system(), {{P::image_url("u")}}},
       "image content requires a user or tool message, got system"},
      {{Role::assistant(), {{P::file("f")}}},
       "file content requires a user or tool message, got assistant"},
      {{Role::user(), {{P::text(""), P::image_url(" \t")}}},
       "image content part requires a nonblank URL"},
      {{Role::tool("c"), {{P::file("\t")}}}, "file content part requires a nonblank file_id"},
      {{Role::assistant(), {{P::image_url(" ")}}},
       "image content requires a user or tool message, got assistant"},
  };
  // Reaching ADD_FAILURE means validation let the message through; it records the failure without
  // ending the loop, so the remaining cases still run.
  for (const Case& c : cases) {
    try {
      c.message.validate_content();
      ADD_FAILURE() << c.error;
    } catch (const ChatMessageError& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }
  // A tool message may carry an image, so the first call has to return normally; if it threw, the
  // debug text would name Tool instead of System.
  try {
    ChatMessage{Role::tool("c"), {{P::image_url("u")}}}.validate_content();
    ChatMessage{Role::system(), {{P::image_url("u")}}}.validate_content();
  } catch (const ChatMessageError& error) {
    EXPECT_EQ(error.debug(), "ImageContentNotAllowed(System)");
  }
}

TEST(ChatRequest, PlainAndOpenRouterBodies) {
  std::vector<ChatMessage> messages{{Role::user(), Content::of_text("hi")}};
  // One strict and one non-strict tool: "strict" is written only when true, so the expected form
  // of "plan" ends after its parameters.
  std::vector<ToolDefinition> tools{{"read", "Reads", Json::object({{"type", "object"}}), true},
                                    {"plan", "Plans", Json::object(), false}};
  Model flash = Model::parse("deepseek-flash");
  EXPECT_EQ(
      to_string(encode_chat_request({}, ThinkingMode::No, false, std::nullopt, flash, messages)),
      R"({"model":"deepseek-flash","messages":[{"role":"user","content":"hi"}],)"
      R"("stream":false,"thinking":{"type":"disabled"}})");
  // With everything switched on, this fixes the plain key order: response_format, stream_options
  // and tools come before the thinking keys. The GLM model also gets "clear_thinking":false and a
  // separate "reasoning_effort".
  EXPECT_EQ(
      to_string(encode_chat_request(tools, ThinkingMode::High, true, ResponseFormat::JsonObject,
                                    Model::parse("glm-5.3"), messages)),
      R"({"model":"glm-5.3","messages":[{"role":"user","content":"hi"}],"stream":true,)"
      R"("response_format":{"type":"json_object"},"stream_options":{"include_usage":true},)"
      R"("tools":[{"type":"function","function":{"name":"read","description":"Reads",)"
      R"("parameters":{"type":"object"},"strict":true}},{"type":"function","function":)"
      R"({"name":"plan","description":"Plans","parameters":{}}}],)"
      R"("thinking":{"type":"enabled","clear_thinking":false},"reasoning_effort":"high"})");
  // No thinking mode at all leaves the "thinking" key out, unlike ThinkingMode::No above, which
  // writes "disabled".
  EXPECT_EQ(to_string(encode_chat_request({}, std::nullopt, true, std::nullopt,
                                          Model::parse("kimi-k2.7-code"), messages)),
            R"({"model":"kimi-k2.7-code","messages":[{"role":"user","content":"hi"}],)"
            R"("stream":true,"stream_options":{"include_usage":true}})");
  // OpenRouter takes its own model name, derived from the variant, and a single "reasoning"
  // object, where ThinkingMode::No becomes effort "none".
  EXPECT_EQ(
      to_string(openrouter_encode_chat_request(DsVariant::Flash, ThinkingMode::No, {}, false,
                                               std::nullopt, messages)),
      R"({"model":"deepseek/deepseek-v4.1-flash","messages":[{"role":"user","content":"hi"}],)"
      R"("stream":false,"reasoning":{"effort":"none"}})");
  // Here "reasoning" comes before "response_format", whereas the plain body puts its thinking keys
  // last.
  EXPECT_EQ(
      to_string(openrouter_encode_chat_request(DsVariant::V4Pro, ThinkingMode::Max, {}, true,
                                               ResponseFormat::JsonObject, messages)),
      R"({"model":"deepseek/deepseek-v4-pro","messages":[{"role":"user","content":"hi"}],)"
      R"("stream":true,"reasoning":{"effort":"max"},"response_format":{"type":"json_object"},)"
      R"("stream_options":{"include_usage":true}})");
  // Appended last because every later encoding of this list would throw. The valid user message
  // stays in front, so the test also shows that validation goes beyond the first message.
  messages.push_back({Role::system(), {{P::image_url("u")}}});
  EXPECT_THROW(encode_chat_request({}, std::nullopt, false, std::nullopt, flash, messages),
               ChatMessageError);
}

// Each case gets one step further than the one before: object, id, function, name, arguments. The
// error path is the given prefix "/c" plus the place of the failing field, and an id of the wrong
// type is rejected with the field's own path.
TEST(ToolCall, FromJson) {
  struct Case {
    const char* json;
    std::string error;
  } cases[] = {
      {"[]", "JsonDecodeError((/c, ToolCall::from_json: expected object))"},
      {R"({"id":1})", "JsonDecodeError((/c/id, ToolCall::from_json: expected id))"},
      {R"({"id":"a","function":"f"})",
       "JsonDecodeError((/c/function, ToolCall::from_json: expected function object))"},
      {R"({"id":"a","function":{"arguments":"{}"}})",
       "JsonDecodeError((/c/function/name, ToolCall::from_json: expected function.name))"},
      {R"({"id":"a","function":{"name":"n"}})",
       "JsonDecodeError((/c/function/arguments, ToolCall::from_json: expected "
       "function.arguments))"},
  };
  for (const Case& c : cases) {
    try {
      ToolCall::from_json(x::json::parse(c.json), "/c");
      ADD_FAILURE() << c.json;
    } catch (const halyard_protocol::JsonDecodeError& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }
  // Empty strings are valid values, and the "type" field is not compared with "function": "x" is
  // accepted.
  EXPECT_EQ(
      ToolCall::from_json(
          x::json::parse(R"({"id":"","type":"x","function":{"name":"","arguments":""}})"), ""),
      (ToolCall{"", "", ""}));
}

}  // namespace
}  // namespace deepseek
