/*
 * Pins the allowlist and the policy document built from it, mostly by comparing exact JSON text,
 * so that a change in key order, defaults or entries shows up as a failure. The environment rules
 * are checked both on the object alone and inside the whole document.
 */
#include "agent_tool/bdlx/policy.h"

#include <gtest/gtest.h>

namespace agent_tool::bdlx {
namespace {

using x::json::Json;

TEST(BdlxPolicy, AllowlistHasItsEntriesInOrder) {
  const auto& rules = spawnable_commands();
  // The total is 25 tarn, 9 skiff_cli, 46 git, 6 gh, 1 codex, 7 typst and 1 uname rules, plus the
  // 3 that take any arguments. Adding or removing a rule means changing it here and in the
  // document test. It is an ASSERT because the indexing below needs the entries to exist.
  ASSERT_EQ(rules.size(), 98u);
  EXPECT_EQ(rules.front().program, "tarn");
  EXPECT_EQ(rules[21].args_prefix, (std::vector<std::string>{"publish", "--dry-run"}));
  std::size_t empty = 0;
  for (const SpawnRule& rule : rules) {
    empty += rule.args_prefix.empty();
    EXPECT_LE(rule.args_prefix.size(), 2u);
    // Guards two deliberate gaps in the git list: no `config`, and no `worktree remove` beside the
    // other worktree entries.
    EXPECT_FALSE(rule.program == "git" && !rule.args_prefix.empty() &&
                 (rule.args_prefix[0] == "config" ||
                  rule.args_prefix == std::vector<std::string>{"worktree", "remove"}));
  }
  EXPECT_EQ(empty, 3u);
}

TEST(BdlxPolicy, DocumentBytesWithoutExtrasOrEnvironment) {
  const std::string text = x::json::to_string(wasm_policy_document("/c/tmp", {}, {}));
  EXPECT_TRUE(text.starts_with(
      R"({"env":{"from_host":"*","set":{"WORKFLOW_HOST":"","HALYARD_PTC":"{\"version\":1,\"available\":false}","TMPDIR":"/c/tmp"}},)"
      R"("fs":{"read":"*","write":["/c/tmp"]},)"
      R"("net":{"dns":"*","connect":"*:*","bind":["127.0.0.1:*","[::1]:*"]},)"
      R"("process":{"allow":[{"program":"tarn","args_prefix":["check"]},)"))
      << text;
  // The three programs without a prefix close the list, and their entries carry no args_prefix key
  // at all.
  EXPECT_TRUE(text.ends_with(R"({"program":"diff"},{"program":"rg"},{"program":"tarnx"}]}})"));
  EXPECT_NE(text.find(R"({"program":"git","args_prefix":["worktree","add"]})"), std::string::npos);
  const Json document = x::json::parse(text);
  EXPECT_EQ(document.at("process").at("allow").as_array().size(), 98u);
}

TEST(BdlxPolicy, ExtraRootsFollowTheTemporaryDirectory) {
  const Json document = wasm_policy_document("/t", {"/lab", "/lab"}, {});
  EXPECT_EQ(x::json::to_string(document.at("fs").at("write")), R"(["/t","/lab","/lab"])");
}

TEST(BdlxPolicy, EnvironmentKeepsItsOwnValuesExceptTmpdir) {
  // TMPDIR sits between two other names to show that it is overwritten in place and not moved to
  // the end, where it lands when the caller gave none.
  const Json set = env_set(
      "/t",
      {{"HALYARD_PTC", "mine"}, {"TMPDIR", "/elsewhere"}, {"WORKFLOW_HOST", "h"}, {"A", "b"}});
  EXPECT_EQ(x::json::to_string(set),
            R"({"HALYARD_PTC":"mine","TMPDIR":"/t","WORKFLOW_HOST":"h","A":"b"})");
  EXPECT_EQ(
      x::json::to_string(env_set("/t", {{"X", "1"}})),
      R"({"X":"1","WORKFLOW_HOST":"","HALYARD_PTC":"{\"version\":1,\"available\":false}","TMPDIR":"/t"})");
}

// A program's entry reaches the script from the runner's environment: the document neither holds
// it nor marks the endpoint unavailable over it.
TEST(BdlxPolicy, VariablesTheRunnerGivesAreLeftToItsEnvironment) {
  // Only the named variable loses its default: WORKFLOW_HOST is still filled in, since the runner
  // was not said to give it.
  EXPECT_EQ(x::json::to_string(env_set("/t", {{"X", "1"}}, {"HALYARD_PTC"})),
            R"({"X":"1","WORKFLOW_HOST":"","TMPDIR":"/t"})");
  const std::string text =
      x::json::to_string(wasm_policy_document("/t", {}, {}, {"HALYARD_PTC", "WORKFLOW_HOST"}));
  EXPECT_TRUE(text.starts_with(R"({"env":{"from_host":"*","set":{"TMPDIR":"/t"}},)")) << text;
}

}  // namespace
}  // namespace agent_tool::bdlx
