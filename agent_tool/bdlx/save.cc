/*
 * Reads scripts under a size and type limit, and saves new ones inside the scopes that admit them.
 * A save goes through fixed stages: resolve the name, ask the scopes, compare with an existing
 * file, create the parents, ask the scopes again, create the file, record it. Each stage leaves by
 * throwing, so the record is made only for a file that was really written. File system work runs
 * in blocking calls that return -1 with errno set, which reaches the caller as an OSError;
 * refusals go through fail with a message instead.
 */
#include "agent_tool/bdlx/save.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "agent_tool/bdlx/filename.h"
#include "async/blocking.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "internal/workspace_path/workspace_path.h"
#include "platform/confined_open.h"
#include "platform/file_content.h"
#include "platform/regular_file.h"
#include "x/utf.h"

namespace agent_tool::bdlx {

namespace {

using async::Async;
using write_scope::WriteScope;

// Reads a regular file of at most kScriptReadLimit bytes; a FIFO or a device answers at once.
Async<std::string> read_limited(std::string path) {
  std::string bytes;
  bool regular = true;
  bool too_large = false;
  std::string context = "read " + path;
  // The lambda reports through the locals above: its return value can only say whether a system
  // call failed, while the two flags carry the answers that are worded further down.
  co_await async::run_blocking(
      [&]() -> int64_t {
        platform::RegularFile found;
        const int fd = platform::open_regular_file(path.c_str(), O_RDONLY | O_NOCTTY, 0, found);
        if (fd == platform::open_not_regular) {
          // Not a system error, so it returns 0 and lets the flag lead to the plain message
          // instead of an OSError.
          regular = false;
          return 0;
        }
        if (fd < 0) return -1;
        // One byte more than the limit tells a full file from one too large: 1,048,576 bytes leave
        // a slot free and pass, while a longer file fills all 1,048,577 and is refused without
        // reading the rest. As no size is asked for beforehand, a file that grows during the read
        // is caught too.
        bytes.resize(kScriptReadLimit + 1);
        std::size_t count = 0;
        while (count < bytes.size()) {
          const ssize_t got = ::read(fd, bytes.data() + count, bytes.size() - count);
          // A signal interrupted the read before any data came; the same offset is tried again.
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) {
            // close may change errno, which has to name the read's failure when -1 is returned.
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
          }
          if (got == 0) break;
          count += static_cast<std::size_t>(got);
        }
        ::close(fd);
        bytes.resize(count);
        too_large = count > kScriptReadLimit;
        return 0;
      },
      std::move(context));
  if (!regular) fail(path + " is not a regular file");
  if (too_large) fail(path + " is larger than 1 MiB");
  if (!x::utf::is_valid_utf8(bytes))
    throw x::utf::InvalidUtf8(x::utf::validate_utf8(bytes).position);
  co_return bytes;
}

// Turns the error text that creation may return into a thrown failure, so that callers deal only
// with a usable scope.
Async<WriteScope> make_scope(std::string root) {
  std::variant<WriteScope, std::string> created = co_await WriteScope::create(std::move(root));
  if (auto* error = std::get_if<std::string>(&created)) fail(*error);
  co_return std::get<WriteScope>(std::move(created));
}

// The scope that admits the path (the workspace, else the scratch directory), after the worker's
// own scope agreed; raises "save blocked: " + the reason otherwise.
Async<const WriteScope*> check_scope(const WriteScope& workspace,
                                     const std::optional<WriteScope>& scratch,
                                     const std::optional<WriteScope>& worker, std::string path) {
  // The result points at one of the caller's scopes, which must outlive its use.
  const WriteScope* admitting = &workspace;
  std::string first = path;
  std::optional<std::string> reason = co_await workspace.deny_reason(std::move(first));
  if (reason) {
    std::optional<std::string> scratch_reason = reason;
    if (scratch) {
      std::string second = path;
      scratch_reason = co_await scratch->deny_reason(std::move(second));
    }
    // When both directories refuse, the workspace's reason is the one shown. Without a scratch
    // directory, scratch_reason is still that same reason, so the dereference below is reached
    // only when a scratch scope exists.
    if (scratch_reason) fail("save blocked: " + *reason);
    admitting = &*scratch;
  }
  if (worker) {
    std::string third = path;
    std::optional<std::string> worker_reason = co_await worker->deny_reason(std::move(third));
    if (worker_reason) fail("save blocked: " + *worker_reason);
  }
  co_return admitting;
}

// Creates the file exclusively below the admitting root, no link followed on the way. The
// script is written beside its name first and moved there only whole, never over a file that
// appeared meanwhile, so a save that fails part-way (a full disk) leaves no file at the name.
Async<void> create_beneath(const WriteScope& scope, std::string path, std::string content) {
  std::string target_path = path;
  const std::string target = co_await scope.destination(std::move(target_path));
  const std::string& root = scope.root();
  // The destination must lie strictly below the root: the root itself would leave no file name to
  // create.
  if (!::internal::workspace_path::is_under_workspace_root(root, target) || target == root) {
    throw async::os_error::OSError(EXDEV, "save " + path);
  }
  // Cuts off the root and its slash; for "/" the slash is the root. With root "/w" and target
  // "/w/scripts/x.bdlx" this gives "scripts/x.bdlx", then directory "scripts" and name "x.bdlx". A
  // file directly in the root gets an empty directory.
  const std::string relative = target.substr(root == "/" ? 1 : root.size() + 1);
  const size_t slash = relative.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : relative.substr(0, slash);
  const std::string name = relative.substr(slash == std::string::npos ? 0 : slash + 1);
  std::string context = "save " + path;
  co_await async::run_blocking(
      [&]() -> int64_t {
        const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root_fd < 0) return -1;
        // The duplicate for an empty directory gives both cases a descriptor of their own, so
        // root_fd can be closed either way.
        const int dir = directory.empty()
                            ? ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0)
                            : platform::open_beneath(root_fd, directory, O_PATH | O_DIRECTORY, 0);
        const int dir_error = errno;
        ::close(root_fd);
        if (dir < 0) {
          errno = dir_error;
          return -1;
        }
        const int created = platform::create_file_whole(dir, name, content, 0644);
        // Saved across close for the same reason as above: errno must still describe the creation
        // when created is -1.
        const int error = errno;
        ::close(dir);
        errno = error;
        return created;
      },
      std::move(context));
}

}  // namespace

