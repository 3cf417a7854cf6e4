/*
 * Wraps descriptor system calls in two layers. The C functions answer -1 and leave the reason in
 * errno; the namespace functions call them and turn a failure into an OSError that carries the
 * caller's context. Because the reason travels in errno, it has to be read before another call can
 * overwrite it. Two small tables classify file kinds for polling and for reports.
 */
#include "async/internal/fd_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "async/os_error.h"

extern "C" {

// offset moves the position in the buffer, not in the file. The result may be less than count, and
// it fits int32_t because it never exceeds count.
int32_t wrenfold_async_read(int32_t fd, void* bytes, int32_t offset, int32_t count) {
  return static_cast<int32_t>(::read(fd, static_cast<char*>(bytes) + offset, count));
}

int32_t wrenfold_async_write(int32_t fd, const void* bytes, int32_t offset, int32_t count) {
  return static_cast<int32_t>(::write(fd, static_cast<const char*>(bytes) + offset, count));
}

// The present flags are read first so that setting one bit keeps the others; a flag that is
// already set costs no second call.
int32_t wrenfold_async_set_cloexec(int32_t fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return -1;
  if (flags & FD_CLOEXEC) return 0;
  return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0 ? -1 : 0;
}

// O_NONBLOCK belongs to the open file description, so duplicates of fd, also those in other
// processes, become non-blocking too.
int32_t wrenfold_async_set_nonblocking(int32_t fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  if (flags & O_NONBLOCK) return 0;
  return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int32_t wrenfold_async_pipe(int32_t fds[2]) {
  // Close-on-exec from the creation on: a child started on a worker thread between a pipe()
  // and a later fcntl() would inherit both ends and hold them open.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) < 0) return -1;
  // Filled in only on success; after a failure the caller's array is unchanged.
  fds[0] = ends[0];
  fds[1] = ends[1];
  return 0;
}
}

namespace async::internal::fd_util {
namespace {

// The error of a failed step, or nothing when it succeeded (or failed with error number 0).
std::optional<int32_t> failure(int32_t result) {
  if (result >= 0) return std::nullopt;
  int32_t error_number = wrenfold_async_get_errno();
  if (error_number == 0) return std::nullopt;
  return error_number;
}

}  // namespace

bool can_poll(FileKind kind) {
  switch (kind) {
    case FileKind::Socket:
    case FileKind::Pipe:
    case FileKind::CharDevice:
    case FileKind::Console:
      return true;
    // A kind that is not listed above counts as not pollable.
    default:
      return false;
  }
}

std::string_view to_repr(FileKind kind) {
  switch (kind) {
    case FileKind::Regular:
      return "Regular";
    case FileKind::Directory:
      return "Directory";
    case FileKind::SymLink:
      return "SymLink";
    case FileKind::Socket:
      return "Socket";
    case FileKind::Pipe:
      return "Pipe";
    case FileKind::BlockDevice:
      return "BlockDevice";
    case FileKind::CharDevice:
      return "CharDevice";
    case FileKind::Console:
      return "Console";
    default:
      return "Unknown";
  }
}

void close(int32_t fd, std::string_view context) {
  os_error::check_result(::close(fd), context);
}

void set_cloexec(int32_t fd, std::string_view context) {
  os_error::check_result(wrenfold_async_set_cloexec(fd), context);
}

void set_nonblocking(int32_t fd, std::string_view context) {
  os_error::check_result(wrenfold_async_set_nonblocking(fd), context);
}

std::pair<int32_t, int32_t> pipe(bool read_nonblocking, bool write_nonblocking,
                                 std::string_view context) {
  int32_t fds[2] = {invalid_fd, invalid_fd};
  // Raises before any descriptor exists, so there is nothing to close on this path.
  os_error::check_result(wrenfold_async_pipe(fds), context);
  int32_t read_end = fds[0];
  int32_t write_end = fds[1];
  std::optional<int32_t> error;
  if (read_nonblocking) error = failure(wrenfold_async_set_nonblocking(read_end));
  // Skipped after a failure on the read end, so that the first error is the one kept.
  if (!error && write_nonblocking) error = failure(wrenfold_async_set_nonblocking(write_end));
  if (!error) return {read_end, write_end};
  // Both ends are closed whatever happens; the last failing close names the error.
  if (auto close_error = failure(::close(write_end))) error = close_error;
  if (auto close_error = failure(::close(read_end))) error = close_error;
  // The number was saved in error before the closes, which may change errno. The context is copied
  // because the view may not live as long as the exception.
  throw os_error::OSError(*error, std::string(context));
}

}  // namespace async::internal::fd_util
