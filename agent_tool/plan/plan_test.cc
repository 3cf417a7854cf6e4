/*
 * Tests the plan tool mainly through execute, feeding it JSON text and comparing the exact
 * response text, brief and error flag. The failure cases also run reminder_checklist, which must
 * return nothing for the same arguments. Title normalization is called directly, and the tool
 * definition is compared with its serialized schema, so a change of wording or key order in the
 * tool shows up here.
 */
#include "agent_tool/plan/plan.h"

#include <gtest/gtest.h>

#include "x/utf.h"

namespace agent_tool::plan {
namespace {

Json parse(const std::string& text) {
  return x::json::parse(text);
}

// Title and status are pasted in without JSON escaping, so a caller writes escapes itself: "a\\nb"
// in C++ puts \n in the JSON, which parses to a real line break.
std::string step(const std::string& title, const std::string& status) {
  return "{\"title\":\"" + title + "\",\"status\":\"" + status + "\"}";
}

TEST(PlanDecode, Failures) {
  // Twenty-one elements that are not even objects. The expected message is about the count, which
  // shows that the size is checked before any element is decoded.
  std::string many = "[";
  for (int i = 0; i < 21; ++i)
    many += std::string(i ? "," : "") + "1";
  many += "]";
  // One character over the limit of 120.
  std::string long_title(121, 'x');
  struct Case {
    std::string arguments;
    std::string message;
  };
  // Several cases pin the order of checks as well as the wording. In the last one the second
  // in_progress step is at index 2, but the missing title at index 1 is reported, since steps are
  // decoded in order and the first violation ends the work. "Completed" shows that status words
  // are case-sensitive.
  const std::vector<Case> cases = {
      {"[]", "arguments to be an object with a steps array"},
      {"{}", "arguments.steps to be an array of steps"},
      {"{\"steps\":[],\"note\":1}", "arguments to have only the steps field"},
      {"{\"steps\":" + many + "}", "arguments.steps to have at most 20 steps, got 21"},
      {"{\"steps\":[1]}", "arguments.steps[0] to be an object"},
      {"{\"steps\":[{\"title\":\"x\",\"status\":\"pending\",\"done\":true}]}",
       "arguments.steps[0] to have only title and status fields"},
      {"{\"steps\":[{\"status\":\"pending\"}]}", "arguments.steps[0].title to be present"},
      {"{\"steps\":[{\"title\":1,\"status\":\"pending\"}]}",
       "arguments.steps[0].title to be a string"},
      {"{\"steps\":[" + step("a\\nb", "pending") + "]}",
       "arguments.steps[0].title to be a single line"},
      {"{\"steps\":[" + step("   ", "pending") + "]}", "arguments.steps[0].title to be non-blank"},
      {"{\"steps\":[" + step("\u3000", "pending") + "]}",
       "arguments.steps[0].title to be non-blank"},
      {"{\"steps\":[" + step(long_title, "pending") + "]}",
       "arguments.steps[0].title to be at most 120 chars, got 121"},
      {"{\"steps\":[{\"title\":\"x\"}]}", "arguments.steps[0].status to be present"},
      {"{\"steps\":[{\"title\":\"x\",\"status\":2}]}", "arguments.steps[0].status to be a string"},
      {"{\"steps\":[" + step("x", "Completed") + "]}",
       "arguments.steps[0].status to be one of pending|in_progress|completed"},
      {"{\"steps\":[" + step("a", "in_progress") + "," + step("b", "pending") + "," +
           step("c", "in_progress") + "]}",
       "arguments.steps to contain at most one in_progress step"},
      {"{\"steps\":[" + step("a", "in_progress") + ",{\"status\":\"pending\"}," +
           step("c", "in_progress") + "]}",
       "arguments.steps[1].title to be present"},
  };
  for (const auto& c : cases) {
    ToolAction action = execute(parse(c.arguments));
    EXPECT_EQ(action.if_output()->text, "error: plan requires " + c.message) << c.arguments;
    EXPECT_TRUE(action.if_output()->is_error);
    // An error response has no brief, unlike the successful ones below.
    EXPECT_FALSE(action.if_output()->brief.has_value());
    EXPECT_FALSE(reminder_checklist(parse(c.arguments)).has_value());
  }
}

TEST(PlanDecode, Titles) {
  struct Case {
    std::string title;
    std::string expected;
  };
  // 100 emoji take 400 bytes in UTF-8 and 200 units in UTF-16, so they fit the limit of 120 only
  // if code points are counted.
  std::string emoji;
  for (int i = 0; i < 100; ++i)
    emoji += "\U0001F600";
  // "Step one\n" is accepted because trimming comes before the search for line breaks; only a
  // break inside the title is refused. The 120-character title sits exactly on the limit.
  const std::vector<Case> cases = {
      {"  Write tests  ", "Write tests"},
      {"Step one\n", "Step one"},
      {std::string(120, 'y'), std::string(120, 'y')},
      {emoji, emoji},
  };
  // The index only shapes error messages, so 0 serves for each case.
  for (const auto& c : cases)
    EXPECT_EQ(steps::normalize_title(0, c.title), c.expected);
}

TEST(PlanRender, Texts) {
  struct Case {
    std::string steps;
    std::string text;
    std::string brief;
  };
  // The note about verification depends on both titles and progress. "Write code" and "Update
  // docs" bring it up when completed, but not while pending. "Fetch Latest" keeps it away through
  // the "test" inside "latest". The empty string yields an empty steps array, the call that clears
  // the plan.
  const std::vector<Case> cases = {
      {step("Write code", "pending") + "," + step("Run tests", "in_progress") + "," +
           step("Update docs", "completed"),
       "Plan updated: 1/3 done \u00b7 in progress: Run tests.", "plan 1/3 \u00b7 Run tests"},
      {step("Write code", "completed") + "," + step("Run tests", "completed") + "," +
           step("Update docs", "completed"),
       "Plan updated: all 3 steps completed.", "plan 3/3 \u00b7 all steps done"},
      {step("Write code", "completed") + "," + step("Update docs", "completed"),
       "Plan updated: all 2 steps completed. No step verified the work \u2014 run checks or "
       "tests before finishing.",
       "plan 2/2 \u00b7 all steps done"},
      {step("Write code", "pending") + "," + step("Update docs", "pending"),
       "Plan updated: 0/2 done, no step in progress.", "plan 0/2"},
      {step("Fetch Latest", "completed"), "Plan updated: all 1 steps completed.",
       "plan 1/1 \u00b7 all steps done"},
      {"", "Plan cleared.", "plan cleared"},
  };
  for (const auto& c : cases) {
    ToolAction action = execute(parse("{\"steps\":[" + c.steps + "]}"));
    EXPECT_EQ(action.if_output()->text, c.text);
    EXPECT_EQ(action.if_output()->brief, c.brief);
    EXPECT_FALSE(action.if_output()->is_error);
  }
}

TEST(PlanRender, LongInProgressTitleIsCutInTheBrief) {
  std::string title(120, 'z');
  ToolAction action = execute(parse("{\"steps\":[" + step(title, "in_progress") + "]}"));
  std::string expected = "plan 0/1 \u00b7 " + title;
  expected = x::utf::truncate_code_points(expected, 72);
  EXPECT_EQ(action.if_output()->brief, expected + "\u2026");
}

TEST(PlanChecklist, Lines) {
  EXPECT_EQ(reminder_checklist(parse("{\"steps\":[" + step("Write code", "pending") + "," +
                                     step("Run tests", "in_progress") + "]}")),
            "1. [pending] Write code\n2. [in_progress] Run tests");
  // An empty plan decodes without error, yet it gives no checklist rather than an empty string.
  EXPECT_FALSE(reminder_checklist(parse("{\"steps\":[]}")).has_value());
}

TEST(PlanDefinition, Record) {
  AgentToolDefinition tool = definition();
  EXPECT_EQ(tool.name, "plan");
  EXPECT_FALSE(tool.control || tool.concurrent || tool.program_callable || tool.self_serialized ||
               tool.approval_gated || tool.needs_image_input);
  EXPECT_FALSE(tool.executor.is_async());
  // The comparison is on serialized text, so the order in which definition lists its keys matters
  // as much as their values.
  EXPECT_EQ(x::json::to_string(tool.parameters),
            "{\"type\":\"object\",\"properties\":{\"steps\":{\"type\":\"array\",\"description\":"
            "\"The complete ordered plan; replaces the previous plan. An empty array clears the "
            "plan.\",\"maxItems\":20,\"items\":{\"type\":\"object\",\"properties\":{\"title\":{"
            "\"type\":\"string\",\"description\":\"Short imperative step title on a single line; "
            "non-blank after trimming.\",\"minLength\":1,\"maxLength\":120},\"status\":{\"type\":"
            "\"string\",\"enum\":[\"pending\",\"in_progress\",\"completed\"]}},\"required\":["
            "\"title\",\"status\"],\"additionalProperties\":false}}},\"required\":[\"steps\"],"
            "\"additionalProperties\":false}");
}

}  // namespace
}  // namespace agent_tool::plan
