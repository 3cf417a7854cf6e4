/*
 * Runs blocking file-system calls as worker jobs while the calling coroutine waits. Path functions
 * encode the path first, then run the call through path_job or directly, with an error context
 * that names the path; descriptor functions pass their context on unchanged. Jobs reach encoded
 * paths and results through pointers or references into the waiting coroutine's frame, so that
 * frame must outlive the job. Removals are shielded from cancellation, whereas opening and
 * locking, which can block for long, ask for an interruptible wait.
 */
#include "async/internal/fs_jobs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "async/internal/blocking.h"
#include "async/internal/coroutine.h"
#include "async/internal/os_path.h"
#include "async/internal/os_string.h"
#include "async/os_error.h"
#include "platform/dir.h"
#include "platform/rename.h"
#include "platform/stat.h"
#include "platform/write.h"

namespace async::internal::event_loop {
namespace {

// Runs `call` on the encoded path, failures naming the path.
template <class F>
Async<int32_t> path_job(std::string_view path, std::string_view context, F call) {
  std::string bytes = os_path::encode(path);
  // Awaiting here rather than handing the inner task to the caller keeps `bytes` alive while the
  // worker uses it. A negative result from `call` stands for failure, with the reason in errno.
  co_return co_await run_blocking([&bytes, call]() -> int64_t { return call(bytes.c_str()); },
                                  os_path::path_context(context, path));
}

}  // namespace

Async<void> mkdir(std::string_view path, int32_t mode, std::string_view context) {
  co_await path_job(path, context,
                    [mode](const char* p) { return ::mkdir(p, static_cast<mode_t>(mode)); });
}

Async<void> rmdir(std::string_view path, std::string_view context) {
  co_await coroutine::protect_from_cancel(
      [&]() { return path_job(path, context, [](const char* p) { return ::rmdir(p); }); });
}

Async<void> remove(std::string_view path, std::string_view context) {
  // The C library's remove unlinks a file and takes away an empty directory, so a directory with
  // entries fails here and needs remove_tree.
  co_await coroutine::protect_from_cancel(
      [&]() { return path_job(path, context, [](const char* p) { return ::remove(p); }); });
}

Async<void> remove_tree(std::string_view path, std::string_view context) {
  std::string bytes = os_path::encode(path);
  std::string failed;
  int32_t error = 0;
  // The job reports its own error so that the message can name the path that failed.
  auto walk = [&bytes, &failed, &error]() -> int64_t {
    // errno belongs to the worker thread, so it has to be copied inside the job; the waiting
    // coroutine may resume on another thread.
    if (platform::remove_tree(bytes.c_str(), failed) != 0) error = errno;
    return 0;
  };
  std::string job_context(context);
  co_await coroutine::protect_from_cancel(
      [&walk, &job_context]() { return run_blocking(walk, job_context); });
  if (error != 0) {
    // If removing /a fails at /a/b, the message quotes /a/b. The name comes from the disk as raw
    // bytes, so it is sanitized before it enters the message.
    throw os_error::OSError(error,
                            os_path::path_context(context, os_string::sanitize_utf8(failed)));
  }
}

Async<void> rename(std::string_view from, std::string_view to, bool replace,
                   std::string_view context) {
  std::string from_bytes = os_path::encode(from);
  std::string to_bytes = os_path::encode(to);
  co_await run_blocking(
      [&from_bytes, &to_bytes, replace]() -> int64_t {
        // With `replace` false an existing target makes the call fail with EEXIST instead of being
        // overwritten.
        return platform::rename_path(from_bytes.c_str(), to_bytes.c_str(), replace);
      },
      os_path::rename_context(context, from, to));
}

Async<std::string> realpath(std::string_view path, std::string_view context) {
  std::string result;
  co_await path_job(path, context, [&result](const char* p) -> int64_t {
    // Given a null buffer, realpath allocates the result with malloc, so it must go back through
    // free once copied.
    char* resolved = ::realpath(p, nullptr);
    if (resolved == nullptr) return -1;
    result = resolved;
    std::free(resolved);
    return 0;
  });
  co_return os_string::sanitize_utf8(result);
}

Async<void> chmod(std::string_view path, int32_t mode, std::string_view context) {
  co_await path_job(path, context,
                    [mode](const char* p) { return ::chmod(p, static_cast<mode_t>(mode)); });
}

Async<void> access(std::string_view path, int32_t check, std::string_view context) {
  static constexpr int checks[] = {F_OK, R_OK, W_OK, X_OK};
  // `check` indexes the table directly and must be 0 to 3; 2, for instance, selects W_OK.
  co_await path_job(path, context, [check](const char* p) { return ::access(p, checks[check]); });
}

}  // namespace async::internal::event_loop

