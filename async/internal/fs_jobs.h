// File-system calls on paths, each one worker job while the calling coroutine waits. A failure
// is OSError whose context is the caller's, ": " and the quoted path (both paths for a rename).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "async/async.h"
#include "async/internal/fd_util.h"

namespace async::internal::event_loop {

Async<void> mkdir(std::string_view path, int32_t mode, std::string_view context);
// Carried out even for a coroutine that is already cancelled; the cancellation takes effect at
// its next suspension.
Async<void> rmdir(std::string_view path, std::string_view context);
Async<void> remove(std::string_view path, std::string_view context);
// Removes a directory with everything below it without following any symbolic link (a link at
// the top fails with ENOTDIR); shielded like rmdir. A failure names the path that failed.
Async<void> remove_tree(std::string_view path, std::string_view context);
Async<void> rename(std::string_view from, std::string_view to, bool replace,
                   std::string_view context);
Async<std::string> realpath(std::string_view path, std::string_view context);
Async<void> chmod(std::string_view path, int32_t mode, std::string_view context);
// `check`: 0 exists, 1 readable, 2 writable, 3 executable.
Async<void> access(std::string_view path, int32_t check, std::string_view context);

}  // namespace async::internal::event_loop

namespace async::internal::event_loop {

// What the open job learnt: the new descriptor (close-on-exec) and its kind, device number and
// file identity.
struct OpenedFile {
  int32_t fd = -1;
  fd_util::FileKind kind = fd_util::FileKind::Unknown;
  int64_t device = 0;
  int64_t file_id = 0;
};

// Opens `path` (indices as async::fs::Mode, CreateMode, SyncMode); the wait is cancellable and a
// cancelled open leaves no descriptor behind.
Async<OpenedFile> open_raw(std::string_view path, int32_t access, int32_t creation, bool append,
                           int32_t sync, int32_t permission, std::string_view context);

// Descriptor jobs; failures carry `context` unchanged.
Async<int32_t> read_at(int32_t fd, char* dest, int32_t len, int64_t position,
                       std::string_view context);
// Writes all of `len` bytes at `position`, continuing after a short write.
Async<void> write_at(int32_t fd, const char* src, int32_t len, int64_t position,
                     std::string_view context);
Async<void> fsync(int32_t fd, std::string_view context);
// Blocks until the lock is granted; cancellable, leaving no lock behind.
Async<void> lock(int32_t fd, bool exclusive, std::string_view context);
// Fills `buffer` with the next batch of entries; 0 at the end.
Async<int32_t> read_dir_batch(int32_t fd, char* buffer, int32_t size, bool rewind,
                              std::string_view context);

}  // namespace async::internal::event_loop
