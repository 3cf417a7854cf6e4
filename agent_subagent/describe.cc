/*
 * Puts a subagent's outcome and the state of its worktree into short English phrases. The two
 * functions are independent, keep no state and return fragments without a capital or full stop, so
 * a caller can set them inside a sentence.
 */
#include "agent_subagent/describe.h"

namespace agent_subagent {

std::string describe_outcome(const halyard_protocol::SubagentOutcome& outcome) {
  using Kind = halyard_protocol::SubagentOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Captured:
      return "reported";
    case Kind::NoReport:
      return "finished without a report";
    case Kind::MaxSteps:
      return "ran out of steps without a report";
    case Kind::ContextYield:
      return "filled its context window without a report";
    case Kind::TimedOut:
      return "timed out without a report";
    case Kind::Stopped:
      return "stopped";
    case Kind::Failed:
      return "failed: " + outcome.reason;
  }
  // Reached only if kind holds a value that none of the cases names; the function then still
  // returns a string.
  return "failed: " + outcome.reason;
}

std::string brief_worktree(const halyard_protocol::Worktree& worktree) {
  using State = halyard_protocol::WorktreeState;
  const auto& state = worktree.state.value;
  if (std::holds_alternative<State::Working>(state))
    return "its worktree " + worktree.name + " is still being worked on";
  // get_if is used here because the commit id is needed, not just the test.
  if (const auto* committed = std::get_if<State::Committed>(&state))
    return "its change is commit " + committed->commit + " on branch " + worktree.branch;
  if (std::holds_alternative<State::NoChanges>(state)) return "it changed nothing";
  if (std::holds_alternative<State::Unmergeable>(state))
    return "its change is not mergeable; its files are kept at " + worktree.path;
  // Takes every state not matched above, so a newly added state would be described this way until
  // it gets its own branch.
  return "git could not capture its change; its files are kept at " + worktree.path;
}

}  // namespace agent_subagent
