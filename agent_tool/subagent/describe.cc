/*
 * Turns a subagent's outcome and the state of its worktree into English text. Each function picks
 * its wording from the kind or the variant alternative and fills in names, paths, branches and
 * commits from the same object. They hold no state and run no git; the commands in the text are
 * for the reader to run.
 */
#include "agent_tool/subagent/describe.h"

#include <string>
#include <vector>

namespace agent_tool::subagent {

std::string describe_outcome(const halyard_protocol::SubagentOutcome& outcome) {
  using Kind = halyard_protocol::SubagentOutcome::Kind;
  // Only Failed uses `reason`; for the other kinds it is ignored even when set.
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
  // Reached only when `kind` holds a value outside the enumerators above, which then reads as a
  // failure.
  return "failed: " + outcome.reason;
}

// The alternatives are tested one by one and the last return takes whatever is left, so an
// alternative added to the state would read as a failed capture until it gets its own test here.
std::string brief_worktree(const halyard_protocol::Worktree& worktree) {
  using State = halyard_protocol::WorktreeState;
  const auto& state = worktree.state.value;
  if (std::holds_alternative<State::Working>(state))
    return "its worktree " + worktree.name + " is still being worked on";
  if (const auto* committed = std::get_if<State::Committed>(&state))
    return "its change is commit " + committed->commit + " on branch " + worktree.branch;
  if (std::holds_alternative<State::NoChanges>(state)) return "it changed nothing";
  if (std::holds_alternative<State::Unmergeable>(state))
    return "its change is not mergeable; its files are kept at " + worktree.path;
  return "git could not capture its change; its files are kept at " + worktree.path;
}

namespace {

// The separator goes in front of a part once `out` has text: {"a", "b"} gives "a; b", and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts)
    out += (out.empty() ? "" : "; ") + part;
  return out;
}

}  // namespace

std::string describe_worktree(const halyard_protocol::Worktree& worktree) {
  using State = halyard_protocol::WorktreeState;
  const auto& state = worktree.state.value;
  std::string text = "worktree " + worktree.name;
  if (std::holds_alternative<State::Working>(state)) {
    return text + " at " + worktree.path + ": its worker is still running";
  }
  if (const auto* committed = std::get_if<State::Committed>(&state)) {
    const std::string& commit = committed->commit;
    // The branch needs `-D`: a cherry-pick makes a new commit, so git still sees the branch as
    // unmerged and `git branch -d` would refuse it.
    return text + ": its change is commit " + commit + " on branch " + worktree.branch +
           " (forked from " + worktree.base +
           "; the checkout was removed).\nReview it with `git diff " + worktree.base + " " +
           commit + "`, then take it with `git cherry-pick " + commit +
           "` (on a conflict, resolve the markers, `git add` them, then `git cherry-pick "
           "--continue`, or `--abort`), and delete the branch with `git branch -D " +
           worktree.branch + "`.";
  }
  if (std::holds_alternative<State::NoChanges>(state)) {
    return text + ": its worker changed nothing; its worktree and branch were removed";
  }
  if (const auto* unmergeable = std::get_if<State::Unmergeable>(&state)) {
    return text + ": not mergeable (" + joined(unmergeable->defects) + "); its files are kept at " +
           worktree.path + " for inspection, on branch " + worktree.branch;
  }
  // std::get throws std::bad_variant_access for any other alternative, so a new state must be
  // handled above this line.
  const auto& failed = std::get<State::CaptureFailed>(state);
  return text + ": git could not capture it (" + joined(failed.reasons) +
         "); its files are kept at " + worktree.path + ", on branch " + worktree.branch;
}

}  // namespace agent_tool::subagent
