#include "platform/bounded_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/regular_file.h"

namespace platform {

namespace {

// Reads `fd` to its end into `out` (already sized as a first guess), stopping past `max_bytes`;
// closes `fd`. An interruption is retried only when `retry_interrupted`.
int read_to_end(int fd, int64_t max_bytes, bool retry_interrupted, std::string& out) {
  size_t filled = 0;
  for (;;) {
    if (filled == out.size()) out.resize(out.size() * 2);
    const ssize_t got = ::read(fd, out.data() + filled, out.size() - filled);
    if (got < 0 && errno == EINTR && retry_interrupted) continue;
    if (got < 0) {
      const int saved = errno;
      ::close(fd);
      out.clear();
      errno = saved;
      return -1;
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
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

}  // namespace

int read_bounded_file(const char* path, int64_t max_bytes, std::string& out) {
  RegularFile found;
  const int fd = open_regular_file(path, O_RDONLY | O_NOFOLLOW | O_NOCTTY, 0, found);
  if (fd < 0) return fd;
  if (found.size > max_bytes) {
    ::close(fd);
    return read_too_large;
  }
  // The size is only a hint: the writer may still be appending, so the cap is checked on what
  // is read.
  out.assign(static_cast<size_t>(found.size) + 1, '\0');
  return read_to_end(fd, max_bytes, true, out);
}

int read_capped_stream(const char* path, int64_t max_bytes, std::string& out) {
  const int fd = ::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  out.assign(4096, '\0');
  return read_to_end(fd, max_bytes, false, out);
}

}  // namespace platform
