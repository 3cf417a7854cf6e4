/*
 * Pins the exact wording of describe_outcome and brief_worktree, one table row per kind or state.
 * A change of wording in either function has to be made here as well.
 */
#include "agent_tool/subagent/describe.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace agent_tool::subagent {
namespace {

using halyard_protocol::SubagentOutcome;
using halyard_protocol::Worktree;
using halyard_protocol::WorktreeState;

TEST(DescribeOutcome, EveryKind) {
  using Kind = SubagentOutcome::Kind;
  // Each row is kind, reason, expected text. The last row shows that an empty reason still leaves
  // the prefix with its trailing space.
  const std::vector<std::tuple<Kind, std::string, std::string>> cases = {
      {Kind::Captured, "", "reported"},
      {Kind::NoReport, "", "finished without a report"},
      {Kind::MaxSteps, "", "ran out of steps without a report"},
      {Kind::ContextYield, "", "filled its context window without a report"},
      {Kind::TimedOut, "", "timed out without a report"},
      {Kind::Stopped, "", "stopped"},
      {Kind::Failed, "boom", "failed: boom"},
      {Kind::Failed, "", "failed: "},
  };
  for (const auto& [kind, reason, text] : cases) {
    SubagentOutcome outcome;
    outcome.kind = kind;
    outcome.reason = reason;
    EXPECT_EQ(describe_outcome(outcome), text);
  }
}

TEST(BriefWorktree, EveryState) {
  // One tree serves all rows and only its state is replaced, so the name, path and branch in the
  // expected texts come from here, while the commit comes from the state. The defects and reasons
  // "x" and "y" must not appear in the brief form.
  Worktree tree{"w1", "/repo/.worktrees/w1", "sub/w1", "main", {}, {}};
  struct Case {
    WorktreeState state;
    std::string text;
  } cases[] = {
      {{WorktreeState::Working{}}, "its worktree w1 is still being worked on"},
      {{WorktreeState::Committed{"abc123"}}, "its change is commit abc123 on branch sub/w1"},
      {{WorktreeState::NoChanges{}}, "it changed nothing"},
      {{WorktreeState::Unmergeable{{"x"}}},
       "its change is not mergeable; its files are kept at /repo/.worktrees/w1"},
      {{WorktreeState::CaptureFailed{{"y"}}},
       "git could not capture its change; its files are kept at /repo/.worktrees/w1"},
  };
  for (const auto& c : cases) {
    tree.state = c.state;
    EXPECT_EQ(brief_worktree(tree), c.text);
  }
}

}  // namespace
}  // namespace agent_tool::subagent
