#pragma once

// agent_subtask — a git worktree and branch of its own for each write-capable worker, the
// registry of these subtasks under the repository's git common directory, the capture of a
// worker's changes as one commit, and hand-off or discard of the result.
//
// The life of one subtask, as the subagent launcher drives it:
//   Result<Provisioned> made = co_await provision(workspace, "parser", {"src/parser"}, nonce,
//                                                 parent_session);
//     Err{message}: refused ("subtask name must be ...", overlapping allowed_paths, a git
//     failure); nothing is left behind. Provisioned{entry, geometry}: entry.worker_root is the
//     worker's checkout on entry.branch ("halyard/<name>--<nonce>") forked at entry.base_oid,
//     state Running. The worker gets geometry.worker_deny_roots() as the roots it never writes.
//   CaptureResult captured = co_await capture(geometry, entry);   // after the worker ended
//     captured.entry is Committed (commit_oid on the branch), Captured (captured.defects say why
//     nothing was committed) or NoChanges (worktree and branch removed); captured.notes say
//     what was done. A git failure leaves the entry as it was, its text the last defect.
//   Result<SubtaskEntry> released = co_await hand_off(geometry, captured.entry);
//     Committed: the checkout goes, the branch with the commit stays for the parent to merge.
//   Result<SubtaskEntry> dropped = co_await discard(geometry, entry);
//     checkout and branch removed, state Discarded; Err when another checkout launched it, it
//     has already ended, or a merge of its commit is in progress.
// Start-up recovery: resolve_geometry(workspace), then load_entries(geometry.common_dir) and
// discard or hand off the active ones; git_require tells whether a branch is left.
//
// Failures: refusals and git failures are values (Err{message}, or defects of a capture). Only
// async::Cancelled and x::utf::InvalidUtf8 (git wrote text that is not UTF-8 where no file name
// can appear) are raised; capture turns even that into a defect. A file name that is not UTF-8
// is named in messages with its stray bytes as \xHH.
// Locking: provision, capture, hand_off and discard hold the repository while they change it or
// the registry: this process's mutex (repo_mutex(geometry.common_dir)), then the lock of
// "<common_dir>/halyard/lock" (taken out of every script's reach, platform/state_locks.h) that
// orders every halyard process of the repository. Neither is re-entrant, so none of them may be
// called by code that holds them. The lock is waited for a minute at most, and not at all once
// the caller is cancelled (shielded or not): the operation then fails with a value.
// Git runs as the bare program `git` from PATH, with PATH and HOME as the only variables of
// ours, without global or system configuration (capture takes just one path from the user's
// global configuration: the excludes file, read as a file of its own), with no transport allowed
// (so it never fetches) and with every program that configuration names switched off
// (git_config.h). Capture reaches
// a worker's checkout through a git directory of its own that holds a copy of the worker's HEAD
// (GitPlace): of the worker's admin directory only the index is read, never its configuration;
// its submodules are never entered.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent_subtask/git_config.h"
#include "async/async.h"
#include "async/mutex.h"
#include "x/json.h"

namespace agent_subtask {

// A refusal or failure reported as a value: one message text.
struct Err {
  std::string message;
};
template <class T>
using Result = std::variant<T, Err>;

// ---- git runner and repository mutex ----

inline constexpr int32_t git_timeout_ms = 30000;
inline constexpr int32_t worktree_add_timeout_ms = 60000;

// What git wrote to its standard output, and to its standard error (every byte that is not
// UTF-8 shown as \xHH): a listing or a value is read from the output alone, so a warning never
// becomes part of it. The exit code is -1 for a time-out ("git timed out after <limit>ms") and
// for a git that could not be run ("git spawn failed: <error>"), both texts in output and errors.
struct GitResult {
  int32_t exit_code = 0;
  std::string output;
  std::string errors;

