/*
 * Checks the exact command lines, key payloads, JSON inputs and notices that the subagent and
 * review gate code produces, without starting a child process. Expected values are written out in
 * full, so a change in word order or wording fails here. The report checks are tested twice:
 * directly through parse_audit_report, and through the kinds as a launcher would receive them.
 */
#include "internal/halyard/execution/subagents.h"

#include <gtest/gtest.h>

#include "agent_session/goal.h"
#include "internal/halyard/execution/review_gate.h"

namespace {

namespace execution = internal::halyard::execution;
namespace setup = internal::halyard::setup;
using deepseek::Model;

// The argument builders leave out the program, so it is put in front here to compare the whole
// command line at once.
std::vector<std::string> with_program(const setup::WorkflowLaunch& launch,
                                      std::vector<std::string> args) {
  args.insert(args.begin(), launch.program);
  return args;
}

// Covers a plain executable, which has no prefix, and a .wasm module, where the runner becomes the
// program and the module path moves into the prefix.
TEST(ChildBaseArguments, FromThePathAndTheModel) {
  const Model model = Model::parse("deepseek-v4-pro");
  EXPECT_EQ(with_program(setup::workflow_launch("halyard"),
                         execution::child_base_arguments(setup::workflow_launch("halyard"), model,
                                                         std::nullopt)),
            (std::vector<std::string>{"halyard", "run", "--input-format", "json",
                                      "--cancel-on-stdin-eof", "--model", "deepseek-v4-pro"}));
  // Here the prefix is the module path and "--", so "run" comes fourth on the full command line.
  // The URL case shares this launch, which also pins "--api-url" to the end.
  const setup::WorkflowLaunch wasm = setup::workflow_launch("/opt/x/halyard.wasm");
  EXPECT_EQ(with_program(wasm, execution::child_base_arguments(wasm, model,
                                                               std::string("http://127.0.0.1:9"))),
            (std::vector<std::string>{"tarnrun", "/opt/x/halyard.wasm", "--", "run",
                                      "--input-format", "json", "--cancel-on-stdin-eof", "--model",
                                      "deepseek-v4-pro", "--api-url", "http://127.0.0.1:9"}));
}

TEST(ProviderKeyVariable, ByFamily) {
  EXPECT_EQ(execution::provider_key_variable(Model::parse("deepseek-flash")), "DEEPSEEK");
  EXPECT_EQ(execution::provider_key_variable(Model::parse("kimi-k2.7-code")), "KIMI");
  EXPECT_EQ(execution::provider_key_variable(Model::parse("glm-5.3")), "GLM");
  // The variable that names the descriptor is the same whatever the provider; the provider's own
  // name appears inside the bytes, before the "=".
  const async::process::Handover key =
      execution::child_key_handover(Model::parse("glm-5.3-flash"), "k-1");
  EXPECT_EQ(key.variable, "HALYARD_KEY_FD");
  EXPECT_EQ(key.bytes, "GLM=k-1");
}

TEST(SubagentKinds, Table) {
  const std::vector<execution::SubagentKindSpec> kinds = execution::subagent_kind_specs();
  // A fatal assertion, because the indexing below would read past the end of a shorter table.
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[0].name, "explore");
  EXPECT_EQ(kinds[0].max_steps, 300);
  EXPECT_TRUE(kinds[0].takes_instructions);
  EXPECT_FALSE(kinds[0].changes_code);
  EXPECT_EQ(kinds[1].name, "review");
  EXPECT_EQ(kinds[1].max_steps, 120);
  EXPECT_FALSE(kinds[1].takes_instructions);
  EXPECT_EQ(kinds[2].name, "worker");
  EXPECT_EQ(kinds[2].max_steps, 300);
  EXPECT_TRUE(kinds[2].changes_code);
  // These are the values subagents() passes on, since it uses a default-constructed
  // LauncherLimits.
  const execution::LauncherLimits limits;
  EXPECT_EQ(limits.live_children, 16);
  EXPECT_EQ(limits.running_workers, 4);
  EXPECT_EQ(execution::subagent_results_dir("/s/scratch"), "/s/scratch/subagent-results");
}

// The baseline is recorded before the goal here, and the context still pairs the two.
TEST(AuditContext, NullWithoutAGoalAndTheBaselineWithOne) {
  agent_session::Session session(agent_session::SessionId("s"), "prompt");
  EXPECT_EQ(x::json::to_string(execution::audit_context(session)), "null");
  // The session continues from what append returns, so the result has to be assigned back before
  // the next notice.
  session = session.append(
      agent_session::RuntimeNotice(agent_session::goal_baseline_notice("abc", true)), 1);
  session =
      session.append(agent_session::RuntimeNotice(agent_session::goal_set_notice("ship it")), 2);
  // The comparison is on text, so it also fixes the field order: goal, sha, dirty.
  EXPECT_EQ(x::json::to_string(execution::audit_context(session)),
            R"({"goal":"ship it","sha":"abc","dirty":true})");
}

