// The request writer against the tree encoders: the same bytes for every transcript, model,
// endpoint and option, and the same error first.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "deepseek/chat.h"
#include "deepseek/client.h"

namespace deepseek {
namespace {

using client::encode_chat_request_for_endpoint;
using client::write_chat_request_for_endpoint;
using P = ContentPart;

// The body the tree encoders give, as the chat call used to send it.
std::string tree_body(std::string_view url, const Model& model,
                      std::span<const ToolDefinition> tools, std::optional<ThinkingMode> thinking,
                      bool stream, std::optional<ResponseFormat> format,
                      std::span<const ChatMessage> messages, std::optional<int32_t> max_tokens) {
  Json body =
      encode_chat_request_for_endpoint(url, model, tools, thinking, stream, format, messages);
  // The tree encoder takes no max_tokens, so the cap is set on the finished tree, while the writer
  // gets it as an argument. When unset, no key is added.
  if (max_tokens) body["max_tokens"] = *max_tokens;
  return x::json::to_string(body);
}

std::string written_body(std::string_view url, const Model& model,
                         std::span<const ToolDefinition> tools,
                         std::optional<ThinkingMode> thinking, bool stream,
                         std::optional<ResponseFormat> format,
                         std::span<const ChatMessage> messages, std::optional<int32_t> max_tokens) {
  // Messages added one by one, as the turn loop adds them.
  EncodedMessages encoded;
  for (const ChatMessage& message : messages)
    encoded.push_back(message);
  EncodedTools tool_forms(tools);
  return write_chat_request_for_endpoint(url, model, tool_forms, thinking, stream, format, encoded,
                                         max_tokens)
      .joined();
}

// The text of the error a call raises, or "" when it raises none.
template <class F>
std::string error_of(F call) {
  try {
    call();
  } catch (const std::exception& error) {
    // Only the text is kept, not the exception type, so two calls count as failing alike when
    // their what() strings match.
    return error.what();
  }
  return "";
}

struct Transcript {
  const char* name;
  std::vector<ChatMessage> messages;
};

std::vector<Transcript> transcripts() {
  ToolCall read{"c1", "read", R"({"path":"a\u00e9"})"};
  ToolCall empty_call{"", "", ""};
  // The space after \x1f ends the escape: d and e are hex digits and would otherwise be read as
  // part of it. JSON requires escapes for the quote, the backslash and bytes below 0x20, but not
  // for 0x7f.
  std::string controls = "tab\tnl\nquote\"back\\ctl\x01\x1f del\x7f";
  std::string unicode = "h\xc3\xa9llo \xe2\x80\xa8 \xf0\x9f\x98\x80 \xe4\xb8\xad";
  // The cases separate inputs that look alike: no content, one empty text and two empty texts;
  // reasoning that is absent, empty or set; reasoning and tool calls on roles other than
  // assistant. The 10,000-byte tool result makes one message far larger than the rest.
  return {
      {"empty", {}},
      {"system and user",
       {{Role::system(), Content::of_text("sys")}, {Role::user(), Content::of_text("hi")}}},
      {"tool round",
       {{Role::system(), Content::of_text("sys")},
        {Role::user(), Content::of_text("go")},
        {Role::assistant(), {}, {read, empty_call}, "thinking " + unicode},
        {Role::tool("c1"), Content::of_text(std::string(10'000, 'r'))},
        {Role::tool(""), Content::of_text("")},
        {Role::assistant(), Content::of_text("done"), {}, ""}}},
      {"empty contents",
       {{Role::user(), {}},
        {Role::assistant(), {}},
        {Role::assistant(), {{P::text(""), P::text("")}}, {read}},
        {Role::tool("c1"), {}},
        {Role::system(), {}}}},
      {"several parts",
       {{Role::system(), {{P::text("a"), P::text("b")}}},
        {Role::user(), {{P::text("a"), P::text(controls)}}},
        {Role::assistant(), {{P::text("x"), P::text(unicode)}}, {}, std::nullopt}}},
      {"images and files",
       {{Role::user(), {{P::text("look"), P::image_url("data:image/png;base64,iVBORw0K")}}},
        {Role::assistant(), {}, {read}},
        {Role::tool("c1"), {{P::image_url("data:image/jpeg;base64,/9j/4AAQ")}}},
        {Role::user(), {{P::file("file-1")}}}}},
      {"unicode and escapes",
       {{Role::user(), Content::of_text(unicode)},
        {Role::assistant(), Content::of_text(controls), {}, controls},
        {Role::user(), Content::of_text("</script>\u2028")}}},
      {"reasoning on other roles",
       {{Role::user(), Content::of_text("u"), {}, "dropped"},
        {Role::tool("t"), Content::of_text("r"), {read}, "dropped"}}},
  };
}

// Only the second tool takes the flag, so the strict list mixes a strict tool with a loose one.
// The 1.5 in its schema brings number formatting into the comparison.
std::vector<ToolDefinition> tool_list(bool strict) {
  return {
      {"read", "Read a file \"quoted\"",
       Json::object({{"type", "object"},
                     {"properties", Json::object({{"path", Json::object({{"type", "string"}})}})},
                     {"required", Json::array({"path"})}}),
       false},
      {"edit", "Edit \xc3\xa9", Json::object({{"type", "object"}, {"n", 1.5}}), strict},
  };
}

TEST(RequestWriter, SameBytesAsTheTreeEncoders) {
  const std::string default_url = "https://api.deepseek.com/chat/completions";
  const std::string router_url(client::kOpenRouterChatUrl);
  struct Route {
    Model model;
    std::string url;
  } routes[] = {
      {Model::DeepSeek(DsVariant::Flash), default_url},
      {Model::DeepSeek(DsVariant::V4Pro), default_url},
      {Model::DeepSeek(DsVariant::Flash), router_url},
      {Model::DeepSeek(DsVariant::V4Pro), router_url},
      {Model::Kimi(KimiVariant::K27Code), router_url},
      {Model::Kimi(KimiVariant::K27CodeHighspeed), "http://127.0.0.1:9/v1"},
      {Model::Glm(GlmVariant::Glm53), "http://127.0.0.1:9/v4"},
      {Model::Glm(GlmVariant::Glm53Flash), "http://127.0.0.1:9/v4"},
  };
  std::optional<ThinkingMode> thinkings[] = {std::nullopt, ThinkingMode::No, ThinkingMode::High,
                                             ThinkingMode::Max};
  std::vector<ToolDefinition> no_tools;
  std::vector<ToolDefinition> tools = tool_list(false);
  std::vector<ToolDefinition> strict_tools = tool_list(true);
  const std::vector<ToolDefinition>* tool_sets[] = {&no_tools, &tools, &strict_tools};
  int compared = 0;
  for (const Transcript& transcript : transcripts()) {
    for (const Route& route : routes) {
      for (std::optional<ThinkingMode> thinking : thinkings) {
        for (const std::vector<ToolDefinition>* tool_set : tool_sets) {
          // Three independent bits give the eight combinations: 1 is stream, 2 the JSON format, 4
          // the token cap. The trace prints the number, so options 5 reads as streaming with
          // max_tokens 1024 and no format.
          for (int options = 0; options < 8; ++options) {
            bool stream = options & 1;
            std::optional<ResponseFormat> format;
            if (options & 2) format = ResponseFormat::JsonObject;
            std::optional<int32_t> max_tokens;
            if (options & 4) max_tokens = 1024;
            SCOPED_TRACE(std::string(transcript.name) + " " + std::string(route.model.to_string()) +
                         " " + route.url + " options " + std::to_string(options));
            std::string expected, actual;
            // A raised error is an outcome to compare, not a failure by itself. Each side is
            // caught separately, so one raising while the other succeeds shows up as a text
            // against "".
            std::string expected_error = error_of([&] {
              expected = tree_body(route.url, route.model, *tool_set, thinking, stream, format,
                                   transcript.messages, max_tokens);
            });
            std::string actual_error = error_of([&] {
              actual = written_body(route.url, route.model, *tool_set, thinking, stream, format,
                                    transcript.messages, max_tokens);
            });
            EXPECT_EQ(actual_error, expected_error);
            // After an error expected was never assigned, so there are no bytes to compare; only
            // successful bodies are counted.
            if (expected_error.empty()) {
              EXPECT_EQ(actual, expected);
              ++compared;
            }
          }
        }
      }
    }
  }
  // The grid is 8 transcripts by 8 routes by 4 thinking modes by 3 tool sets by 8 options, or 6144
  // combinations. The floor keeps the test from passing on matching errors alone: it fails once
  // 2144 or more of them raise.
  EXPECT_GT(compared, 4000);
}

// The literal texts pin what both paths must say; the test above would still pass if both changed
// alike.
TEST(RequestWriter, FirstErrorAsTheTreeEncoders) {
  Model flash = Model::DeepSeek(DsVariant::Flash);
  Model pro = Model::DeepSeek(DsVariant::V4Pro);
  const std::string url = "https://api.deepseek.com/chat/completions";
  // The first failing message decides, and within a message the endpoint check precedes the role
  // check, which precedes the blank check. So the system image on pro reports the endpoint, and
  // the assistant file "\t" reports its role although its id is blank too.
  struct Case {
    const char* name;
    Model model;
    std::vector<ChatMessage> messages;
    std::string error;
  } cases[] = {
      {"image on a text-only route before a bad role",
       pro,
       {{Role::system(), {{P::image_url("data:x")}}}, {Role::user(), {{P::image_url("data:y")}}}},
       "images require a DeepSeek image-capable endpoint"},
      {"first failing message decides",
       flash,
       {{Role::user(), {{P::image_url(" \t")}}}, {Role::assistant(), {{P::file("f")}}}},
       "image content part requires a nonblank URL"},
      {"role before blank",
       flash,
       {{Role::user(), Content::of_text("ok")}, {Role::assistant(), {{P::file("\t")}}}},
       "file content requires a user or tool message, got assistant"},
      {"system image",
       flash,
       {{Role::system(), {{P::image_url("data:x")}}}},
       "image content requires a user or tool message, got system"},
      {"blank file id",
       flash,
       {{Role::tool("c"), {{P::file("\t")}}}},
       "file content part requires a nonblank file_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] {
                tree_body(url, c.model, {}, std::nullopt, true, std::nullopt, c.messages,
                          std::nullopt);
              }),
              c.error);
    // Messages are encoded inside the call, so an error counts whether it comes from encoding or
    // from writing. The constructor takes the whole list here, where written_body appends one
    // message at a time.
    EXPECT_EQ(error_of([&] {
                EncodedMessages encoded(c.messages);
                write_chat_request_for_endpoint(url, c.model, EncodedTools(), std::nullopt, true,
                                                std::nullopt, encoded, std::nullopt);
              }),
              c.error);
  }
}

}  // namespace
}  // namespace deepseek
