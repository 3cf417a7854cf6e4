/*
 * Checks the answers, argument parsing, text helpers and executors of agent_tool, mostly through
 * tables of input and expected result. The parsing cases also send a real Failure through one_line
 * and back through failure_message, so the rendering and its inverse are held together. The
 * executor test needs a running loop because ToolExecutor::run is a coroutine.
 */
#include "agent_tool/agent_tool.h"

#include <gtest/gtest.h>

#include "agent_tool/internal/error.h"
#include "async/coroutine.h"
#include "testing/loop.h"

namespace agent_tool {
namespace {

TEST(Respond, TextOnlyHasDefaults) {
  ToolAction action = respond("done");
  const ToolOutput* output = action.if_output();
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->text, "done");
  EXPECT_FALSE(output->is_error);
  EXPECT_TRUE(output->images.empty());
  EXPECT_FALSE(output->brief.has_value());
  EXPECT_FALSE(output->data.has_value());
}

TEST(WaitJobs, CopiesTheIds) {
  std::vector<std::string> ids{"a", "b"};
  ToolAction action = ToolAction::wait_jobs(ids);
  // Emptied before the action is read, so an action that only referred to the vector would show no
  // ids.
  ids.clear();
  const auto& wait = std::get<ToolControl::WaitJobs>(action.if_control()->value);
  EXPECT_EQ(wait.job_ids, (std::vector<std::string>{"a", "b"}));
}

TEST(AgentToolCallParse, Cases) {
  struct Case {
    const char* arguments;
    bool ok;
  };
  // Any JSON value is accepted, not just an object, so null, an array and a string pass. Blank
  // text holds no value, and "{} x" fails for the text left after a complete one.
  const Case cases[] = {{"", false},  {" ", false},    {"{", false},        {"null", true},
                        {"[]", true}, {"\"x\"", true}, {"{\"a\":1}", true}, {"{} x", false}};
  for (const auto& c : cases) {
    deepseek::ToolCall call{"id", "edit", c.arguments};
    if (c.ok) {
      AgentToolCall parsed(call);
      EXPECT_EQ(parsed.name, "edit");
      EXPECT_EQ(parsed.arguments, x::json::parse(c.arguments)) << c.arguments;
    } else {
      try {
        AgentToolCall parsed(call);
        ADD_FAILURE() << "parsed " << c.arguments;
      } catch (const Failure& error) {
        EXPECT_EQ(error.message(), "edit arguments are not valid JSON");
        // rfind from position 0 can match only at the start, which makes this a prefix check.
        EXPECT_EQ(one_line(error).rfind("Failure(", 0), 0u);
        EXPECT_EQ(internal::error::failure_message(one_line(error)),
                  "edit arguments are not valid JSON");
      }
    }
  }
}

TEST(AgentToolCallParse, TooDeep) {
  // One level past the limit of 1024, with every bracket closed, so depth is the sole reason for
  // refusal; the second text sits exactly on the limit.
  std::string deep(1025, '[');
  deep += std::string(1025, ']');
  EXPECT_THROW(AgentToolCall(deepseek::ToolCall{"id", "t", deep}), Failure);
  std::string ok(1024, '[');
  ok += std::string(1024, ']');
  EXPECT_NO_THROW(AgentToolCall(deepseek::ToolCall{"id", "t", ok}));
}

TEST(BriefLine, Cases) {
  struct Case {
    std::string text;
    int64_t max;
    std::string expected;
  };
  // CR and LF each become a space and inner runs stay, hence two spaces before "c". Trimming comes
  // before the cut, so "ab cd" at 3 keeps its space ahead of the ellipsis. No-break spaces are not
  // trimmed. "ab 😀cd" at 4 keeps the emoji whole, as it counts as one in the cut.
  const Case cases[] = {
      {"  a\tb\r\nc  ", 72, "a b  c"},
      {"\x01\x02\x7f", 72, ""},
      {"abcdef", 3, "abc\u2026"},
      {"abc", 0, "\u2026"},
      {"abc", 3, "abc"},
      {"\U0001F600\U0001F600", 3, "\U0001F600\U0001F600\u2026"},
      {"\U0001F600\U0001F600", 4, "\U0001F600\U0001F600"},
      {"ab \U0001F600cd", 4, "ab \U0001F600\u2026"},
      {"ab cd", 3, "ab \u2026"},
      {"\u00a0x\u00a0", 72, "\u00a0x\u00a0"},
      {"", 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(brief_line(c.text, c.max), c.expected) << c.text;
}

TEST(BriefBasename, Cases) {
  struct Case {
    const char* path;
    const char* expected;
  };
  // Whichever separator comes last decides, so the mixed path "a\b/c" gives "c".
  const Case cases[] = {
      {"a/b/c.txt", "c.txt"}, {"dir\\file", "file"}, {"a/b/", ""}, {"name", "name"}, {"", ""},
      {"a\\b/c", "c"}};
  for (const auto& c : cases)
    EXPECT_EQ(brief_basename(c.path), c.expected) << c.path;
}

TEST(FailureMessage, Cases) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Just one closing parenthesis goes with the wrapper, so "x))" leaves "x)". The last marker wins
  // where there are two, and text that starts with the marker, having no site before it, comes
  // back whole.
  const Case cases[] = {
      {"Failure(somewhere FAILED: arguments to be an object with a steps array)",
       "arguments to be an object with a steps array"},
      {"disk full", "disk full"},
      {"Failure(a FAILED: x))", "x)"},
      {"a FAILED: one FAILED: two", "two"},
      {"FAILED: x", "FAILED: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::error::failure_message(c.text), c.expected) << c.text;
  }
}

TEST(ToolExecutor, SyncAndAsyncRun) {
  testing_support::run_in_loop([]() -> async::Async<void> {
    ToolExecutor sync = ToolExecutor::sync([](const Json& a) { return respond(a.as_string()); });
    ToolExecutor later = ToolExecutor::async([](Json a) -> async::Async<ToolAction> {
      // Gives the executor a suspension point, so run has to carry the answer across an await.
      co_await async::pause();
      co_return respond("later " + a.as_string());
    });
    ToolAction first = co_await sync.run(Json("now"));
    ToolAction second = co_await later.run(Json("x"));
    EXPECT_EQ(first.if_output()->text, "now");
    EXPECT_EQ(second.if_output()->text, "later x");
  });
}

}  // namespace
}  // namespace agent_tool
