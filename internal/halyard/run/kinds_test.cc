/*
 * Pins how the preset kinds and the instructions from a launching agent behave at their edges:
 * exact names, the wording of input refusals, the optional baseline of a review goal, which step
 * limit wins, and which inbox messages reach the run. The cases hand JSON text, argument lists and
 * message lists straight to the functions, so no session or model is involved. Messages are
 * compared whole, so a reworded refusal has to be changed here too.
 */
#include "internal/halyard/run/kinds.h"

#include <gtest/gtest.h>

#include "cli/parser.h"
#include "internal/halyard/options/options.h"
#include "internal/halyard/run/inbox.h"

namespace {

using namespace internal::halyard::run;
using x::json::Json;

TEST(Kinds, NamesAreExact) {
  for (std::string_view name : {"explore", "review", "worker", "pattern-repair", "echo"}) {
    ASSERT_TRUE(parse_kind(name)) << name;
    EXPECT_EQ(kind_name(*parse_kind(name)), name);
  }
  // Near misses get no normalising: wrong case, an underscore for the hyphen, a leading space.
  // "general" is refused as well, since request parsing handles that name before it calls
  // parse_kind.
  for (std::string_view name : {"Explore", "pattern_repair", " echo", "general", ""})
    EXPECT_FALSE(parse_kind(name)) << name;
  EXPECT_TRUE(takes_instructions(Kind::Explore));
  for (Kind kind : {Kind::Review, Kind::Worker, Kind::PatternRepair, Kind::Echo})
    EXPECT_FALSE(takes_instructions(kind));
}

TEST(Kinds, InputChecks) {
  struct Case {
    Kind kind;
    std::string input;
    std::optional<std::string> message;
  };
  const std::string query = "explore requires a non-empty query";
  const std::string review = "review requires a non-empty goal or base";
  const std::string both = "review takes a goal or a base, not both";
  const std::string pattern = "pattern-repair requires pattern and instruction";
  // A null base still counts as given, so it clashes with a goal. Input that is not an object gets
  // the same message as a missing field, and echo takes even a bare number.
  const Case cases[] = {
      {Kind::Explore, R"({"query":"find"})", std::nullopt},
      {Kind::Explore, R"({"query":"   "})", query},
      {Kind::Explore, R"({"query":42})", query},
      {Kind::Explore, R"("find")", query},
      {Kind::Review, R"({"goal":"g","base":null})", both},
      {Kind::Review, R"({})", review},
      {Kind::Review, R"({"goal":""})", review},
      {Kind::Review, R"([1])", review},
      {Kind::Review, R"({"base":"HEAD~1"})", std::nullopt},
      {Kind::PatternRepair, R"({"pattern":"p"})", pattern},
      {Kind::PatternRepair, R"({"pattern":"p","instruction":" "})", pattern},
      {Kind::PatternRepair, R"({"pattern":"p","instruction":"i"})", std::nullopt},
      {Kind::Echo, R"(7)", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_input(c.kind, x::json::parse(c.input)), c.message) << c.input;
}

TEST(Kinds, ReviewTargetBaseline) {
  // Both std::get calls throw when the parse gave a message or a base, so a wrong alternative
  // fails the test.
  auto goal_of = [](std::string text) {
    auto parsed = ReviewTarget::parse(x::json::parse(text));
    return std::get<ReviewTarget::Goal>(std::get<ReviewTarget>(parsed).value);
  };
  // A sha without a dirty member gives no baseline at all, while a dirty member of the wrong type
  // gives one whose dirty is false.
  EXPECT_FALSE(goal_of(R"({"goal":"g","sha":"abc"})").baseline);
  auto loose = goal_of(R"({"goal":"g","sha":"abc","dirty":"yes"})").baseline;
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->sha, "abc");
  EXPECT_FALSE(loose->dirty);
  EXPECT_TRUE(goal_of(R"({"goal":"g","sha":"abc","dirty":true})").baseline->dirty);
  EXPECT_EQ(goal_of(R"({"goal":" g "})").goal, " g ");
}

// Goes through the real root command, so option names and environment variables resolve as in a
// run; the result is a copy because root ends with this function.
cli::Matches run_matches(std::vector<std::string> args, cli::Environment env = {}) {
  args.insert(args.begin(), "run");
  cli::Matches root = cli::parse(internal::halyard::options::root_command(), args, env);
  return *root.subcommand;
}

TEST(Kinds, StepCeilingPrecedence) {
  // The sources carry different numbers, so the result shows which one won: the request's 5 beats
  // the environment's 9, and the flag's 9 beats the request's 5.
  EXPECT_EQ(step_ceiling(run_matches({}, {{"HALYARD_MAX_STEPS", "9"}}), 5, 300), 5);
  EXPECT_EQ(step_ceiling(run_matches({"--max-steps", "9"}), 5, 300), 9);
  EXPECT_EQ(step_ceiling(run_matches({}, {{"HALYARD_MAX_STEPS", "9"}}), std::nullopt, 300), 9);
  EXPECT_EQ(step_ceiling(run_matches({}), std::nullopt, 100), 100);
  // A malformed flag raises even though the request offers a usable 5.
  EXPECT_THROW(step_ceiling(run_matches({"--max-steps", "x"}), 5, 300), std::exception);
}

TEST(LauncherInstructions, OnlyTheLaunchersNonBlankMessages) {
  EXPECT_EQ(launcher_of("p-sr-12"), "p");
  // Only the last suffix is removed, so a nested run answers to its direct launcher and not to the
  // first one.
  EXPECT_EQ(launcher_of("a-sr-1-sr-2"), "a-sr-1");
  EXPECT_EQ(launcher_of("p"), std::nullopt);
  EXPECT_EQ(launcher_of("p-sr-1234567890"), std::nullopt);
  EXPECT_EQ(launcher_of("p-sr-x"), std::nullopt);
  // m2 has another sender and m3 is blank, which leaves m1 and m4.
  std::vector<inbox::Message> messages{{"m1", "p", "narrow it"},
                                       {"m2", "p-sr-2", "from a sibling"},
                                       {"m3", "p", "  "},
                                       {"m4", "p", "last"}};
  std::vector<agent_runtime::SteerInput> inputs = launcher_instructions(messages, "p");
  ASSERT_EQ(inputs.size(), 2u);
  const auto* prompt = inputs[0].if_prompt();
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->submission_id, "m1@p");
  ASSERT_EQ(prompt->content.parts.size(), 1u);
  EXPECT_EQ(*prompt->content.parts[0].if_text(), std::string(instruction_preamble) + "narrow it");
  EXPECT_EQ(instruction_preamble.size(), 179u);
  EXPECT_TRUE(launcher_instructions(messages, std::nullopt).empty());
}

}  // namespace
