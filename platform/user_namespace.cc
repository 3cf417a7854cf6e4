#include "platform/user_namespace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// Writes `text` whole to the /proc file at `path`; the kernel takes such a write in one piece.
bool write_proc_file(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t length = std::strlen(text);
  const ssize_t written = ::write(fd, text, length);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return written == static_cast<ssize_t>(length);
}

}  // namespace

int map_self_in_user_namespace(uid_t uid, gid_t gid) {
  char line[64];
  std::snprintf(line, sizeof line, "%u %u 1\n", static_cast<unsigned>(uid),
                static_cast<unsigned>(uid));
  if (!write_proc_file("/proc/self/uid_map", line)) return -1;
  if (!write_proc_file("/proc/self/setgroups", "deny") && errno != ENOENT) return -1;
  std::snprintf(line, sizeof line, "%u %u 1\n", static_cast<unsigned>(gid),
                static_cast<unsigned>(gid));
  if (!write_proc_file("/proc/self/gid_map", line)) return -1;
  return 0;
}

}  // namespace platform
