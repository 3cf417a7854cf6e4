/*
 * Calls execute and definition directly, checking that well-formed and malformed arguments alike
 * give a Finish action, and pins the schema text and the flags.
 */
#include "agent_tool/finish/finish.h"

#include <gtest/gtest.h>

namespace agent_tool::finish {
namespace {

TEST(FinishTool, AnswerOrEmpty) {
  struct Case {
    const char* arguments;
    std::string answer;
  };
  // Surrounding spaces must survive untrimmed, a number or a bare JSON string falls back to the
  // empty answer, and an extra member is ignored.
  std::vector<Case> cases = {
      {R"({"answer":"Done."})", "Done."},
      {R"({"answer":"  spaced  "})", "  spaced  "},
      {R"({})", ""},
      {R"({"answer":42})", ""},
      {R"("text")", ""},
      {R"({"answer":"","other":1})", ""},
  };
  for (const auto& c : cases) {
    ToolAction action = execute(x::json::parse(c.arguments));
    const ToolControl* control = action.if_control();
    // ASSERT leaves the test here, before the null pointer would be dereferenced.
    ASSERT_TRUE(control) << c.arguments;
    const auto* finish = std::get_if<ToolControl::Finish>(&control->value);
    ASSERT_TRUE(finish) << c.arguments;
    EXPECT_EQ(finish->answer, c.answer) << c.arguments;
  }
}

TEST(FinishTool, Definition) {
  AgentToolDefinition tool = definition();
  EXPECT_EQ(tool.name, "finish");
  EXPECT_EQ(tool.description, "End the task with arguments.answer.");
  EXPECT_EQ(x::json::to_string(tool.parameters),
            R"({"type":"object","properties":{"answer":{"type":"string"}},"required":["answer"]})");
  EXPECT_TRUE(tool.control);
  // Joined with "or", so a single flag set by mistake fails the check.
  EXPECT_FALSE(tool.concurrent || tool.program_callable || tool.self_serialized ||
               tool.approval_gated || tool.needs_image_input);
  EXPECT_FALSE(tool.executor.is_async());
}

}  // namespace
}  // namespace agent_tool::finish
