#include "platform/bounded_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/regular_file.h"

namespace platform {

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
  size_t filled = 0;
  for (;;) {
    if (filled == out.size()) out.resize(out.size() * 2);
    const ssize_t got = ::read(fd, out.data() + filled, out.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int saved = errno;
      ::close(fd);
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

}  // namespace platform
