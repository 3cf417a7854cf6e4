// Helpers shared by the files of agent_subtask; not part of its surface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_subtask/agent_subtask.h"
#include "async/fs.h"
#include "async/mutex.h"

namespace agent_subtask::internal {

std::string join(const std::vector<std::string>& parts, std::string_view separator);
// The pieces between separators; a trailing separator yields a last, empty piece.
std::vector<std::string_view> split(std::string_view text, char separator);

// The repository held for one operation: this process's mutex of the common directory, then an
// exclusive flock of "<common_dir>/halyard/lock", which orders the halyard processes sharing
// the repository. Both are released when it goes, on every way out.
class RepoLock {
 public:
  explicit RepoLock(async::Mutex& mutex) : mutex_(mutex) {}
  RepoLock(const RepoLock&) = delete;
  RepoLock& operator=(const RepoLock&) = delete;
  ~RepoLock();
  void hold_file(async::fs::File file) { file_.emplace(std::move(file)); }

 private:
  async::Mutex& mutex_;
  std::optional<async::fs::File> file_;
};

// Takes the repository for one operation; Err("could not lock the repository: ...") when the
// lock file cannot be opened or locked (the mutex is then released again).
async::Async<Result<std::unique_ptr<RepoLock>>> lock_repository(std::string common_dir);

// Reads the committer's identity (user.name, user.email) from the user's configuration, which a
// worker may have rewritten by the time its change is captured; provisioning calls it before the
// worker starts, and captures of this process use what it read last.
async::Async<void> remember_identity(const Geometry& geometry);
// The remembered identity as settings for commit-tree, a fixed one for a key that has none.
std::vector<ConfigSetting> identity_settings(const std::string& common_dir);

// A path for a message: valid UTF-8 as it is, every byte that is not part of it as \xHH.
std::string printable_path(std::string_view path);

// Deletes a worker checkout with everything in it when its canonical path lies strictly below
// "<toplevel>/.worktrees/"; the deletion never follows a link and its failures are ignored.
async::Async<void> delete_checkout(const std::string& toplevel, const std::string& worker_root);

// `git worktree prune`; its outcome is not examined.
async::Async<void> prune_worktrees(const std::string& directory);

// The bytes of a regular file named directly and no longer than `max_bytes`; none for a missing,
// larger or unreadable file, a link, a FIFO or a device, so a reader never blocks on or fills up
// with what another party left there.
async::Async<std::optional<std::string>> read_small_file(std::string path, int64_t max_bytes);
// The usable record saved in "<registry_dir>/<stem>.json", if there is one.
async::Async<std::optional<SubtaskEntry>> read_entry(std::string common_dir, std::string stem);

// The admin directory our record names for a subtask's checkout: one directory directly below
// "<common_dir>/worktrees/". None while the record names none (still provisioning, when no
// worker has run) or names anything else.
std::optional<std::string> recorded_admin_dir(std::string_view common_dir,
                                              const SubtaskEntry& entry);
// Takes the admin directory of a subtask whose worker has ended out of git's sight and deletes
// it with everything its worker left there ("locked", a FIFO, a forged "gitdir"); best effort.
async::Async<void> remove_admin_dir(const std::string& common_dir, const SubtaskEntry& entry);
// Puts back, in the admin directory of a subtask that may still be working, the files git reads
// of every worktree when it lists them ("gitdir", "commondir", "HEAD", "index", "locked") where
// they are anything but what git itself would have left; best effort.
async::Async<void> restore_admin_files(const std::string& common_dir, const SubtaskEntry& entry);
// remove_worktree_and_branch in a repository whose common directory is known.
async::Async<void> remove_subtask(const Geometry& geometry, const SubtaskEntry& entry, bool force);

}  // namespace agent_subtask::internal
