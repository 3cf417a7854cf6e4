/*
 * Runs small JSON replies through ChatResponse::from_json and compares the whole result or the
 * whole error text. One table holds replies that must decode, the other replies that must fail,
 * and reply() wraps a message in the surrounding object for both. Decoding starts from an empty
 * path, so the error paths begin at the top of the reply.
 */
#include "deepseek/response.h"

#include <gtest/gtest.h>

#include "halyard_protocol/json_decode.h"

namespace deepseek {
namespace {

std::string decode_error(const std::string& json) {
  try {
    ChatResponse::from_json(x::json::parse(json), "");
    // This marker matches no expected error, so a reply that wrongly decodes fails the comparison
    // visibly.
    return "<decoded>";
  } catch (const halyard_protocol::JsonDecodeError& error) {
    return error.what();
  }
}

// The tail lands after the choices array inside the top object, so it must bring its own leading
// comma, as in ,"usage":{}.
std::string reply(const std::string& message, const std::string& tail = "") {
  return R"({"choices":[{"message":)" + message + "}]" + tail + "}";
}

TEST(ChatResponse, Decodes) {
  // Expected values are in field order: content, reasoning, tool calls, usage. In the last case
  // 12.9 and -3.5 lose their fractions, 1e12 and -1e12 stop at the int32 limits, and the absent
  // cache hit count stays 0. The lower limit is written as -2147483647 - 1 because 2147483648 does
  // not fit in an int.
  struct Case {
    std::string json;
    ChatResponse expected;
  } cases[] = {
      {reply(R"({"content":"hi"})"), {"hi", "", {}, Usage::empty()}},
      {reply(R"({"tool_calls":[{"id":"c","function":{"name":"n","arguments":"{}"}}]})"),
       {"", "", {{"c", "n", "{}"}}, {}}},
      {reply(R"({"content":null,"tool_calls":null})"), {"", "", {}, {}}},
      {reply(R"({"content":"x","reasoning":"r"})"), {"x", "r", {}, {}}},
      {reply(R"({"content":"x","reasoning_content":null,"reasoning":"r"})"), {"x", "", {}, {}}},
      {R"({"choices":[{"message":{"content":"a"}},5]})", {"a", "", {}, {}}},
      {reply(R"({"content":""})", R"(,"usage":{})"), {"", "", {}, {}}},
      {reply(R"({"content":""})",
             R"(,"usage":{"prompt_tokens":12.9,"completion_tokens":-3.5,"total_tokens":1e12,)"
             R"("prompt_cache_miss_tokens":-1e12,"extra":"x"})"),
       {"", "", {}, {12, -3, 2147483647, 0, -2147483647 - 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChatResponse::from_json(x::json::parse(c.json), ""), c.expected) << c.json;
  }
}

TEST(ChatResponse, DecodeErrors) {
  const std::string m = "/choices/0/message";
  // The full what() text is compared, so changing a message or a path breaks these cases. In the
  // tool call case the first entry is valid, which shows that the index in /tool_calls/1/id is
  // that of the failing entry. Usage failures name /usage even when a single counter is wrong.
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {"[]", "JsonDecodeError((, ChatResponse::from_json: expected response object))"},
      {"{}", "JsonDecodeError((/choices, ChatResponse::from_json: expected choices array))"},
      {R"({"choices":[]})", "JsonDecodeError((/choices, ChatResponse::from_json: empty choices))"},
      {R"({"choices":[1]})",
       "JsonDecodeError((/choices/0, ChatResponse::from_json: expected choice object))"},
      {R"({"choices":[{}]})",
       "JsonDecodeError((" + m + ", ChatResponse::from_json: expected message object))"},
      {reply("{}"),
       "JsonDecodeError((" + m + "/content, ChatResponse::from_json: expected message content))"},
      {reply(R"({"tool_calls":[]})"),
       "JsonDecodeError((" + m + "/content, ChatResponse::from_json: expected message content))"},
      {reply(R"({"content":3})"),
       "JsonDecodeError((" + m + "/content, ChatResponse::from_json: expected message content))"},
      {reply(R"({"content":"","tool_calls":{}})"),
       "JsonDecodeError((" + m +
           "/tool_calls, ChatResponse::from_json: expected tool_calls array))"},
      {reply(
           R"({"content":"","tool_calls":[{"id":"a","function":{"name":"n","arguments":"{}"}},{"id":2}]})"),
       "JsonDecodeError((" + m + "/tool_calls/1/id, ToolCall::from_json: expected id))"},
      {reply(R"({"content":"","reasoning_content":1})"),
       "JsonDecodeError((" + m +
           "/reasoning_content, ChatResponse::from_json: expected reasoning_content string))"},
      {reply(R"({"content":"","reasoning":false})"),
       "JsonDecodeError((" + m +
           "/reasoning, ChatResponse::from_json: expected reasoning string))"},
      {reply(R"({"content":""})", R"(,"usage":null)"),
       "JsonDecodeError((/usage, Usage::from_json: expected object with numeric fields))"},
      {reply(R"({"content":""})", R"(,"usage":{"total_tokens":"3"})"),
       "JsonDecodeError((/usage, Usage::from_json: expected object with numeric fields))"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decode_error(c.json), c.error) << c.json;
}

}  // namespace
}  // namespace deepseek
