/*
 * Reads and copies files under a size cap that is checked on the bytes actually read, not only on
 * the reported size. The reading functions open a descriptor and hand it to `read_to_end`, which
 * closes it. The copying ones share one routine that creates the target, fills it, sets its times
 * and removes it again on failure. The variants for paths beneath a directory first open the
 * parent, then work on the last name from there. Cleanup keeps the errno of the step that failed.
 */
#include "platform/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "platform/confined_open.h"
#include "platform/regular_file.h"
#include "platform/write.h"

namespace platform {

// Takes over `fd` and closes it on every return. `out` must not be empty on entry: doubling a size
// of zero gives zero, and a read into no room would look like the end of the file.
int read_to_end(int fd, int64_t max_bytes, bool retry_interrupted, std::string& out,
                KeepReading keep_reading) {
  constexpr size_t piece = size_t{1} << 20;
  size_t filled = 0;
  for (;;) {
    if (filled == out.size()) out.resize(out.size() * 2);
    // The question is asked before every read, including one repeated after an interruption.
    if (keep_reading && !keep_reading()) {
      ::close(fd);
      out.clear();
      errno = ECANCELED;
      return -1;
    }
    const size_t room = out.size() - filled;
    const ssize_t got =
        ::read(fd, out.data() + filled, keep_reading ? std::min(room, piece) : room);
    if (got < 0 && errno == EINTR && retry_interrupted) continue;
    if (got < 0) {
      // Closing may change errno, so the reason for the failed read is kept aside.
      const int saved = errno;
      ::close(fd);
      out.clear();
      errno = saved;
      return -1;
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
    // A file of exactly `max_bytes` passes, since the next read finds its end; one byte more is
    // refused and the content dropped.
    if (static_cast<int64_t>(filled) > max_bytes) {
      ::close(fd);
      out.clear();
      return read_too_large;
    }
  }
  ::close(fd);
  out.resize(filled);
  return 0;
}

namespace {

// Copies what `from` holds to `to`, at most `max_bytes`: 0, -1 with errno, or read_too_large.
int copy_content(int from, int to, int64_t max_bytes) {
  constexpr size_t chunk = 64 * 1024;
  const auto buffer = std::make_unique<char[]>(chunk);
  int64_t copied = 0;
  for (;;) {
    const ssize_t got = ::read(from, buffer.get(), chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) return 0;
    copied += got;
    // Checked before the write, so the target never receives more than `max_bytes`.
    if (copied > max_bytes) return read_too_large;
    if (write_all(to, std::string_view(buffer.get(), static_cast<size_t>(got))) != 0) return -1;
  }
}

}  // namespace

int read_bounded_file_at(int dir_fd, const char* path, int64_t max_bytes, std::string& out,
                         KeepReading keep_reading) {
  RegularFile found;
  const int fd = open_regular_file_at(dir_fd, path, O_RDONLY | O_NOFOLLOW | O_NOCTTY, 0, found);
  if (fd < 0) return fd;
  // A file already too large is refused before a buffer is allocated for it.
  if (found.size > max_bytes) {
    ::close(fd);
    return read_too_large;
  }
  // The size is only a hint: the writer may still be appending, so the cap is checked on what
  // is read.
  out.assign(static_cast<size_t>(found.size) + 1, '\0');
  // The spare byte leaves room for the read that finds the end: a 10-byte file fills 10 of 11, and
  // the next read returns 0 without the buffer having to double.
  return read_to_end(fd, max_bytes, true, out, keep_reading);
}

int read_capped_stream(const char* path, int64_t max_bytes, std::string& out) {
  const int fd = ::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  // The size of a pipe or device is not known beforehand, so the buffer starts small and doubles
  // as it fills.
  out.assign(4096, '\0');
  return read_to_end(fd, max_bytes, false, out);
}

namespace {

// copy_bounded_file with `from` and `to` looked up from the open directories `from_dir` and
// `to_dir`.
int copy_bounded_file_at(int from_dir, const char* from, int to_dir, const char* to,
                         int64_t max_bytes) {
  RegularFile found;
  const int source =
      open_regular_file_at(from_dir, from, O_RDONLY | O_NOFOLLOW | O_NOCTTY, 0, found);
  if (source < 0) return source;
  // The times are taken before the content is read, because reading may itself change the access
  // time.
  struct stat times {};
  if (found.size > max_bytes || ::fstat(source, &times) != 0) {
    const int saved = errno;
    ::close(source);
    errno = saved;
    return found.size > max_bytes ? read_too_large : -1;
  }
  // O_EXCL makes this fail if anything already has that name. The function then returns before the
  // unlink below, so a file that was there earlier is not removed.
  const int target =
      ::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (target < 0) {
    const int saved = errno;
    ::close(source);
    errno = saved;
    return -1;
  }
  int answer = copy_content(source, target, max_bytes);
  const struct timespec stamps[2] = {times.st_atim, times.st_mtim};
  // Set after the last write, since each write would renew the modification time.
  if (answer == 0 && ::futimens(target, stamps) != 0) answer = -1;
  // The two closes and the unlink may all change errno, so it is restored after them.
  const int saved = errno;
  ::close(source);
  ::close(target);
  if (answer != 0) ::unlinkat(to_dir, to, 0);
  errno = saved;
  return answer;
}

}  // namespace

int read_bounded_file(const char* path, int64_t max_bytes, std::string& out,
                      KeepReading keep_reading) {
  return read_bounded_file_at(AT_FDCWD, path, max_bytes, out, keep_reading);
}

int copy_bounded_file(const char* from, const char* to, int64_t max_bytes) {
  return copy_bounded_file_at(AT_FDCWD, from, AT_FDCWD, to, max_bytes);
}

int read_bounded_file_beneath(int dir_fd, std::string_view relative, int64_t max_bytes,
                              std::string& out, KeepReading keep_reading) {
  std::string name;
  // `name` receives the last component, which is then opened from `parent` with links refused
  // there too.
  const int parent = open_parent_beneath(dir_fd, relative, name);
  if (parent < 0) return -1;
  const int answer = read_bounded_file_at(parent, name.c_str(), max_bytes, out, keep_reading);
  const int saved = errno;
  ::close(parent);
  errno = saved;
  return answer;
}

int copy_bounded_file_beneath(int dir_fd, std::string_view from, std::string_view to,
                              int64_t max_bytes) {
  std::string from_name;
  std::string to_name;
  const int from_dir = open_parent_beneath(dir_fd, from, from_name);
  if (from_dir < 0) return -1;
  const int to_dir = open_parent_beneath(dir_fd, to, to_name);
  int answer = -1;
  // If the second parent cannot be opened, the answer stays -1 and the first must still be closed.
  if (to_dir >= 0) {
    answer = copy_bounded_file_at(from_dir, from_name.c_str(), to_dir, to_name.c_str(), max_bytes);
  }
  const int saved = errno;
  ::close(from_dir);
  if (to_dir >= 0) ::close(to_dir);
  errno = saved;
  return answer;
}

int copy_bounded_file_into(const char* from, int dir_fd, std::string_view to, int64_t max_bytes) {
  std::string to_name;
  const int to_dir = open_parent_beneath(dir_fd, to, to_name);
  if (to_dir < 0) return -1;
  // Only the target is confined to `dir_fd`; a relative `from` starts at the working directory.
  const int answer = copy_bounded_file_at(AT_FDCWD, from, to_dir, to_name.c_str(), max_bytes);
  const int saved = errno;
  ::close(to_dir);
  errno = saved;
  return answer;
}

}  // namespace platform