Async<std::string> read_script_snapshot(FileStateMap& files, std::string path) {
  auto body = [path = std::move(path)](AccessPermit&) -> Async<std::string> {
    std::string target = path;
    co_return co_await read_limited(std::move(target));
  };
  std::string text = co_await files.with_access(std::move(body));
  co_return text;
}

Async<void> save_script(std::string workspace_root, std::string filename, std::string source,
                        bool read_only, FileStateMap& files, std::optional<WriteScope> worker_scope,
                        std::optional<std::string> scratch_dir) {
  // Comes before the name is resolved, so a read-only tool gives this answer for any filename.
  if (read_only) {
    fail(
        "this read-only tool cannot save scripts. Run an existing filename without source, or "
        "use source alone");
  }
  const std::string path = resolve_filename(workspace_root, filename);
  const WriteScope workspace = co_await make_scope(workspace_root);
  std::optional<WriteScope> scratch;
  if (scratch_dir) scratch = co_await make_scope(*scratch_dir);
  // Asked before the path is probed or read, so a refused path is not even tested for existence.
  // The admitting scope is not needed yet.
  co_await check_scope(workspace, scratch, worker_scope, path);
  std::string probe = path;
  const bool exists = co_await async::fs::exists(std::move(probe));
  if (exists) {
    std::string existing_path = path;
    // Calls read_limited directly, since the caller already holds the permit that
    // read_script_snapshot would ask for.
    const std::string existing = co_await read_limited(std::move(existing_path));
    // Compared byte for byte, so a byte order mark alone makes the texts differ. On a match
    // nothing is recorded, and the map keeps what it knew of the file.
    if (existing == source) co_return;
    fail(filename +
         " already exists with different content; nothing was overwritten or run. Use the edit "
         "tool to change it, choose a new filename, or omit source to run the existing file");
  }
  std::string parents = path;
  co_await files.create_parent_directories(std::move(parents));
  // The tree may have changed while the existence test and the directory creation ran. This second
  // answer decides which root the file is opened beneath.
  const WriteScope* admitting = co_await check_scope(workspace, scratch, worker_scope, path);
  // A copy, because source is needed again for the digest below.
  std::string content = source;
  co_await create_beneath(*admitting, path, std::move(content));
  files.record_created(path, content_digest(source));
}

}  // namespace agent_tool::bdlx
