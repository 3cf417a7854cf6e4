#include "platform/user_namespace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/dumpable.h"

namespace platform {
namespace {

// The answer of write_map for an open refused where `unopenable_counts` lets it pass.
constexpr int not_opened = 1;

// One file of the maps, and the words naming its write for a line to the user.
struct MapFile {
  const char* path;
  const char* write;
};
constexpr MapFile uid_map{"/proc/self/uid_map", "the uid_map write"};
constexpr MapFile setgroups{"/proc/self/setgroups", "the setgroups write"};
constexpr MapFile gid_map{"/proc/self/gid_map", "the gid_map write"};

// Writes `text` whole to `file`; the kernel takes such a write in one piece. Returns 0, -1 with
// errno set, or not_opened where the open was refused (EACCES) and `unopenable_counts`.
int write_map(const MapFile& file, const char* text, bool unopenable_counts) {
  const int fd = ::open(file.path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES && unopenable_counts ? not_opened : -1;
  const size_t length = std::strlen(text);
  const ssize_t written = ::write(fd, text, length);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return written == static_cast<ssize_t>(length) ? 0 : -1;
}

// The writes of both functions below; a refused open passes only where `unopenable_counts`.
int write_maps(uid_t uid, gid_t gid, const char** refused_write, bool unopenable_counts) {
  const char* unused = nullptr;
  const char*& writing = refused_write != nullptr ? *refused_write : unused;
  char line[64];
  std::snprintf(line, sizeof line, "%u %u 1\n", static_cast<unsigned>(uid),
                static_cast<unsigned>(uid));
  writing = uid_map.write;
  if (write_map(uid_map, line, unopenable_counts) < 0) return -1;
  writing = setgroups.write;
  if (write_map(setgroups, "deny", unopenable_counts) < 0 && errno != ENOENT) return -1;
  std::snprintf(line, sizeof line, "%u %u 1\n", static_cast<unsigned>(gid),
                static_cast<unsigned>(gid));
  writing = gid_map.write;
  if (write_map(gid_map, line, unopenable_counts) < 0) return -1;
  writing = nullptr;
  return 0;
}

}  // namespace

int map_self_in_user_namespace(uid_t uid, gid_t gid, const char** refused_write) {
  return write_maps(uid, gid, refused_write, false);
}

int try_mapping_self_in_user_namespace(uid_t uid, gid_t gid, const char** refused_write) {
  return write_maps(uid, gid, refused_write, uid != 0 && is_dumpable() == 0);
}

}  // namespace platform
