/*
 * Sends each JSON text through both execute and decode_status and checks that they agree: an error
 * reply from one goes with a Failure from the other. The expected outcome is one string, whose
 * prefix selects the failing or the succeeding path. The definition's flags and the finish tool's
 * answers are checked as well.
 */
#include "agent_tool/goal/goal.h"

#include <gtest/gtest.h>

#include "agent_tool/finish/finish.h"

namespace agent_tool::goal {
namespace {

TEST(GoalDecode, Cases) {
  struct Case {
    std::string arguments;
    std::string outcome;  // "met", "continuing:<text>", "blocked:<text>" or "error: <message>"
  };
  // Two plain spaces count as blank, but the no-break space U+00A0 does not and is kept as the
  // reason. An array has no "status" member, so it fails with the same message as a status of the
  // wrong kind.
  const std::vector<Case> cases = {
      {R"({"status":"met","reason":5})", "met"},
      {R"({"status":"continuing"})",
       R"(error: goal requires a string "remaining" when status is "continuing")"},
      {R"({"status":"continuing","remaining":"  "})",
       R"(error: goal requires a non-blank "remaining" when status is "continuing")"},
      {R"({"status":"continuing","remaining":" tests left "})", "continuing: tests left "},
      {R"({"status":"blocked","reason":""})",
       R"(error: goal requires a non-blank "reason" when status is "blocked")"},
      {R"({"status":"blocked","reason":1})",
       R"(error: goal requires a string "reason" when status is "blocked")"},
      {"{\"status\":\"blocked\",\"reason\":\"\u00a0\"}", "blocked:\u00a0"},
      {R"({"status":"Met"})",
       R"(error: goal status must be "met", "continuing", or "blocked", got "Met")"},
      {R"({"status":1})", R"(error: goal requires a string "status" field)"},
      {R"([])", R"(error: goal requires a string "status" field)"},
  };
  for (const auto& c : cases) {
    Json arguments = x::json::parse(c.arguments);
    ToolAction action = execute(arguments);
    // With position 0, rfind can match only at the start, which makes this a prefix test.
    if (c.outcome.rfind("error: ", 0) == 0) {
      EXPECT_EQ(action.if_output()->text, c.outcome);
      EXPECT_TRUE(action.if_output()->is_error);
      EXPECT_THROW(decode_status(arguments), Failure);
      // There is no status to inspect after a failure.
      continue;
    }
    EXPECT_EQ(action.if_output()->text, "goal status recorded");
    GoalStatus status = decode_status(arguments);
    // Rebuilds the outcome notation from the typed value, so untrimmed text is compared exactly: "
    // tests left " becomes "continuing: tests left ".
    std::string seen = std::visit(
        [](const auto& s) -> std::string {
          using S = std::decay_t<decltype(s)>;
          // The branches must be if constexpr, since Met has no remaining or reason and a plain if
          // would not compile for it.
          if constexpr (std::is_same_v<S, GoalStatus::Met>) return "met";
          if constexpr (std::is_same_v<S, GoalStatus::Continuing>) {
            return "continuing:" + s.remaining;
          }
          if constexpr (std::is_same_v<S, GoalStatus::Blocked>) return "blocked:" + s.reason;
        },
        status.value);
    EXPECT_EQ(seen, c.outcome);
  }
}

TEST(GoalDefinition, IsAControlTool) {
  AgentToolDefinition tool = definition();
  EXPECT_EQ(tool.name, "goal");
  EXPECT_TRUE(tool.control);
  EXPECT_FALSE(tool.concurrent || tool.program_callable);
}

TEST(Finish, Answers) {
  struct Case {
    const char* arguments;
    const char* answer;
  };
  const Case cases[] = {{R"({"answer":"Done."})", "Done."},
                        {R"({})", ""},
                        {R"({"answer":42})", ""},
                        {R"({"answer":"  spaced  "})", "  spaced  "},
                        {R"("text")", ""}};
  for (const auto& c : cases) {
    ToolAction action = finish::execute(x::json::parse(c.arguments));
    // std::get throws if the control action is anything other than Finish, so the kind is checked
    // along with the answer.
    EXPECT_EQ(std::get<ToolControl::Finish>(action.if_control()->value).answer, c.answer);
  }
  AgentToolDefinition tool = finish::definition();
  EXPECT_TRUE(tool.control);
  EXPECT_EQ(x::json::to_string(tool.parameters),
            R"({"type":"object","properties":{"answer":{"type":"string"}},"required":["answer"]})");
}

}  // namespace
}  // namespace agent_tool::goal
