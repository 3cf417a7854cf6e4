// Blocking file operations of the session store, run on worker threads inside one job per
// store operation, and the in-process gates in front of the session locks.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_session/own_rights.h"
#include "agent_session/store.h"
#include "async/async.h"
#include "async/blocking.h"
#include "async/os_error.h"
#include "platform/state_locks.h"

namespace agent_session::store::internal {

// A lock wait or a read inside a job cut short because its task is being cancelled; becomes the
// task's cancellation.
struct JobCancelled {};

// Whether the task waiting for this job still wants it: a long read asks before each piece, so a
// cancelled task (SIGTERM, Ctrl-C) is not held until the end of a file (platform::KeepReading).
bool job_still_wanted();

// Raises the OSError of a failed call on a path.
[[noreturn]] void raise_errno(int err, std::string_view context, std::string_view path);
// Raises StoreAccessError "cannot <what> <path> (<err>): <cause>" for an open with `flags` refused
// with `err`, the cause as refusal_cause finds it (agent_session/own_rights.h).
[[noreturn]] void raise_refused(const std::string& what, const std::string& path, int flags,
                                int err);

// An owned descriptor, closed on destruction.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int fd) : fd(fd) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd = std::exchange(other.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() noexcept;
};

// Runs `body`; where it fails for want of rights (EACCES), which a child's script can take from
// the store's folders where modes are not protected, gives back the modes a living note holds
// (agent_session/own_rights.h) and runs it once more.
template <class Body>
void giving_back_rights(Body body) {
  try {
    body();
    return;
  } catch (const async::os_error::OSError& error) {
    if (error.error_number != EACCES || !give_back_noted()) throw;
  }
  body();
}
// A file of the store whose modes a child's script took gets them back once (giving_back_rights);
// a file that still cannot be opened for want of rights, or on a read-only file system, raises
// StoreAccessError with the cause its modes and owners show, other failures the OSError.
Fd open_or_raise(const std::string& path, int flags, mode_t mode = 0644);
void write_all(int fd, std::string_view bytes, const std::string& path);
// False for a missing path (ENOENT, ENOTDIR); a folder on the way that cannot be searched, once
// the modes a living note holds are given back, raises StoreAccessError; other failures raise
// "@fs.exists()".
bool exists_now(const std::string& path);
// mkdir -p: each missing component with `mode`; an existing final directory is EEXIST.
void mkdir_recursive(const std::string& path, mode_t mode);
void ensure_dir_exists_now(const std::string& path, int32_t retries);
// In a root named ".halyard" only, which a repository can commit: refuses (SessionStoreError,
// one line) a root, sessions directory or session directory (when given) that is a link, and a
// root of another user than this one and the workspace's owner, or one every user can write.
// Every write under the root passes here first, so no link of a repository's leads the store out
// of the workspace.
void refuse_moved_root_now(const std::string& root, const std::string& session_dir = "");
// refuse_moved_root_now, then makes the session root when it is missing, then keeps it out of git
// as below.
void ensure_session_root_now(const std::string& root);
// ensure_session_root_now, then a check that sessions can be written in the root: a failure is
// one line naming the root and the reason (not a directory, a link to a missing directory, no
// write permission, a read-only file system).
void prepare_session_root_now(const std::string& root);
// Whether the root is a folder named ".halyard", the program's own, as the default root is.
bool is_own_root(std::string_view root);
// In a root named ".halyard" only: writes "<root>/.gitignore" of session_root_ignore_text() when
// the root has none, and over the "*" of an earlier version, which hid the project's files in
// the root too. Any other ignore file is the user's and stays as it is, and so does every
// ignore file of any other root. One status query when the file is in place; every write under
// the root passes here, so a file removed while the program runs comes back.
void keep_root_out_of_git_now(const std::string& root);
// Writes "<session dir>/.gitignore" of session_dir_ignore_text when the directory has none; one
// status query when it is in place. Nothing when the directory is missing.
void keep_session_dir_out_of_git_now(const std::string& session_dir);
// refuse_moved_root_now and both of the above: what every write into a session directory passes.
void keep_out_of_git_now(const std::string& root, const std::string& session_dir);
// Makes the root and the session directory when they are missing, each kept out of git.
void ensure_session_dir_now(const std::string& root, const std::string& session_dir);
// Fsyncs a directory, ignoring every failure.
void sync_dir_now(const std::string& path);
// "<path>.tmp" written with one data-synchronized write, renamed over the path, then the
// directories synced in order.
void write_text_atomic_now(const std::string& path, std::string_view text,
                           const std::vector<std::string>& dirs_to_sync);
