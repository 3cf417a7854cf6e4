#include <algorithm>

#include "agent_subtask/agent_subtask.h"
#include "agent_subtask/internal/shared.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "async/process.h"
#include "async/timeout.h"
#include "x/text.h"
#include "x/utf.h"

namespace agent_subtask {

namespace fs = async::fs;

Result<std::vector<std::string>> normalize_allowed_paths(const std::vector<std::string>& raw) {
  std::vector<std::string> normalized;
  for (const std::string& entry : raw) {
    std::string_view path = x::text::trim(entry);
    while (!path.empty() && path.back() == '/')
      path.remove_suffix(1);
    if (path.empty() || path.front() == '/') {
      return Err{"allowed_paths entries must be non-empty relative prefixes: " + entry};
    }
    if (path.find('\\') != std::string_view::npos) {
      return Err{"allowed_paths entries must use forward slashes: " + entry};
    }
    for (std::string_view piece : internal::split(path, '/')) {
      if (piece.empty() || piece == "." || piece == "..") {
        return Err{"allowed_paths entries must not contain empty, `.`, or `..` components: " +
                   entry};
      }
    }
    if (std::find(normalized.begin(), normalized.end(), path) == normalized.end()) {
      normalized.emplace_back(path);
    }
  }
  return normalized;
}

namespace {

bool is_component_prefix(const std::vector<std::string>& prefix,
                         const std::vector<std::string>& path) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

}  // namespace

bool paths_overlap(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  for (const std::string& x : first) {
    const std::vector<std::string> x_parts = components(x);
    for (const std::string& y : second) {
      const std::vector<std::string> y_parts = components(y);
      if (is_component_prefix(x_parts, y_parts) || is_component_prefix(y_parts, x_parts)) {
        return true;
      }
    }
  }
  return false;
}

namespace {

// The first active record that the new subtask clashes with, as a refusal.
std::optional<Err> clash_with_active(const std::vector<SubtaskEntry>& entries,
                                     const std::string& name,
                                     const std::vector<std::string>& allowed_paths) {
  for (const SubtaskEntry& other : entries) {
    if (other.is_released()) continue;
    if (other.name == name) {
      return Err{"a subtask named " + name + " is already active (state " +
                 std::string(to_repr(other.state)) + "); pick another name or wait for it to end"};
    }
    if (paths_overlap(other.allowed_paths, allowed_paths)) {
      return Err{"allowed_paths overlap active subtask " + other.name + " (" +
                 internal::join(other.allowed_paths, ", ") +
                 "); partitions must be disjoint — wait for it to end"};
    }
  }
  return std::nullopt;
}

// The paths of the submodules (gitlinks) in the NUL-separated `ls-tree -r -z` listing.
std::vector<std::string> gitlinks_of(std::string_view listing) {
  std::vector<std::string> paths;
  for (std::string_view record : internal::split(listing, '\0')) {
    // "<mode> <type> <object>\t<path>": only the mode field says gitlink, since a path may
    // itself contain " 160000 ".
    if (record.substr(0, record.find(' ')) != "160000") continue;
    const std::size_t tab = record.rfind('\t');
    if (tab == std::string_view::npos) continue;
    paths.emplace_back(record.substr(tab + 1));
  }
  return paths;
}

// The submodule that an allowed path covers.
std::optional<std::string> covered_submodule(const std::vector<std::string>& gitlinks,
                                             const std::vector<std::string>& allowed_paths) {
  for (const std::string& path : gitlinks) {
    if (scope_violations({Change{path, "gitlink"}}, allowed_paths).empty()) return path;
  }
  return std::nullopt;
}

// The submodule inside whose folder an allowed path lies. Nothing written there is ever committed
// (git refuses paths inside a submodule), and the file tools would write its ".git" there for the
// user's git to enter.
std::optional<std::string> entered_submodule(const std::vector<std::string>& gitlinks,
                                             const std::vector<std::string>& allowed_paths) {
  for (const std::string& path : gitlinks) {
    const std::vector<std::string> folder = components(path);
    for (const std::string& allowed : allowed_paths) {
      const std::vector<std::string> parts = components(allowed);
      if (parts.size() > folder.size() && is_component_prefix(folder, parts)) return path;
    }
  }
  return std::nullopt;
}

// The folders holding the submodules, as Provisioned::submodule_folders says; Err for a
// submodule whose first component is not UTF-8, since only the whole checkout would hold it.
Result<std::vector<std::string>> submodule_folders_of(const std::vector<std::string>& gitlinks) {
  std::vector<std::string> folders;
  for (const std::string& path : gitlinks) {
    std::size_t end = 0;
    while (end < path.size()) {
      const std::size_t next = std::min(path.find('/', end + 1), path.size());
      if (!x::utf::is_valid_utf8(std::string_view(path).substr(0, next))) break;
      end = next;
    }
    if (end == 0) {
      return Err{"the submodule " + internal::printable_path(path) +
                 " is named in bytes that are not UTF-8; its folder cannot be kept from the "
                 "worker"};
    }
    std::string folder = path.substr(0, end);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(std::move(folder));
  }
  return folders;
}

// ".worktrees/" keeps the worker checkouts out of the parent's status; ".tarnhub/" keeps the
// package cache copied into each checkout out of the worker's own changes. The file is only
// appended to, and left alone when it cannot be read, so its lines are never lost.
async::Async<void> ensure_excluded(const std::string& common_dir) {
  const std::string path = common_dir + "/info/exclude";
  std::string text;
  bool readable = true;
  try {
    text = co_await fs::read_file(path);
  } catch (const async::os_error::OSError& error) {
    readable = error.is_ENOENT();
  } catch (const std::exception&) {
    readable = false;
  }
  if (!readable) co_return;
  const std::vector<std::string_view> lines = internal::split(text, '\n');
  std::string addition;
  for (std::string_view wanted : {".worktrees/", ".tarnhub/"}) {
    if (std::find(lines.begin(), lines.end(), wanted) == lines.end()) {
      addition += wanted;
      addition += '\n';
    }
  }
  if (addition.empty()) co_return;
  if (!text.empty() && text.back() != '\n') addition.insert(0, "\n");
  try {
    co_await fs::write_file(path, std::move(addition), fs::CreateMode::CreateIfMissing, 0644,
                            fs::SyncMode::DataSync, true);
  } catch (const std::exception&) {
    // Not reported: worktrees then show in the parent's status, nothing else goes wrong.
  }
}

// Whether anything, a dangling link included, is at the path.
async::Async<bool> something_at(std::string path) {
  try {
    co_await fs::kind(std::move(path), false);
  } catch (const std::exception&) {
    co_return false;
  }
  co_return true;
}

// `git worktree add` reads the "gitdir", "HEAD" and "commondir" of every worktree, and blocks on
// a FIFO there. The admin directory of a subtask that was released is removed (an earlier
// hand-off may have left it); in that of one still active, which a worker of a process that
// died may have left, git's own files are put back.
async::Async<void> tidy_admin_dirs(const std::string& common_dir,
                                   const std::vector<SubtaskEntry>& entries) {
  std::vector<std::string> present;
  try {
    present = co_await fs::readdir(common_dir + "/worktrees", true, false, false);
  } catch (const std::exception&) {
    co_return;
  }
  for (const SubtaskEntry& entry : entries) {
    const std::optional<std::string> admin = internal::recorded_admin_dir(common_dir, entry);
    if (!admin) continue;
    const std::string name = admin->substr(admin->rfind('/') + 1);
    if (std::find(present.begin(), present.end(), name) == present.end()) continue;
    if (entry.is_released()) {
      co_await internal::remove_admin_dir(common_dir, entry);
    } else {
      co_await internal::restore_admin_files(common_dir, entry);
    }
  }
}

}  // namespace

async::Async<Result<Provisioned>> provision(std::string workspace, std::string name,
                                            std::vector<std::string> allowed_paths,
                                            std::string nonce,
                                            std::optional<std::string> parent_session) {
  if (!is_valid_name(name)) {
    co_return Err{"subtask name must be a short lowercase slug ([a-z0-9][a-z0-9-]{0,39}): " + name};
  }
  // The nonce becomes a path component and part of a branch name.
  if (!is_valid_nonce(nonce)) {
    co_return Err{"subtask nonce must be [A-Za-z0-9._-]+ and not . or ..: " + nonce};
  }
  Result<std::vector<std::string>> normalized = normalize_allowed_paths(allowed_paths);
  if (Err* refused = std::get_if<Err>(&normalized)) co_return std::move(*refused);
  Result<Geometry> geometry = co_await resolve_geometry(std::move(workspace));
  if (Err* refused = std::get_if<Err>(&geometry)) co_return std::move(*refused);
  Result<std::unique_ptr<internal::RepoLock>> held =
      co_await internal::lock_repository(std::get<Geometry>(geometry).common_dir);
  if (Err* refused = std::get_if<Err>(&held)) co_return std::move(*refused);
  co_return co_await provision_locked(std::move(std::get<Geometry>(geometry)), std::move(name),
                                      std::move(std::get<std::vector<std::string>>(normalized)),
                                      std::move(nonce), std::move(parent_session));
}

async::Async<Result<Provisioned>> provision_locked(Geometry geometry, std::string name,
                                                   std::vector<std::string> allowed_paths,
                                                   std::string nonce,
                                                   std::optional<std::string> parent_session) {
  const std::string& toplevel = geometry.toplevel;
  co_await internal::remember_identity(geometry);
  const LoadedEntries loaded = co_await load_entries(geometry.common_dir);
  if (std::optional<Err> clash = clash_with_active(loaded.entries, name, allowed_paths)) {
    co_return std::move(*clash);
  }
  // The argument lists are named: GCC 12 cannot keep a braced list alive across a co_await.
  std::vector<std::string> rev_parse_head{"rev-parse", "HEAD"};
  Result<std::string> head = co_await git_require(std::move(rev_parse_head), toplevel);
  if (Err* failed = std::get_if<Err>(&head)) co_return std::move(*failed);
  const std::string base(x::text::trim(std::get<std::string>(head)));
  // A listing of the whole tree: its file names need not be UTF-8, and one that is not
  // matters to no worker.
  std::vector<std::string> ls_tree{"ls-tree", "-r", "-z", "--end-of-options", base};
  const GitResult tree = co_await git_list(ls_tree, GitPlace::at(toplevel));
  if (tree.exit_code != 0) {
    co_return Err{"git " + internal::join(ls_tree, " ") + " failed (exit " +
                  std::to_string(tree.exit_code) + "): " + internal::printable_path(tree.said())};
  }
  const std::vector<std::string> gitlinks = gitlinks_of(tree.output);
  if (std::optional<std::string> submodule = covered_submodule(gitlinks, allowed_paths)) {
    co_return Err{"allowed_paths cover the submodule " + internal::printable_path(*submodule) +
                  "; submodule slices are not supported (v1)"};
  }
  if (std::optional<std::string> submodule = entered_submodule(gitlinks, allowed_paths)) {
    co_return Err{"allowed_paths lie inside the submodule " + internal::printable_path(*submodule) +
                  "; submodule slices are not supported (v1)"};
  }
  Result<std::vector<std::string>> submodule_folders = submodule_folders_of(gitlinks);
  if (Err* refused = std::get_if<Err>(&submodule_folders)) co_return std::move(*refused);
  co_await ensure_excluded(geometry.common_dir);
  co_await tidy_admin_dirs(geometry.common_dir, loaded.entries);

  const std::string stem = name + "--" + nonce;
  const std::string branch = "halyard/" + stem;
  const std::string relative = ".worktrees/" + stem;
  const std::string absolute = toplevel + "/" + relative;
  const bool taken = co_await something_at(absolute);
  if (taken) co_return Err{absolute + " already exists"};
  // A branch that was there before must survive the rollback of a failed `worktree add`.
  std::vector<std::string> verify_branch{"rev-parse", "-q", "--verify", "--end-of-options",
                                         "refs/heads/" + branch};
  const GitResult existing = co_await git_run(std::move(verify_branch), toplevel);
  const bool branch_existed = existing.exit_code == 0;

  SubtaskEntry entry;
  entry.name = name;
  entry.nonce = nonce;
  entry.branch = branch;
  entry.state = SubtaskState::Provisioning;
  entry.base_oid = base;
  entry.worker_root = absolute;
  entry.allowed_paths = std::move(allowed_paths);
  entry.parent_session = std::move(parent_session);
  Result<std::monostate> saved = co_await save_entry(geometry.common_dir, entry);
  if (Err* failed = std::get_if<Err>(&saved)) co_return std::move(*failed);

  // The checkout runs no filter driver, as capture runs none: what the worker gets is what it
  // hands back.
  GitPlace checkout = co_await with_drivers_off(GitPlace::at(toplevel));
  // Locked from the start: git's prune (also the one `git gc` runs) then never drops it, whatever
  // another worker writes into its own admin directory to pass for this checkout.
  const std::string reason = internal::lock_reason(entry);
  std::vector<std::string> add{"worktree", "add",  relative,           "-b", branch, "--lock",
                               "--reason", reason, "--end-of-options", base};
  Result<std::string> added =
      co_await git_require(std::move(add), std::move(checkout), worktree_add_timeout_ms);
  if (Err* failed = std::get_if<Err>(&added)) {
    co_await rollback_provision(geometry, entry, !branch_existed);
    co_return std::move(*failed);
  }
  const std::string root = co_await canonical(absolute);
  std::vector<std::string> admin_dir{"rev-parse", "--absolute-git-dir"};
  Result<std::string> admin = co_await git_require(std::move(admin_dir), root);
  if (Err* failed = std::get_if<Err>(&admin)) {
    co_await rollback_provision(geometry, entry, true);
    co_return std::move(*failed);
  }
  entry.state = SubtaskState::Running;
  entry.worker_root = root;
  entry.worker_admin_dir =
      co_await canonical(std::string(x::text::trim(std::get<std::string>(admin))));
  saved = co_await save_entry(geometry.common_dir, entry);
  if (Err* failed = std::get_if<Err>(&saved)) {
    co_await rollback_provision(geometry, entry, true);
    co_return std::move(*failed);
  }
  // Before any worker runs, the index is git's own: the capture starts from it.
  co_await internal::keep_index(geometry, entry);
  co_await copy_tarnhub(toplevel, root);
  co_return Provisioned{std::move(entry), std::move(geometry),
                        std::get<std::vector<std::string>>(std::move(submodule_folders))};
}

namespace {

// The record with the admin directory `git worktree add` made for its checkout, when the record
// does not name one yet: the directory git names after the checkout, if its "gitdir" names the
// checkout (no worker has run, so only git wrote it). The rollback removes just that one.
async::Async<SubtaskEntry> with_added_admin_dir(const Geometry& geometry, SubtaskEntry entry) {
  if (internal::recorded_admin_dir(geometry.common_dir, entry)) co_return entry;
  constexpr int64_t max_gitdir_bytes = 4096;
  const std::string admin = geometry.common_dir + "/worktrees/" + entry.name + "--" + entry.nonce;
  const std::optional<std::string> gitdir =
      co_await internal::read_small_file(admin + "/gitdir", max_gitdir_bytes);
  const std::string root = co_await canonical(entry.worker_root);
  if (gitdir == root + "/.git\n") entry.worker_admin_dir = admin;
  co_return entry;
}

}  // namespace

async::Async<void> rollback_provision(const Geometry& geometry, const SubtaskEntry& provisioned,
                                      bool delete_branch) {
  const SubtaskEntry entry = co_await with_added_admin_dir(geometry, provisioned);
  if (delete_branch) {
    co_await internal::remove_subtask(geometry, entry, true);
  } else {
    co_await internal::delete_checkout(geometry.toplevel, entry.worker_root);
    co_await internal::remove_admin_dir(geometry.common_dir, entry);
  }
  try {
    co_await fs::remove(entry_path(geometry.common_dir, entry));
  } catch (const std::exception&) {
    // Best effort: a record left behind is reported by the launcher's start-up recovery.
  }
}

async::Async<void> copy_tarnhub(std::string source_root, std::string worktree_root,
                                int32_t timeout_ms) {
  const std::string source = source_root + "/.tarnhub";
  bool present = false;
  try {
    present = co_await fs::exists(source);
  } catch (const std::exception&) {
    // A cache that cannot be looked at is treated as absent.
  }
  if (!present) co_return;
  try {
    auto copy = [&]() {
      std::vector<std::string> args{"-R", source, worktree_root + "/.tarnhub"};
      return async::process::run("cp", std::move(args));
    };
    co_await async::with_timeout_opt(timeout_ms, copy);
  } catch (const std::exception&) {
    // The copy only saves the worker a download; provisioning succeeds without it.
  }
}

}  // namespace agent_subtask