namespace async::internal::event_loop {
namespace {

constexpr int access_flags[] = {O_RDONLY, O_WRONLY, O_RDWR};
// By index: 0 opens an existing file, 1 also empties it, 2 creates it if missing, 3 creates or
// empties it, and 4 insists on creating it and fails if the name exists.
constexpr int creation_flags[] = {0, O_TRUNC, O_CREAT, O_CREAT | O_TRUNC, O_CREAT | O_EXCL};
constexpr int sync_flags[] = {0, O_DSYNC, O_SYNC};

}  // namespace

Async<OpenedFile> open_raw(std::string_view path, int32_t access, int32_t creation, bool append,
                           int32_t sync, int32_t permission, std::string_view context) {
  std::string bytes = os_path::encode(path);
  // Access 1 with creation 3, no append and sync 0 gives O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC.
  // Setting close-on-exec in the open itself leaves no moment in which another thread's fork and
  // exec could inherit the descriptor.
  const int flags = access_flags[access] | creation_flags[creation] | sync_flags[sync] |
                    (append ? O_APPEND : 0) | O_CLOEXEC;
  OpenedFile opened;
  int32_t fd = co_await run_blocking(
      [&bytes, flags, permission, &opened]() -> int64_t {
        int fd = ::open(bytes.c_str(), flags, static_cast<mode_t>(permission));
        if (fd < 0) return -1;
        // Eight header bytes and one 8-byte slot for each of the three attributes requested, 32
        // bytes in all.
        char area[8 + 3 * 8] = {};
        const uint32_t mask = platform::stat_kind | platform::stat_device | platform::stat_file_id;
        if (platform::fstatx_sync(fd, mask, area, sizeof area) != 0) {
          // close may overwrite errno, so the cause of the failed query is saved around it.
          const int saved = errno;
          ::close(fd);
          errno = saved;
          return -1;
        }
        int32_t returned;
        int64_t slots[3];
        std::memcpy(&returned, area + 4, 4);
        std::memcpy(slots, area + 8, sizeof slots);
        // Only the kind is required. No system call has failed at this point, so errno is set by
        // hand for the -1 to carry a reason.
        if ((returned & platform::stat_kind) == 0) {
          ::close(fd);
          errno = os_error::errno_ENOTDIR;
          return -1;
        }
        opened.kind = static_cast<fd_util::FileKind>(slots[0]);
        opened.device = slots[1];
        opened.file_id = slots[2];
        return fd;
      },
      os_path::path_context(context, path), /*interruptible=*/true);
  // The job has already filled in the other three fields; the descriptor comes back as its result.
  opened.fd = fd;
  co_return opened;
}

Async<int32_t> read_at(int32_t fd, char* dest, int32_t len, int64_t position,
                       std::string_view context) {
  // A coroutine that is already cancelled stops here, before a job is started that would write to
  // `dest`.
  coroutine::check_cancellation();
  // pread leaves the descriptor's own offset alone. It may return fewer bytes than `len`, and 0 at
  // the end of the file, so a caller needing all of them must loop.
  co_return co_await run_blocking(
      [=]() -> int64_t { return ::pread(fd, dest, static_cast<size_t>(len), position); },
      std::string(context));
}

Async<void> write_at(int32_t fd, const char* src, int32_t len, int64_t position,
                     std::string_view context) {
  coroutine::check_cancellation();
  co_await run_blocking(
      [=]() -> int64_t {
        // `len` must not be negative, as the cast to size_t would turn it into a huge length.
        return platform::pwrite_all(fd, std::string_view(src, static_cast<size_t>(len)), position);
      },
      std::string(context));
}

Async<void> fsync(int32_t fd, std::string_view context) {
  co_await run_blocking([fd]() -> int64_t { return ::fsync(fd); }, std::string(context));
}

Async<void> lock(int32_t fd, bool exclusive, std::string_view context) {
  // flock waits as long as another holder keeps a conflicting lock, hence the interruptible job.
  // The lock belongs to the open file description, so duplicates of `fd` share it.
  co_await run_blocking(
      [fd, exclusive]() -> int64_t { return ::flock(fd, exclusive ? LOCK_EX : LOCK_SH); },
      std::string(context), /*interruptible=*/true);
}

Async<int32_t> read_dir_batch(int32_t fd, char* buffer, int32_t size, bool rewind,
                              std::string_view context) {
  co_return co_await run_blocking(
      [=]() -> int64_t { return platform::read_dir_batch(fd, buffer, size, rewind); },
      std::string(context));
}

}  // namespace async::internal::event_loop
