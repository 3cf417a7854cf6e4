#include "internal/halyard/execution/subagents.h"

#include <gtest/gtest.h>

#include "agent_session/goal.h"
#include "internal/halyard/execution/review_gate.h"

namespace {

namespace execution = internal::halyard::execution;
namespace setup = internal::halyard::setup;
using deepseek::Model;

std::vector<std::string> with_program(const setup::WorkflowLaunch& launch,
                                      std::vector<std::string> args) {
  args.insert(args.begin(), launch.program);
  return args;
}

TEST(ChildBaseArguments, FromThePathAndTheModel) {
  const Model model = Model::parse("deepseek-v4-pro");
  EXPECT_EQ(with_program(setup::workflow_launch("halyard"),
                         execution::child_base_arguments(setup::workflow_launch("halyard"), model,
                                                         std::nullopt)),
            (std::vector<std::string>{"halyard", "run", "--input-format", "json",
                                      "--cancel-on-stdin-eof", "--model", "deepseek-v4-pro"}));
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
  const auto env = execution::child_environment(Model::parse("glm-5.3-flash"), "k-1");
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"GLM", "k-1"}));
}

TEST(SubagentKinds, Table) {
  const std::vector<execution::SubagentKindSpec> kinds = execution::subagent_kind_specs();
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
  const execution::LauncherLimits limits;
  EXPECT_EQ(limits.live_children, 16);
  EXPECT_EQ(limits.running_workers, 4);
  EXPECT_EQ(execution::subagent_results_dir("/s/scratch"), "/s/scratch/subagent-results");
}

TEST(AuditContext, NullWithoutAGoalAndTheBaselineWithOne) {
  agent_session::Session session(agent_session::SessionId("s"), "prompt");
  EXPECT_EQ(x::json::to_string(execution::audit_context(session)), "null");
  session = session.append(
      agent_session::RuntimeNotice(agent_session::goal_baseline_notice("abc", true)), 1);
  session =
      session.append(agent_session::RuntimeNotice(agent_session::goal_set_notice("ship it")), 2);
  EXPECT_EQ(x::json::to_string(execution::audit_context(session)),
            R"({"goal":"ship it","sha":"abc","dirty":true})");
}

TEST(ReviewGate, ChildArguments) {
  const Model model = Model::parse("kimi-k2.7-code");
  const setup::WorkflowLaunch launch = setup::workflow_launch("/usr/bin/halyard");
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
  EXPECT_EQ(x::json::to_string(
                execution::review_subrun_input("ship", agent_session::GoalBaseline{"abc", false})),
            R"({"goal":"ship","sha":"abc","dirty":false})");
  EXPECT_EQ(execution::review_label(std::string(60, 'o')), std::string(48, 'o') + "\u2026");
  EXPECT_EQ(execution::review_unavailable_notice("TimedOut"),
            "[review] unavailable (TimedOut) \u2014 treat the met claim as unaudited.");
  EXPECT_EQ(execution::audit_rejection({}), std::nullopt);
  EXPECT_EQ(execution::audit_rejection({"no findings", "bad verdict"}), "no findings; bad verdict");
  EXPECT_EQ(execution::default_review_deadline_ms, 900000);
}

}  // namespace
