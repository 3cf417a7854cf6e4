#include "agent_subtask/agent_subtask.h"
#include "agent_subtask/internal/shared.h"
#include "async/fs.h"
#include "x/text.h"

namespace agent_subtask {

namespace internal {

async::Async<void> delete_checkout(const std::string& toplevel, const std::string& worker_root) {
  // Both sides canonical: a record naming a path elsewhere, or a link at the worktree's place
  // pointing elsewhere, must not take anything outside ".worktrees" with it.
  const std::string base = co_await canonical(toplevel + "/.worktrees");
  const std::string root = co_await canonical(worker_root);
  if (root.size() <= base.size() + 1 || !root.starts_with(base + "/")) co_return;
  try {
    co_await async::fs::rmdir(root, true);
  } catch (const std::exception&) {
    // Best effort: a checkout already gone is the ordinary case after a hand-off.
  }
}

async::Async<void> prune_worktrees(const std::string& directory) {
  std::vector<std::string> prune{"worktree", "prune"};
  co_await git_run(std::move(prune), directory);
}

}  // namespace internal

async::Async<void> remove_worktree_and_branch(std::string directory, SubtaskEntry entry,
                                              bool force) {
  co_await internal::delete_checkout(directory, entry.worker_root);
  co_await internal::prune_worktrees(directory);
  std::vector<std::string> delete_branch{"branch", force ? "-D" : "-d", "--end-of-options",
                                         entry.branch};
  co_await git_run(std::move(delete_branch), directory);
}

async::Async<bool> merge_in_progress_of(std::string directory, std::string commit) {
  std::vector<std::string> merge_head{"rev-parse", "-q", "--verify", "MERGE_HEAD"};
  const GitResult merging = co_await git_run(std::move(merge_head), std::move(directory));
  co_return merging.exit_code == 0 && x::text::trim(merging.output) == commit;
}

async::Async<Result<SubtaskEntry>> hand_off(Geometry geometry, SubtaskEntry entry) {
  Result<std::unique_ptr<internal::RepoLock>> held =
      co_await internal::lock_repository(geometry.common_dir);
  if (Err* refused = std::get_if<Err>(&held)) co_return std::move(*refused);
  SubtaskEntry current = co_await reload_entry(geometry.common_dir, std::move(entry));
  if (current.is_released()) co_return current;
  if (current.state == SubtaskState::Committed) {
    co_await internal::delete_checkout(geometry.toplevel, current.worker_root);
    co_await internal::prune_worktrees(geometry.toplevel);
  }
  current.handed_off = true;
  Result<std::monostate> saved = co_await save_entry(geometry.common_dir, current);
  if (Err* failed = std::get_if<Err>(&saved)) co_return std::move(*failed);
  co_return current;
}

async::Async<Result<SubtaskEntry>> discard(Geometry geometry, SubtaskEntry entry) {
  Result<std::unique_ptr<internal::RepoLock>> held =
      co_await internal::lock_repository(geometry.common_dir);
  if (Err* refused = std::get_if<Err>(&held)) co_return std::move(*refused);
  SubtaskEntry current = co_await reload_entry(geometry.common_dir, std::move(entry));
  if (!geometry.is_integration_target_for(current)) {
    co_return Err{"subtask " + current.name +
                  " belongs to a different worktree; discard it from the worktree that "
                  "launched it"};
  }
  if (is_terminal(current.state)) {
    co_return Err{"subtask " + current.name + " is already " + std::string(to_repr(current.state))};
  }
  if (current.commit_oid) {
    const bool merging = co_await merge_in_progress_of(geometry.toplevel, *current.commit_oid);
    if (merging) co_return Err{"a merge of this subtask is in progress; abort it first"};
  }
  co_await remove_worktree_and_branch(geometry.toplevel, current, true);
  current.state = SubtaskState::Discarded;
  // Not examined: the checkout and branch are gone whatever the registry says.
  co_await save_entry(geometry.common_dir, current);
  co_return current;
}

}  // namespace agent_subtask
