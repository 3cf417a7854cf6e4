#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int open_regular_file(const char* path, int flags, int mode, RegularFile& found) {
  return open_regular_file_at(AT_FDCWD, path, flags, mode, found);
}

int open_regular_file_at(int dir_fd, const char* path, int flags, int mode, RegularFile& found) {
  // A look before the open keeps a device from being opened at all (opening some has effects of
  // its own); a missing name is left to the open, which may create it, and a link the open must
  // not follow to the open's own ELOOP.
  struct stat seen {};
  const bool no_follow = (flags & O_NOFOLLOW) != 0;
  if (::fstatat(dir_fd, path, &seen, no_follow ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
      !S_ISREG(seen.st_mode) && !(no_follow && S_ISLNK(seen.st_mode))) {
    return open_not_regular;
  }
  const int fd = ::openat(dir_fd, path, flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return -1;
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return open_not_regular;
  }
  found.size = status.st_size;
  found.device = status.st_dev;
  found.inode = status.st_ino;
  found.links = status.st_nlink;
  found.mode = status.st_mode & 07777;
  found.owner = status.st_uid;
  found.group = status.st_gid;
  return fd;
}

}  // namespace platform
