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
// exclusive lock of "<common_dir>/halyard/lock", which orders the halyard processes sharing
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

// How long an operation waits for the repository lock that another process holds. Another
// halyard holds it for one provisioning, capture or removal, each a few git commands; a holder
// that keeps it longer is not one to wait for.
inline constexpr int32_t repository_lock_wait_ms = 60'000;

// Takes the repository for one operation; Err("could not lock the repository: ...") when the
// lock file cannot be opened, or when another process holds it for longer than `wait_ms` (the
// mutex is then released again). Cancellation ends the wait at once.
async::Async<Result<std::unique_ptr<RepoLock>>> lock_repository(
    std::string common_dir, int32_t wait_ms = repository_lock_wait_ms);

// Asks the user's git again which repositories of other users it trusts (safe.directory), for
// every git of this process from now on; a worker's start calls it, so that a setting the user
// added while a serve runs holds for the next worker.
async::Async<void> refresh_users_trust();

// Reads the committer's identity (user.name, user.email) from the user's configuration, which a
// worker may have rewritten by the time its change is captured; provisioning calls it before the
// worker starts, and captures of this process use what it read last.
async::Async<void> remember_identity(const Geometry& geometry);
// The remembered identity as settings for commit-tree, a fixed one for a key that has none.
std::vector<ConfigSetting> identity_settings(const std::string& common_dir);

// The place where capture runs git on a worker's checkout. The git directory is one of our own,
// "<common_dir>/halyard/git-dirs/<name>--<nonce>", holding a copy of the worker's HEAD, a copy of
// the kept index (with the shared index that a split one names) and a "commondir" file of ours,
// so that nothing of the worker's admin directory (above all its "config.worktree", which git
// reads once the repository enables per-worktree configuration, its "commondir", and whatever is
// put at its "index" while git runs) steers git or takes a write of git's elsewhere. A kept index
// that is missing or does not parse whole is built anew from the pinned commit, with the paths
// that the admin index leaves out of a sparse checkout left out again. Err when the HEAD is not
// a small regular file, the index cannot be built, or the directory cannot be made. Drop it when
// the capture is over.
async::Async<Result<GitPlace>> take_worker_place(const Geometry& geometry,
                                                 const SubtaskEntry& entry);
// What the walk of an index file found.
struct IndexShape {
  // The file name ("sharedindex.<hex>") of the shared index that a split index names.
  std::optional<std::string> shared_index;
};
// The shape of `index` when it parses as git writes one, to its last byte: the header, every
// entry it counts, the extensions and room for the checksum (not verified). None for anything
// else: garbage, a file cut short or grown. `hash_bytes` is the length of the repository's
// object names.
std::optional<IndexShape> index_shape(std::string_view index, std::size_t hash_bytes);
// "<common_dir>/halyard/indexes/<name>--<nonce>": the index that capture starts from, kept where
// no worker writes. Provisioning puts there the index `git worktree add` wrote, and each capture
// that staged puts there what it staged.
std::string kept_index_dir(const std::string& common_dir, const SubtaskEntry& entry);
// Copies the admin directory's index (and the shared index a split one names) into the kept
// index's directory; a subtask whose index cannot be kept is captured from its pinned commit.
async::Async<void> keep_index(const Geometry& geometry, const SubtaskEntry& entry);
// Keeps the index of take_worker_place's git directory for the next capture, then moves it over
// the worker's admin index (whatever
// is there is replaced, not written through); failures are ignored.
async::Async<void> hand_back_index(const Geometry& geometry, const SubtaskEntry& entry);
// Removes the git directory of take_worker_place; failures are ignored.
async::Async<void> drop_worker_place(std::string common_dir, SubtaskEntry entry);

// The capture's place (take_worker_place) with the user's global excludes in force, as in the
// user's own git: the file that core.excludesFile of the user's global configuration names, or
// git's default "$XDG_CONFIG_HOME/git/ignore" (~/.config/git/ignore), copied into the place's git
// directory when it is a regular file of modest size. Nothing else of the user's configuration
// is taken; an excludes file that the repository's configuration names stays in force.
async::Async<GitPlace> with_users_excludes(GitPlace place);

// ".git" in any case: the name git gives its own directory, on a file system that folds case too.
bool is_git_dir_name(std::string_view name);
// Whether `path`, relative to a worktree, names a place inside it as git and the file system
// resolve it: not absolute, and no empty, "." or ".." component nor one named ".git" in any case
// (one "/" at the end, as git lists a directory, is allowed).
bool is_plain_path(std::string_view path);

// What a worker left in its checkout that git must not be let near: a FIFO, a device or a
// socket (git opens a ".gitignore", ".gitattributes" or a nested HEAD it meets, and an open of
// a FIFO waits for a writer), and anything named ".git" below the top (a nested repository, or a
// file naming one, whose HEAD git reads wherever it is), and the folders the walk could not look
// into, each with why (what is in them is unknown, so nothing there is found clear). Paths
// relative to the checkout, "." for the checkout itself.
struct Plants {
  std::vector<std::string> special_files;
  std::vector<std::string> nested_repositories;
  std::vector<std::string> unreadable_folders;
};
// Walks the checkout at `root` without following links or opening anything but directories.
async::Async<Plants> find_plants(std::string root);

// A path for a message: valid UTF-8 as it is, every byte that is not part of it as \xHH.
std::string printable_path(std::string_view path);

// Deletes a worker checkout with everything in it when its canonical path lies strictly below
// "<toplevel>/.worktrees/"; the deletion never follows a link and its failures are ignored.
async::Async<void> delete_checkout(const std::string& toplevel, const std::string& worker_root);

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
// it with everything its worker left there ("locked", a FIFO, a forged "gitdir"), and the index
// kept for it; best effort.
async::Async<void> remove_admin_dir(const std::string& common_dir, const SubtaskEntry& entry);
// Why a subtask's worktree is locked while it is ours ("locked" holds it with a line feed).
std::string lock_reason(const SubtaskEntry& entry);
// Puts back, in the admin directory of a subtask that may still be working, the files git reads
// of every worktree when it lists them ("gitdir", "commondir", "HEAD", "index", "locked") where
// they are anything but what git itself would have left; best effort.
async::Async<void> restore_admin_files(const std::string& common_dir, const SubtaskEntry& entry);
// remove_worktree_and_branch in a repository whose common directory is known.
async::Async<void> remove_subtask(const Geometry& geometry, const SubtaskEntry& entry, bool force);

}  // namespace agent_subtask::internal