TEST(ReviewGate, ChildArguments) {
  const Model model = Model::parse("kimi-k2.7-code");
  const setup::WorkflowLaunch launch = setup::workflow_launch("/usr/bin/halyard");
  // The list starts at "run" because this launch has an empty prefix. "{result_file}" is expected
  // literally, as the builder puts no path in its place.
  const std::vector<std::string> expected = {
      "run",     "--input-format", "json",          "--cancel-on-stdin-eof",
      "--kind",  "review",         "--result-file", "{result_file}",
      "--model", "kimi-k2.7-code", "--max-steps",   "100"};
  EXPECT_EQ(execution::review_child_arguments(launch, model, std::nullopt), expected);
  std::vector<std::string> with_url = expected;
  with_url.push_back("--api-url");
  with_url.push_back("http://127.0.0.1:1");
  EXPECT_EQ(execution::review_child_arguments(launch, model, std::string("http://127.0.0.1:1")),
            with_url);
}

TEST(ReviewGate, InputLabelAndNotices) {
  EXPECT_EQ(x::json::to_string(execution::review_subrun_input("ship", std::nullopt)),
            R"({"goal":"ship"})");
  // A false "dirty" is still written out; it is left out only when there is no baseline at all.
  EXPECT_EQ(x::json::to_string(
                execution::review_subrun_input("ship", agent_session::GoalBaseline{"abc", false})),
            R"({"goal":"ship","sha":"abc","dirty":false})");
  // The ellipsis comes on top of the 48 letters, so the cut label is 49 code points long.
  EXPECT_EQ(execution::review_label(std::string(60, 'o')), std::string(48, 'o') + "\u2026");
  EXPECT_EQ(execution::review_unavailable_notice("TimedOut"),
            "[review] unavailable (TimedOut) \u2014 treat the met claim as unaudited.");
  // No problems must give no value, not an empty string, since parse_audit_report treats any value
  // as a rejection.
  EXPECT_EQ(execution::audit_rejection({}), std::nullopt);
  EXPECT_EQ(execution::audit_rejection({"no findings", "bad verdict"}), "no findings; bad verdict");
  EXPECT_EQ(execution::default_review_deadline_ms, 900000);
}

// Two adjacent raw literals that the compiler joins into one JSON text. It is the accepted base
// case that other tests use as it is or alter in one or two fields.
const char* valid_review =
    R"({"schema_version":1,"scope":{"base":"b","head":"HEAD","files":["a.bdl"]},"findings":[],)"
    R"("summary":"all good","stats":{"files_reviewed":1,"findings":0,"build":"ok","tests":"ok"}})";

TEST(ParseAuditReport, AcceptsOrSaysWhy) {
  const x::json::Json good = x::json::parse(valid_review);
  auto accepted = execution::parse_audit_report(good);
  ASSERT_TRUE(std::holds_alternative<agent_review::ReviewReport>(accepted));
  EXPECT_EQ(std::get<agent_review::ReviewReport>(accepted).summary, "all good");

  // Works on a copy, so the valid report stays intact for the next case. A missing field fails in
  // the decoder, which the message prefix shows.
  x::json::Json missing = good;
  missing.as_object().erase("summary");
  auto decoded = execution::parse_audit_report(missing);
  ASSERT_TRUE(std::holds_alternative<std::string>(decoded));
  EXPECT_TRUE(std::get<std::string>(decoded).starts_with("invalid review report JSON: "));

  x::json::Json two = good;
  // Both fields still decode, so this reaches validation. It shows that validation reports all its
  // problems together and that a summary of one space counts as empty.
  two["schema_version"] = 2;
  two["summary"] = " ";
  auto problems = execution::parse_audit_report(two);
  ASSERT_TRUE(std::holds_alternative<std::string>(problems));
  EXPECT_EQ(std::get<std::string>(problems),
            "schema_version must be 1, got 2; summary must not be empty");
}

// The report checks the kinds hand the launcher: the report itself when accepted, the reason
// otherwise.
TEST(SubagentKinds, ReportChecks) {
  const std::vector<agent_tool::subagent::Kind> kinds = execution::subagent_kinds();
  ASSERT_EQ(kinds.size(), 3u);
  struct Case {
    size_t kind;
    const char* report;
    std::string rejection_start;  // empty: accepted
  };
  // The kind numbers are positions in the table: 0 explore, 1 review, 2 worker. Each kind has a
  // rejected report, and explore and review also have an accepted one.
  const std::vector<Case> cases = {
      {0, R"({"schema_version":1,"answer":"a","citations":[]})", ""},
      {0, R"({"answer":"a"})", "invalid explore report JSON: "},
      {1, valid_review, ""},
      {1, R"({"schema_version":1})", "invalid review report JSON: "},
      {2, R"({})", "invalid worker report"},
  };
  for (const Case& c : cases) {
    const x::json::Json report = x::json::parse(c.report);
    std::variant<x::json::Json, std::string> checked = kinds[c.kind].validate_report(report);
    if (c.rejection_start.empty()) {
      // The streamed text is evaluated only when the assertion fails, and then the variant does
      // hold the string.
      ASSERT_TRUE(std::holds_alternative<x::json::Json>(checked)) << std::get<std::string>(checked);
      // An accepted report must come back equal to its input, not rebuilt from the decoded type.
      EXPECT_EQ(std::get<x::json::Json>(checked), report);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(checked)) << c.report;
      EXPECT_TRUE(std::get<std::string>(checked).starts_with(c.rejection_start))
          << std::get<std::string>(checked);
    }
  }
  // The flags must survive the copy from SubagentKindSpec into the tools' own type.
  EXPECT_EQ(kinds[0].name, "explore");
  EXPECT_TRUE(kinds[0].takes_instructions);
  EXPECT_TRUE(kinds[2].changes_code);
}

}  // namespace