  // Why git failed, for a message: its standard error, or its output when it wrote no error.
  std::string_view said() const { return errors.empty() ? output : errors; }
};

// Where git runs. With `git_dir` empty git finds its repository from `directory` (a checkout of
// our own). A worker's checkout is run with GIT_DIR, GIT_COMMON_DIR and GIT_WORK_TREE taken from
// our record (worker_place), never from the ".git" file or the "commondir" file the worker can
// rewrite. `settings` are switched-off drivers beyond the fixed ones (git_config.h). A non-empty
// `index_file` is the index git reads and writes (GIT_INDEX_FILE) in place of the git
// directory's own.
struct GitPlace {
  std::string directory;
  std::string git_dir;
  std::string common_dir;
  std::vector<ConfigSetting> settings;
  std::string index_file;

  // A checkout of our own, where git finds its repository.
  static GitPlace at(std::string directory) {
    return GitPlace{std::move(directory), {}, {}, {}, {}};
  }
};

// Runs git with `args` (without the leading "git") in `cwd` under a time limit; the child is
// gone when the call returns. Never raises for git's own failure. Git reads no global or system
// configuration and starts no program that configuration names (programs_off).
async::Async<GitResult> git_run(std::vector<std::string> args, std::string cwd,
                                int32_t timeout_ms = git_timeout_ms);
async::Async<GitResult> git_run(std::vector<std::string> args, GitPlace place,
                                int32_t timeout_ms = git_timeout_ms);
// git_run for a listing of paths: the output is the bytes git wrote, which need not be UTF-8
// (a file name is any bytes but "/" and NUL), so it never raises InvalidUtf8.
async::Async<GitResult> git_list(std::vector<std::string> args, GitPlace place,
                                 int32_t timeout_ms = git_timeout_ms);
// git_list with the file at `input_path` as git's standard input.
async::Async<GitResult> git_list_fed(std::vector<std::string> args, GitPlace place,
                                     std::string input_path, int32_t timeout_ms = git_timeout_ms);
// The output on exit 0, else Err("git <args joined by spaces> failed (exit <code>): <said>").
async::Async<Result<std::string>> git_require(std::vector<std::string> args, std::string cwd,
                                              int32_t timeout_ms = git_timeout_ms);
async::Async<Result<std::string>> git_require(std::vector<std::string> args, GitPlace place,
                                              int32_t timeout_ms = git_timeout_ms);
// The place with every filter driver that its configuration defines switched off; one git run.
async::Async<GitPlace> with_drivers_off(GitPlace place);
// The process-wide mutex of a repository, keyed by the exact text of its geometry's
// `common_dir`; created on first use and kept for the life of the process.
async::Mutex& repo_mutex(const std::string& key);

// ---- subtask record and registry ----

enum class SubtaskState {
  Provisioning,
  Running,
  Captured,
  Committed,
  Conflicted,
  Integrated,
  Discarded,
  NoChanges,
};

// The variant name, as in files and messages ("NoChanges").
std::string_view to_repr(SubtaskState state);
std::optional<SubtaskState> state_from_name(std::string_view name);
// Integrated, Discarded and NoChanges: no worktree or branch left to manage.
bool is_terminal(SubtaskState state);

// One worker subtask; its identity is (name, nonce). Fields in the order of the file's keys.
struct SubtaskEntry {
  int32_t schema_version = 1;
  std::string name;
  std::string nonce;
  std::string branch;
  SubtaskState state = SubtaskState::Provisioning;
  std::string base_oid;
  std::string worker_root;
  std::string worker_admin_dir;
  std::vector<std::string> allowed_paths;
  std::optional<std::string> parent_session;
  std::optional<std::string> commit_oid;
  std::optional<std::string> origin_head_before;
  std::vector<std::string> conflict_paths;
  std::vector<std::string> defects;
  bool handed_off = false;

