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

std::optional<std::string> recorded_admin_dir(std::string_view common_dir,
                                              const SubtaskEntry& entry) {
  if (common_dir.empty()) return std::nullopt;
  const std::string root = std::string(common_dir) + "/worktrees/";
  const std::string& admin = entry.worker_admin_dir;
  if (!admin.starts_with(root)) return std::nullopt;
  const std::string_view name = std::string_view(admin).substr(root.size());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return admin;
}

namespace {

// More than git writes to any of the small files of an admin directory.
constexpr int64_t max_admin_file_bytes = 4096;

// What is at the path, the path itself not followed; none when nothing is.
async::Async<std::optional<async::FileKind>> kind_at(std::string path) {
  try {
    co_return co_await async::fs::kind(std::move(path), false);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// Deletes whatever is at the path, a directory with everything in it, never through a link.
async::Async<void> clear_path(std::string path) {
  const std::optional<async::FileKind> kind = co_await kind_at(path);
  if (!kind) co_return;
  try {
    if (*kind == async::FileKind::Directory) {
      co_await async::fs::rmdir(std::move(path), true);
    } else {
      co_await async::fs::remove(std::move(path));
    }
  } catch (const std::exception&) {
    // Best effort, as every clean-up of a subtask.
  }
}

// Puts a regular file holding `text` at `path`: it is written beside the registry, where no
// worker writes, and moved into place, so nothing left at the path (a link among them) is
// written through.
async::Async<void> put_file(const std::string& common_dir, const std::string& path,
                            std::string text) {
  const std::string staged = common_dir + "/halyard/admin-file.tmp";
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      co_await async::fs::write_file(staged, text, async::fs::CreateMode::CreateOrTruncate, 0644);
      co_await async::fs::rename(staged, path, true);
      co_return;
    } catch (const std::exception&) {
      // A directory at the path refuses the rename: it goes, and the file is put once more.
    }
    co_await clear_path(path);
  }
  co_await clear_path(staged);
}

}  // namespace

std::string lock_reason(const SubtaskEntry& entry) {
  return "halyard subtask " + entry.name + "--" + entry.nonce;
}

async::Async<void> remove_admin_dir(const std::string& common_dir, const SubtaskEntry& entry) {
  if (!common_dir.empty()) co_await clear_path(kept_index_dir(common_dir, entry));
  const std::optional<std::string> admin = recorded_admin_dir(common_dir, entry);
  if (!admin) co_return;
  // Moved out of "worktrees" first, so that whatever the deletion cannot take (a folder the
  // worker made unreadable) is no longer where git looks.
  const std::string aside =
      common_dir + "/halyard/" + admin->substr(admin->rfind('/') + 1) + ".removed";
  co_await clear_path(aside);
  std::string doomed = *admin;
  try {
    co_await async::fs::rename(*admin, aside, false);
    doomed = aside;
  } catch (const std::exception&) {
    // Already gone (the ordinary case), or not movable: deleted where it is.
  }
  co_await clear_path(std::move(doomed));
}

async::Async<void> restore_admin_files(const std::string& common_dir, const SubtaskEntry& entry) {
  const std::optional<std::string> admin = recorded_admin_dir(common_dir, entry);
  if (!admin) co_return;
  // Only a directory that is there is looked after: making one would make a worktree.
  const std::optional<async::FileKind> kind = co_await kind_at(*admin);
  if (kind != async::FileKind::Directory) co_return;
  // What git wrote when it made the worktree, from our record.
  const std::pair<std::string, std::string> exact[] = {
      {"gitdir", entry.worker_root + "/.git\n"},
      {"commondir", "../..\n"},
  };
  for (const auto& [name, text] : exact) {
    const std::optional<std::string> found =
        co_await read_small_file(*admin + "/" + name, max_admin_file_bytes);
    if (found != text) co_await put_file(common_dir, *admin + "/" + name, text);
  }
  const std::optional<std::string> head =
      co_await read_small_file(*admin + "/HEAD", max_admin_file_bytes);
  if (!head) {
    co_await put_file(common_dir, *admin + "/HEAD", "ref: refs/heads/" + entry.branch + "\n");
  }
  const std::optional<std::string> locked =
      co_await read_small_file(*admin + "/locked", max_admin_file_bytes);
  if (!locked) co_await put_file(common_dir, *admin + "/locked", lock_reason(entry) + "\n");
  const std::optional<async::FileKind> index = co_await kind_at(*admin + "/index");
  if (index && index != async::FileKind::Regular) co_await clear_path(*admin + "/index");
}

async::Async<void> remove_subtask(const Geometry& geometry, const SubtaskEntry& entry, bool force) {
  co_await delete_checkout(geometry.toplevel, entry.worker_root);
  // Only the subtask's own admin directory goes: git's prune would judge every worktree by the
  // "gitdir" file in its admin directory, which any worker can rewrite to name a sibling's
  // checkout, and then drop the sibling's.
  co_await remove_admin_dir(geometry.common_dir, entry);
  std::vector<std::string> delete_branch{"branch", force ? "-D" : "-d", "--end-of-options",
                                         entry.branch};
  co_await git_run(std::move(delete_branch), geometry.toplevel);
}

}  // namespace internal

async::Async<void> remove_worktree_and_branch(std::string directory, SubtaskEntry entry,
                                              bool force) {
  // The admin directory goes too, and only the repository's own: its common directory is asked
  // of git in the checkout that launched the subtask.
  std::vector<std::string> locate{"rev-parse", "--git-common-dir"};
  const GitResult located = co_await git_run(std::move(locate), directory);
  Geometry geometry{directory, {}, {}};
  if (located.exit_code == 0) {
    geometry.common_dir =
        co_await canonical(absolutize_against(x::text::trim(located.output), directory));
  }
  co_await internal::remove_subtask(geometry, entry, force);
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
  const bool committed = current.state == SubtaskState::Committed;
  if (committed) co_await internal::delete_checkout(geometry.toplevel, current.worker_root);
  // Whatever its state, the worker is done with git: the admin directory it could write goes, so
  // neither a later prune nor the user's git reads what it left there. A checkout kept for
  // inspection stays as plain files.
  co_await internal::remove_admin_dir(geometry.common_dir, current);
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
  co_await internal::remove_subtask(geometry, current, true);
  current.state = SubtaskState::Discarded;
  // Not examined: the checkout and branch are gone whatever the registry says.
  co_await save_entry(geometry.common_dir, current);
  co_return current;
}

}  // namespace agent_subtask
