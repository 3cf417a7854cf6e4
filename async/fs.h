// Files, directories and path operations. Every call that can block runs on a worker thread
// while the calling coroutine waits; failures are async::os_error::OSError whose context names
// the operation and the quoted path ("@fs.open(): \"/no/such\"").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/async.h"
#include "async/file_kind.h"
#include "async/internal/fd_util.h"
#include "async/internal/file_status.h"
#include "async/io.h"
#include "platform/state_locks.h"

namespace async::internal::event_loop {
class IoHandle;
}

namespace async::fs {

using async::FileKind;
// A console (terminal) is a CharDevice here: the calls of this namespace never answer Console.
FileKind from_fd_util_file_kind(internal::fd_util::FileKind kind);

enum class Mode : int32_t { ReadOnly, WriteOnly, ReadWrite };
enum class SyncMode : int32_t { NoSync, DataSync, FullSync };
enum class CreateMode : int32_t {
  OpenExisting,
  TruncateExisting,
  CreateIfMissing,
  CreateOrTruncate,
  CreateNew,
};

using FileTime = internal::event_loop::FileTime;
using Handle = std::shared_ptr<internal::event_loop::IoHandle>;

// An open file: a Reader and Writer at its own positions, plus positioned reads and writes,
// status, flushing and advisory whole-file locks. Used by one coroutine at a time.
class File : public io::Reader, public io::Writer {
 public:
  explicit File(Handle handle) : handle_(std::move(handle)) {}
  File(File&&) = default;
  File& operator=(File&&) = default;
  ~File() override = default;

  io::ReaderBuffer& _get_internal_buffer() override { return buffer_; }
  Async<int32_t> _direct_read(char* dest, int32_t max_len) override;
  Async<int32_t> write_once(const char* src, int32_t len) override;
  // One sized read for a regular file, the general read otherwise.
  Async<std::string> read_all() override;

  Async<int32_t> read_at(char* dest, int64_t position, int32_t len);
  // Writes the whole view at `position` (a short write is continued, never dropped).
  // Awaited in place: the caller keeps what the parameters refer to.
  Async<void> write_at(std::string_view bytes, int64_t position);
  Async<std::string> read_exactly_at(int32_t len, int64_t position);
  Async<int64_t> size();
  Async<FileTime> mtime();
  Async<FileTime> ctime();
  FileKind kind() const;
  Async<void> sync(bool only_data = false);
  Async<void> lock(bool exclusive);
  bool try_lock(bool exclusive);
  // Takes the lock, asking again on the loop's timers (pauses of 2 ms doubling to 100 ms) rather
  // than waiting in a blocking call, for at most `wait_ms`: any process that can read the file
  // can hold its lock. False when the wait ran out, or when cancellation was asked for while the
  // caller is shielded from it (a clean-up gives up too); cancellation raises as ever.
  Async<bool> lock_within(bool exclusive, int64_t wait_ms);
  // The same for a lock file of halyard's own state (a lease, a registry's lock, an inbox): the
  // lock is taken out of every script's reach, keyed by this file (platform/state_locks.h), and
  // this file's own flock only where it is free. The file must be regular.
  bool try_lock_state(bool exclusive);
  Async<bool> lock_state_within(bool exclusive, int64_t wait_ms);
  // Lets go of either kind of lock.
  void unlock();
  int32_t fd() const;
  // Never fails; a second close does nothing.
  void close();

  const Handle& handle() const { return handle_; }

 private:
  Handle handle_;
  io::ReaderBuffer buffer_;
  platform::state_locks::Held state_lock_;
};

Async<File> open(std::string path, Mode mode, SyncMode sync, bool append, CreateMode create,
                 int32_t permission = 0644);
// Opens a file that must be a regular file named directly: a final symbolic link is refused
// with ELOOP, never followed, and anything else (a FIFO, a device, a directory) gives none at
// once instead of holding the caller. For files another party can replace, such as a child's.
Async<std::optional<File>> open_regular(std::string path, Mode mode, bool append, CreateMode create,
                                        int32_t permission = 0644);
Async<std::string> read_file(std::string path, bool sync_timestamp = false);
Async<void> write_file(std::string path, io::Data data,
                       CreateMode create = CreateMode::CreateOrTruncate, int32_t permission = 0644,
                       SyncMode sync = SyncMode::DataSync, bool append = false);

// Path operations.
Async<bool> exists(std::string path);
Async<FileKind> kind(std::string path, bool follow_symlink);
Async<void> remove(std::string path);
Async<void> rename(std::string from, std::string to, bool replace);
Async<std::string> realpath(std::string path);
Async<void> chmod(std::string path, int32_t mode);
Async<FileTime> mtime(std::string path, bool follow_symlink);

// Directories.
Async<std::vector<std::string>> readdir(std::string path, bool include_hidden, bool include_special,
                                        bool sort);
Async<void> mkdir(std::string path, int32_t permission, bool recursive, bool exist_ok);
// Recursive removal never follows a symbolic link, the top included.
Async<void> rmdir(std::string path, bool recursive);
// A new directory "/tmp/<prefix>.<pid>.<hex>" with permission 0700.
Async<std::string> tmpdir(std::string prefix);

}  // namespace async::fs