  // Handed off or ended; a subtask that is not released is active.
  bool is_released() const { return handed_off || is_terminal(state); }
  // The compact file form keeps the key order; absent optional fields are left out.
  x::json::Json to_json() const;
  // Nothing when the value is not a record (the reason is never shown).
  static std::optional<SubtaskEntry> from_json(const x::json::Json& value);
  friend bool operator==(const SubtaskEntry&, const SubtaskEntry&) = default;
};

// Adds conflict_paths [], defects [] and handed_off false where an older record lacks them.
void with_default_lists(x::json::Json& value);
// Whether a record read back from disk may be acted on: a slug name, a nonce of
// [A-Za-z0-9._-]+ other than "." and "..", the branch "halyard/<name>--<nonce>" and object ids
// of 40 or 64 hex digits.
bool is_usable(const SubtaskEntry& entry);

// "<common_dir>/halyard/subtasks" and "<registry_dir>/<name>--<nonce>.json".
std::string registry_dir(std::string_view common_dir);
std::string entry_path(std::string_view common_dir, const SubtaskEntry& entry);

// Writes the record through "<file>.tmp" and a rename, so readers see the old or the new
// record whole. Err("could not write registry entry: ..." / "could not commit registry entry:
// ...").
async::Async<Result<std::monostate>> save_entry(std::string common_dir, SubtaskEntry entry);

struct LoadedEntries {
  std::vector<SubtaskEntry> entries;
  // Names of the ".json" files that could not be read, decoded or used.
  std::vector<std::string> unusable;
};
// Every record in directory order; a missing registry gives two empty lists.
async::Async<LoadedEntries> load_entries(std::string common_dir);
// The saved record of the same name and nonce, or `entry` itself when there is none.
async::Async<SubtaskEntry> reload_entry(std::string common_dir, SubtaskEntry entry);

// ---- repository geometry ----

struct Geometry {
  std::string toplevel;
  std::string common_dir;
  std::vector<std::string> worktrees;

