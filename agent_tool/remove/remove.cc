/*
 * Deletes a file or a directory tree only if it still matches a snapshot taken before approval was
 * sought. A call decodes its arguments, enters the map's access section, captures the target,
 * works out whether approval is needed, asks for authorization, captures again and compares.
 * Deletion then walks the snapshot, children before parents, through directory descriptors checked
 * against the recorded device and inode. The snapshot keeps entries and components as parallel
 * lists with the target last, and much of the code relies on that order. The shared FileStateMap
 * says what the agent created and forgets each path once it is gone.
 */
#include "agent_tool/remove/remove.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "agent_tool/internal/auto_check/summary.h"
#include "agent_tool/internal/error.h"
#include "agent_tool/internal/permission/permission.h"
#include "async/blocking.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "async/os_path.h"
#include "internal/workspace_path/workspace_path.h"

namespace agent_tool::remove {

namespace {

using x::json::Json;

constexpr std::string_view kDescription =
    "Delete a file or recursively delete a directory, with a non-empty reason.\n"
    "Unchanged session-created files and empty directories are removed automatically.\n"
    "Other files and nonempty directories require approval through the permission channel.\n"
    "If approval is unavailable, rejected, or cancelled, the target is kept.\n"
    "A file or tree changed while waiting must be reconsidered\n"
    "and approved again. Directory approval covers the whole captured tree.\n"
    "Workspace roots and their ancestors, symlinks (including inside a tree),\n"
    "and special files are refused. Valid paths outside the write scope require\n"
    "approval for this deletion only.\n"
    "Do not bypass a refusal with bdlx.\n"
    "Deleting .bdl/.bdl.md also runs tarn check and reports its feedback.";

constexpr std::string_view kSymlinkRefusal =
    "not a regular file or directory; symlinks and special files cannot be removed";
// Raised when a fresh inspection differs from the snapshot and when the descriptor walk meets a
// different node. Entries deleted before that point are not restored.
constexpr std::string_view kChangedDuringDeletion =
    "directory changed during deletion; remaining entries were kept";

Json parameters() {
  return Json::object(
      {{"type", "object"},
       {"properties",
        Json::object(
            {{"path", Json::object({{"type", "string"}})},
             {"reason",
              Json::object({{"type", "string"},
                            {"description",
                             "A short, non-empty explanation of why this file or directory is "
                             "being\ndeleted, recorded in the result for auditing. A blank "
                             "reason is rejected."}})}})},
       {"required", Json::array({"path", "reason"})}});
}

enum class NodeKind { Directory, File, Other };

struct NodeJob {
  std::string path;
  // Starts as Other, so a path through inspect_path that returns 0 without settling the kind ends
  // in the symlink refusal.
  NodeKind kind = NodeKind::Other;
  uint64_t device = 0;
  uint64_t inode = 0;
  std::string digest;
};

// The node's kind without following a final link; a regular file is opened without following
// links and without blocking, checked to be the node seen, and digested in chunks.
int64_t inspect_path(NodeJob& job) {
  struct stat status {};
  if (::lstat(job.path.c_str(), &status) != 0) return -1;
  job.device = status.st_dev;
  job.inode = status.st_ino;
  if (S_ISDIR(status.st_mode)) {
    // A directory is not opened or digested here; visit records its contents as entries of their
    // own.
    job.kind = NodeKind::Directory;
    return 0;
  }
  if (!S_ISREG(status.st_mode)) return 0;
  // The path may have been replaced since lstat. O_NOFOLLOW makes a new link fail with ELOOP, and
  // O_NONBLOCK keeps the open from waiting on a new FIFO.
  int fd = ::open(job.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // ELOOP means the final name is now a link, which is reported as a refused kind and not as a
  // system error.
  if (fd < 0) return errno == ELOOP ? 0 : -1;
  // Ties the descriptor to the node lstat saw. If device, inode or type differ, nothing is
  // digested and the kind stays Other.
  struct stat opened {};
  int64_t result = 0;
  if (::fstat(fd, &opened) != 0) {
    result = -1;
  } else if (S_ISREG(opened.st_mode) && opened.st_dev == status.st_dev &&
             opened.st_ino == status.st_ino) {
    if (agent_tool::internal::permission::stream_digest(fd, job.digest) != 0) {
      result = -1;
    } else {
      job.kind = NodeKind::File;
    }
  }
  // close may overwrite errno, so the value left by a failed call is saved and put back for the
  // caller.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return result;
}

// One deletion, expressed as a walk. For target /w/a and the file a/b/c.txt, parent is /w, names
// are a, b, c.txt, and identities hold those of a and b.
struct DeleteJob {
  std::string parent;
  // From the target's own name down to the entry's name.
  std::vector<std::string> names;
  // The captured identity of every directory among `names` (all but a file entry's last).
  std::vector<std::pair<uint64_t, uint64_t>> identities;
  bool is_directory = false;
  // Set when the disk no longer matches the capture. The return value is then 0, which keeps this
  // refusal apart from a system error.
  bool changed = false;
};

// Opens the directories from the target's parent down through descriptors that never follow a
// link, checks each against its capture and unlinks the entry from the last one.
int64_t delete_entry(DeleteJob& job) {
  int fd = ::open(job.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  auto same = [](const struct stat& status, const std::pair<uint64_t, uint64_t>& identity) {
    return status.st_dev == identity.first && status.st_ino == identity.second;
  };
  int64_t result = 0;
  // Opens all names but the last. When the target itself is the entry there is one name, and the
  // loop does not run.
  for (size_t i = 0; i + 1 < job.names.size(); ++i) {
    int next = ::openat(fd, job.names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    // One descriptor is held at a time; each directory is opened relative to the one before it, so
    // a rename higher up cannot redirect the walk.
    fd = next;
    if (fd < 0) {
      // The name was a directory at capture, so finding a link, a non-directory or nothing there
      // counts as a change. No descriptor is open at this point.
      if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) {
        job.changed = true;
        return 0;
      }
      return -1;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      result = -1;
      break;
    }
    // identities[i] belongs to names[i], so a directory swapped for another of the same name is
    // caught before anything inside it is touched.
    if (!same(status, job.identities[i])) {
      job.changed = true;
      break;
    }
  }
  if (result == 0 && !job.changed) {
    struct stat status {};
    const std::string& last = job.names.back();
    // Looks the entry up relative to the directory just checked. A file has no item in identities,
    // so here it is tested only for being regular; the comparison with its captured version
    // happens earlier, in delete_directory or remove_captured.
    if (::fstatat(fd, last.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      job.changed = errno == ENOENT;
      result = job.changed ? 0 : -1;
    } else if (job.is_directory ? !S_ISDIR(status.st_mode) || !same(status, job.identities.back())
                                : !S_ISREG(status.st_mode)) {
      job.changed = true;
    } else if (::unlinkat(fd, last.c_str(), job.is_directory ? AT_REMOVEDIR : 0) != 0) {
      // AT_REMOVEDIR works on empty directories only, so an entry added since the capture makes
      // the call fail and the directory stays.
      result = -1;
    }
  }
  int saved = errno;
  ::close(fd);
  errno = saved;
  return result;
}

// The target's parent and own name, trailing separators ignored.
std::pair<std::string, std::string> split_target(std::string_view target) {
  // For example "/w/a/" gives "/w" and "a", "/a" gives "/" and "a", and a bare "a" gives "." and
  // "a". Stopping at one character keeps "/" from becoming empty.
  size_t end = target.size();
  while (end > 1 && target[end - 1] == '/')
    --end;
  std::string_view trimmed = target.substr(0, end);
  size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(trimmed)};
  return {slash == 0 ? "/" : std::string(trimmed.substr(0, slash)),
          std::string(trimmed.substr(slash + 1))};
}

async::Async<void> delete_node(const std::string& target, const RemovalVersion& version,
                               size_t index) {
  // The same index in entries and components describes the same node; components are relative to
  // the target and empty for the target itself.
  const auto& [path, expected] = version.entries[index];
  const std::vector<std::string>& components = version.components[index];
  auto job = std::make_unique<DeleteJob>();
  auto [parent, name] = split_target(target);
  job->parent = async::os_path::encode(parent);
  job->names.push_back(async::os_path::encode(name));
  for (const std::string& component : components)
    job->names.push_back(async::os_path::encode(component));
  job->is_directory = expected.is_directory();
  // The identities of the directories on the way: the target, then each prefix of components.
  std::map<std::vector<std::string>, std::pair<uint64_t, uint64_t>> directories;
  for (size_t i = 0; i < version.entries.size(); ++i)
    if (version.entries[i].second.is_directory())
      directories[version.components[i]] = {version.entries[i].second.device,
                                            version.entries[i].second.inode};
  // A directory entry needs its own identity checked as well, a file entry only those above it.
  // For a single-file target this is 0 and no identity is collected.
  const size_t walked = job->is_directory ? job->names.size() : job->names.size() - 1;
  for (size_t depth = 0; depth < walked; ++depth) {
    std::vector<std::string> prefix(components.begin(),
                                    components.begin() + static_cast<std::ptrdiff_t>(depth));
    // Depth 0 gives the empty prefix, which is the target's key. Each directory above an entry was
    // captured by visit, so its prefix is present in the map.
    job->identities.push_back(directories[prefix]);
  }
  // The worker gets a plain pointer, so the job must outlive the blocking call; this coroutine's
  // frame owns it across the await.
  DeleteJob* borrowed = job.get();
  co_await async::run_blocking(
      [borrowed]() -> int64_t { return delete_entry(*borrowed); },
      async::os_path::path_context(job->is_directory ? "@fs.rmdir()" : "@fs.remove()", path));
  if (job->changed) agent_tool::fail(kChangedDuringDeletion);
}

// Captures a node and all below it, depth first. Each child gets its own extended copy of
// components, while version is one object shared by the whole recursion. A failure at any node
// abandons the whole capture, so one symlink deep in a tree refuses the tree.
async::Async<void> visit(std::string path, std::vector<std::string> components,
                         const std::string& real_root, const std::optional<WriteScope>& scope,
                         RemovalVersion& version) {
  std::string inspected = path;
  auto inspecting = inspect_node(std::move(inspected), scope);
  NodeVersion node = co_await std::move(inspecting);
  if (node.is_directory()) {
    const std::string& real = std::get<NodeVersion::Directory>(node.value).real_path;
    // Tested before the directory is listed, and on real paths, so a root reached through a link
    // higher up is still recognized.
    if (::internal::workspace_path::is_under_workspace_root(real, real_root))
      agent_tool::fail("cannot remove the workspace root or its ancestors");
    std::string listed = path;
    std::vector<std::string> names =
        co_await async::fs::readdir(std::move(listed), true, false, true);
    for (const std::string& name : names) {
      std::string child = ::internal::workspace_path::join_child_preserving_separator(path, name);
      std::vector<std::string> child_components = components;
      child_components.push_back(name);
      auto visiting =
          visit(std::move(child), std::move(child_components), real_root, scope, version);
      co_await std::move(visiting);
    }
  }
  // Recorded after the children, so each directory follows its contents and the target comes last:
  // d/s/f, then d/s, then d. Both lists must be appended together to keep their indexes aligned.
  version.entries.emplace_back(std::move(path), std::move(node));
  version.components.push_back(std::move(components));
}

async::Async<ToolAction> delete_file(const std::string& target, const std::string& reason,
                                     FileStateMap& map, const RemovalVersion& version,
                                     const std::optional<WriteScope>& scope) {
  // Asks the scope once more right before deleting, since the answer may differ from the one given
  // during inspection.
  if (scope) {
    std::string checked = target;
    std::optional<std::string> denied = co_await scope->deny_reason(std::move(checked));
    if (denied) co_return removal_error(target, "write blocked: " + *denied);
  }
  // The last entry is the target, and for a file it is the only one.
  co_await delete_node(target, version, version.entries.size() - 1);
  // Reached only if the deletion succeeded; a failure throws past this and leaves the file's
  // record in place.
  map.forget(target);
  std::string text = "ok: removed " + target + " (reason: " + reason + ")";
  std::string summary_path = target;
  text = co_await agent_tool::internal::auto_check::append_summary(std::move(summary_path),
                                                                   std::move(text));
  co_return respond(std::move(text), {}, false, brief_line("removed " + target, 72));
}

}  // namespace

// Going forward through the entries empties each directory before its own turn comes. Every entry
// is inspected again just before it is deleted, so a change found midway stops the loop with the
// rest of the tree untouched.
async::Async<ToolAction> delete_directory(const std::string& target, const std::string& reason,
                                          const RemovalVersion& version, FileStateMap& map,
                                          const std::optional<WriteScope>& scope) {
  for (size_t i = 0; i < version.entries.size(); ++i) {
    const auto& [path, expected] = version.entries[i];
    std::string inspected = path;
    auto inspecting = inspect_node(std::move(inspected), scope);
    NodeVersion current = co_await std::move(inspecting);
    // inspect_node fills a directory's version with real path, device and inode, none of which
    // change when its children are removed, so the earlier steps do not trip this test.
    if (!(current == expected)) agent_tool::fail(kChangedDuringDeletion);
    // Passes the target and an index, not the entry's path, because the walk starts at the
    // target's parent.
    co_await delete_node(target, version, i);
    // Records are dropped one at a time, so after a stop midway the map still knows the entries
    // that remain on disk.
    if (expected.is_directory()) {
      map.forget_directory(path);
    } else {
      map.forget(path);
    }
  }
  co_return respond("ok: recursively removed " + target + " (reason: " + reason + ")", {}, false,
                    brief_line("removed " + target, 72));
}

namespace {

async::Async<ToolAction> remove_captured(internal::decode::RemoveInput input, std::string target,
                                         std::string workspace, FileStateMap& map,
                                         AccessPermit& permit, std::optional<WriteScope> scope,
                                         std::optional<agent_runtime::ApprovalChannel> approval) {
  std::string captured = target;
  std::string root = workspace;
  // The first capture uses no scope, because authorization has not yet settled which one applies.
  // Later inspections use the scope that authorize returns.
  RemovalVersion before =
      co_await inspect_target(std::move(captured), std::move(root), std::nullopt);
  std::optional<std::string> reason = approval_reason(before, target, map);
  std::vector<std::string> targets;
  // Each entry of the tree is submitted for authorization, not just the target.
  for (const auto& entry : before.entries)
    targets.push_back(entry.first);
  Json details = Json::object({{"path", target}, {"reason", input.reason}});
  auto authorizing = agent_tool::internal::permission::authorize(
      std::move(targets), target, "remove", std::move(details), map, permit, scope, approval,
      std::move(reason));
  std::optional<WriteScope> effective = co_await std::move(authorizing);

  std::string recaptured = target;
  std::string root_again = workspace;
  RemovalVersion after =
      co_await inspect_target(std::move(recaptured), std::move(root_again), effective);
  // Waiting for approval can take long, and what was approved is the earlier snapshot. Any
  // difference ends the call before a single entry is deleted.
  if (!(after == before))
    co_return removal_error(target,
                            "file or directory changed while awaiting approval; deletion refused. "
                            "Reconsider and request approval again");
  // The list cannot be empty here: visit either records the target or throws.
  if (before.entries.back().second.is_directory()) {
    auto deleting = delete_directory(target, input.reason, before, map, effective);
    co_return co_await std::move(deleting);
  }
  auto deleting = delete_file(target, input.reason, map, before, effective);
  co_return co_await std::move(deleting);
}

}  // namespace

ToolAction removal_error(const std::string& path, const std::string& message) {
  return respond("error removing " + path + ": " + message, {}, true,
                 "remove " + brief_basename(path));
}

async::Async<NodeVersion> inspect_node(std::string path, std::optional<WriteScope> scope) {
  // With a scope, the write check comes before the disk is touched. Without one, as in the first
  // capture, it is skipped.
  if (scope) {
    std::string checked = path;
    std::optional<std::string> denied = co_await scope->deny_reason(std::move(checked));
    if (denied) agent_tool::fail("write blocked: " + *denied);
  }
  std::string probe = path;
  bool exists = co_await async::fs::exists(std::move(probe));
  // Gives a missing path a short message of its own instead of a system error from lstat.
  if (!exists) agent_tool::fail("no such file");
  auto job = std::make_unique<NodeJob>();
  job->path = async::os_path::encode(path);
  NodeJob* borrowed = job.get();
  co_await async::run_blocking([borrowed]() -> int64_t { return inspect_path(*borrowed); },
                               async::os_path::path_context("@fs.kind()", path));
  if (job->kind == NodeKind::Other) agent_tool::fail(kSymlinkRefusal);
  std::string resolving = path;
  std::string real = co_await async::fs::realpath(std::move(resolving));
  NodeVersion node;
  if (job->kind == NodeKind::Directory) {
    node.value = NodeVersion::Directory{std::move(real)};
  } else {
    node.value = NodeVersion::File{std::move(real), std::move(job->digest)};
  }
  node.device = job->device;
  node.inode = job->inode;
  co_return node;
}

async::Async<RemovalVersion> inspect_target(std::string target, std::string workspace,
                                            std::optional<WriteScope> scope) {
  std::string root = workspace;
  // Resolved once and kept in this frame, because the whole recursion holds a reference to it.
  const std::string real_root = co_await async::fs::realpath(std::move(root));
  RemovalVersion version;
  auto visiting = visit(std::move(target), {}, real_root, scope, version);
  co_await std::move(visiting);
  co_return version;
}

// True only if the agent created every directory and every file still has the digest recorded for
// it. One foreign or edited entry makes the whole tree need approval.
bool created_directory_tree(const RemovalVersion& version, const FileStateMap& map) {
  for (const auto& [path, node] : version.entries) {
    if (node.is_directory()) {
      if (!map.created_directory(path)) return false;
    } else if (!map.created_and_unchanged(path, std::get<NodeVersion::File>(node.value).digest)) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> approval_reason(const RemovalVersion& version, std::string_view target,
                                           const FileStateMap& map) {
  const size_t n = version.entries.size();
  const NodeVersion& last = version.entries.back().second;
  // A directory as the only entry has nothing in it, so it needs no approval whoever created it.
  if (n == 1 && last.is_directory()) return std::nullopt;
  // With one entry that is not a directory, it must be a file, which makes the std::get valid.
  if (n == 1 && map.created_and_unchanged(target, std::get<NodeVersion::File>(last.value).digest))
    return std::nullopt;
  if (created_directory_tree(version, map)) return std::nullopt;
  if (last.is_directory()) {
    size_t files = 0;
    for (const auto& entry : version.entries)
      if (!entry.second.is_directory()) ++files;
    // The target is itself an entry and is taken off: with d, d/s and two files, n is 4 and files
    // is 2, leaving 4 - 2 - 1 = 1 subdirectory.
    return "recursive directory deletion: " + std::to_string(files) + " files and " +
           std::to_string(n - files - 1) + " subdirectories; all contents will be removed";
  }
  // Reached only for a file that failed the unchanged test above, so a Created state here means
  // its content differs from the record.
  if (map.get(target) == FileState::Created)
    return "the file's content has changed since the agent last wrote it";
  return "the file is not recorded as created by the agent this session";
}

async::Async<ToolAction> execute_with_workspace(
    std::string workspace, std::shared_ptr<FileStateMap> map, Json arguments,
    std::optional<WriteScope> scope, std::optional<agent_runtime::ApprovalChannel> approval) {
  internal::decode::RemoveInput input;
  // Argument errors are answered before the access section is entered, and without a path, since
  // no target has been resolved yet.
  try {
    input = internal::decode::decode(arguments);
  } catch (const std::exception& error) {
    co_return respond(
        "error: remove requires " + agent_tool::internal::error::failure_message(one_line(error)),
        {}, true);
  }
  std::string target = ::internal::workspace_path::resolve(workspace, input.path);
  FileStateMap* files = map.get();
  // The lambda captures this frame's locals by reference, which holds because the result is
  // awaited before the function returns.
  auto running = map->with_access([&](AccessPermit& permit) -> async::Async<ToolAction> {
    // Catching inside the access section turns any failure below, such as a refusal or a system
    // error, into an error reply naming the target.
    try {
      auto removing = remove_captured(input, target, workspace, *files, permit, scope, approval);
      co_return co_await std::move(removing);
    } catch (const std::exception& error) {
      co_return removal_error(target,
                              agent_tool::internal::error::failure_message(one_line(error)));
    }
  });
  co_return co_await std::move(running);
}

AgentToolDefinition definition(std::string workspace, std::shared_ptr<FileStateMap> map,
                               std::optional<WriteScope> scope,
                               std::optional<agent_runtime::ApprovalChannel> approval) {
  AgentToolDefinition tool;
  tool.name = "remove";
  tool.description = std::string(kDescription);
  tool.parameters = parameters();
  // Follows from whether a channel was supplied; without one the tool still runs and hands
  // authorize an empty optional.
  tool.approval_gated = approval.has_value();
  tool.executor = ToolExecutor::async([workspace = std::move(workspace), map = std::move(map),
                                       scope = std::move(scope),
                                       approval = std::move(approval)](Json arguments) {
    // The executor can run many times, so workspace, scope and approval are copied into each call,
    // while the map pointer leads them all to the same state.
    return execute_with_workspace(workspace, map, std::move(arguments), scope, approval);
  });
  tool.program_callable = true;
  tool.self_serialized = true;
  return tool;
}

}  // namespace agent_tool::remove