FileFingerprint fingerprint_of(const struct stat& st);

// What the user reads for a file of the kind in `mode`: "a link", "a FIFO", "a socket", "a
// device", "a folder", "a file".
std::string kind_of(mode_t mode);
// "not a session folder (<kind_of>)": the reason an entry of the sessions folder is no session.
std::string not_a_session_folder(mode_t mode);

// Opens (O_PATH) the session folder at `path`, a link not followed, so that what the store reads
// of the session is looked up from there: a repository's link (to a folder outside, /dev/zero)
// leads no read out of the store. A missing folder raises OSError (ENOENT); anything but a folder
// SessionStoreError "cannot read <path>: not a session folder (a link)"; one out of reach for want
// of rights, once the modes a living note holds are given back, StoreAccessError.
Fd open_session_folder_now(const std::string& path);
// The same, but a missing folder (or one below a sessions "folder" that is none) gives no
// descriptor (fd -1) instead of failing.
Fd open_session_folder_if_there_now(const std::string& path);

// How a read of one of the store's files ended.
enum class StoreRead {
  done,
  missing,  // nothing by that name (ENOENT)
  refused,  // for want of rights
  unfit,    // not a regular file (a link, FIFO, socket or device, never opened), too large, or
            // an error of the read
};

// Reads the file `name` (one component) in the folder open as `dir_fd` (O_PATH will do), or,
// with AT_FDCWD, the file at the path `name`, into `out`: only a regular file named directly (a
// link is refused, not followed; a FIFO, socket or device is never opened) of at most `max_bytes`,
// so nothing a repository commits there can hold or exhaust the reader. `path` names the file for
// the user. Where it is not read, `problem` is the one line that says why: "cannot read <path>
// (Permission denied): <cause>", "cannot read <path>: not a regular file (a FIFO)", "cannot read
// <path>: larger than 1 GiB". Rights a child's script took are given back once. A cancelled task
// stops a long read (JobCancelled).
StoreRead read_store_file_now(int dir_fd, const std::string& name, const std::string& path,
                              int64_t max_bytes, std::string& out, std::string& problem);
// The same, raising: OSError (ENOENT) for a missing file, StoreAccessError for a refusal,
// SessionStoreError for the rest.
std::string read_store_file_or_raise(int dir_fd, const std::string& name, const std::string& path,
                                     int64_t max_bytes);
// read_store_file_or_raise of the file at `path`.
std::string read_file_now(const std::string& path, int64_t max_bytes);

// The names in a directory, "." and ".." left out, unsorted.
std::vector<std::string> names_in(const std::string& dir);
// The same for the folder open (O_PATH will do) as `dir_fd`; false where it cannot be listed.
bool names_at(int dir_fd, std::vector<std::string>& names);
// A session's lock held: its lock file, open, and the lock taken for it.
struct StoreLock {
  Fd file;
  platform::state_locks::Held held;
};
// Opens (creating) the lock file and takes its lock; the wait is the job's only cancellable part.
// A lock needs only to read the file: a store this process cannot write is locked all the same,
// and a shared lock of one whose lock file is missing and cannot be made takes none. A lock
// another process keeps for session_lock_wait_ms fails with SessionLockError; one whose holder
// cannot be sure it would be the only one (platform/state_locks.h) fails at once, saying why.
StoreLock lock_now(const std::string& lock_path, bool exclusive);
void unlock_and_close(StoreLock& lock);

template <class F>
struct JobBox {
  F call;
  std::exception_ptr error;
};

template <class F>
int32_t run_job_box(JobBox<F>& job, int32_t* err) {
  try {
    job.call();
  } catch (const JobCancelled&) {
    *err = 4;  // EINTR: the waiting task is being cancelled
    return -1;
  } catch (...) {
    job.error = std::current_exception();
  }
  return 0;
}

// Runs `call` on a worker thread; its exceptions reach the caller. Only a lock wait or a read
// inside it that asks (JobCancelled) can be cut short by cancellation. Awaited in place: `call` may
// refer to the caller's locals.
template <class F>
async::Async<void> run_job(F call, std::string_view context) {
  using Box = JobBox<F>;
  Box done = co_await async::run_job<Box, run_job_box<F>>(Box{std::move(call), {}},
                                                          std::string(context), true);
  if (done.error) std::rethrow_exception(done.error);
}

// Waits for the gate of the lock path: tasks of one process queue here, holding no worker.
async::Async<GateHold> enter_gate(const std::string& lock_path);

}  // namespace agent_session::store::internal