  // common_dir, then every worktree, each once.
  std::vector<std::string> worker_deny_roots() const;
  // Whether this checkout launched the subtask (its worktree lies in our ".worktrees").
  bool is_integration_target_for(const SubtaskEntry& entry) const;
};

// The place of a worker's checkout: its admin directory as recorded at provisioning (or, for a
// record without one, where git puts it) and the geometry's common directory.
GitPlace worker_place(const Geometry& geometry, const SubtaskEntry& entry);
// The geometry of a workspace that must be a repository's toplevel. The worktrees are read from
// the admin directories, a subtask's from our record, never from what its worker wrote there.
// The user's git is asked first which repositories of other users it trusts, for this and every
// later git of this process.
async::Async<Result<Geometry>> resolve_geometry(std::string workspace);
// The real path without trailing slashes; the path itself when it cannot be resolved.
async::Async<std::string> canonical(std::string path);
std::string absolutize_against(std::string_view path, std::string_view base);
// The pieces between "/" characters, empty ones included.
std::vector<std::string> components(std::string_view path);

// ---- provisioning ----

struct Provisioned {
  SubtaskEntry entry;
  Geometry geometry;
  // The folders of the base commit's submodules in the checkout, relative to it, for the worker's
  // sandbox to keep read-only: git at the top of the checkout enters one that holds a ".git". A
  // path that is not UTF-8 is cut before its first component that is not, so it still names a
  // folder holding the submodule.
  std::vector<std::string> submodule_folders;
};

// The index halyard keeps for a subtask's worktree, which capture starts from; a worker's
// scripts start their git from copies of it. It may be missing.
std::string kept_index_path(const Geometry& geometry, const SubtaskEntry& entry);

// The worker's worktree and branch, recorded as Running; all or nothing for ordinary failures.
async::Async<Result<Provisioned>> provision(std::string workspace, std::string name,
                                            std::vector<std::string> allowed_paths,
                                            std::string nonce,
                                            std::optional<std::string> parent_session);
// [a-z0-9][a-z0-9-]{0,39}
bool is_valid_name(std::string_view name);
// [A-Za-z0-9._-]+ other than "." and "..": safe as one path component and in a branch name.
bool is_valid_nonce(std::string_view nonce);
// Trimmed, trailing "/" removed, duplicates dropped; Err for an unusable entry.
Result<std::vector<std::string>> normalize_allowed_paths(const std::vector<std::string>& raw);
// Whether some entry of one list is a component-wise prefix of an entry of the other.
bool paths_overlap(const std::vector<std::string>& first, const std::vector<std::string>& second);
// provision after the geometry is known; the caller holds the repository mutex.
async::Async<Result<Provisioned>> provision_locked(Geometry geometry, std::string name,
                                                   std::vector<std::string> allowed_paths,
                                                   std::string nonce,
                                                   std::optional<std::string> parent_session);
// Removes the worktree and record of a failed provisioning; the branch only when this
// provisioning created it.
async::Async<void> rollback_provision(const Geometry& geometry, const SubtaskEntry& entry,
                                      bool delete_branch);
// Copies "<source_root>/.tarnhub" into the worktree with `cp -R` when it exists; best effort.
async::Async<void> copy_tarnhub(std::string source_root, std::string worktree_root,
                                int32_t timeout_ms = worktree_add_timeout_ms);

// ---- capture ----

// One entry of a NUL-separated git listing; a rename's source is a Change of its own whose
// status ends in "-source".
struct Change {
  std::string path;
  std::string status;
  friend bool operator==(const Change&, const Change&) = default;
};

struct CaptureResult {
  SubtaskEntry entry;
  std::vector<std::string> notes;
  std::vector<std::string> defects;
};

// Turns the worker's changes into one commit on its branch, or records why not.
async::Async<CaptureResult> capture(Geometry geometry, SubtaskEntry entry);
// Saves the entry with a new state and defect list. When the save fails the entry stays as it
// was and the registry's message becomes the last defect.
async::Async<CaptureResult> settle(const Geometry& geometry, const SubtaskEntry& entry,
                                   SubtaskState state, std::vector<std::string> notes,
                                   std::vector<std::string> defects);
std::vector<Change> parse_status_z(std::string_view output);
std::vector<Change> parse_diff_name_status_z(std::string_view output);
// The paths of `changes` outside every allowed prefix, each once, in order.
std::vector<std::string> scope_violations(const std::vector<Change>& changes,
                                          const std::vector<std::string>& allowed_paths);
// Paths whose raw diff line turns a non-gitlink into a gitlink (mode 160000).
std::vector<std::string> gitlink_introductions_in_raw_z(std::string_view output);
// Paths whose raw diff line leaves a symbolic link (new mode 120000); of a rename or copy, the
// destination.
std::vector<std::string> link_paths_in_raw_z(std::string_view output);
// Where the symbolic link at `path` (relative to the tree's root) with `target` leads, as it is
// resolved through the tree's links (`links`: each link's path and target), the last component
// included: outside the root (an absolute target, or a ".." that climbs above the root), into the
// repository's own state (a component named ".git" in any case, ".halyard" or ".worktrees", where
// git's files, the sessions and the other workers' checkouts live), or nowhere else. A chain of
// more than 40 links leads nowhere and so stays inside.
enum class LinkReach { Inside, Outside, RepositoryState };
LinkReach link_reach(std::string_view path, std::string_view target,
                     const std::map<std::string, std::string>& links);

// ---- hand-off, discard and removal ----

// Both remove the subtask's admin directory with whatever its worker left there; a hand-off
// keeps the branch, and the checkout too unless its change was committed.
async::Async<Result<SubtaskEntry>> hand_off(Geometry geometry, SubtaskEntry entry);
async::Async<Result<SubtaskEntry>> discard(Geometry geometry, SubtaskEntry entry);
// Deletes the checkout (only below "<directory>/.worktrees/", never through a link) and its
// admin directory, prunes git's worktree list and deletes the branch; failures are ignored.
async::Async<void> remove_worktree_and_branch(std::string directory, SubtaskEntry entry,
                                              bool force);
// Whether `directory`'s MERGE_HEAD is `commit`.
async::Async<bool> merge_in_progress_of(std::string directory, std::string commit);

}  // namespace agent_subtask
