/*
 * Works out the wanted modes in own_modes and applies them by name or by open descriptor. Both
 * ways first check the owner and skip modes that are already right.
 */
#include "platform/own_modes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

mode_t own_modes(const struct stat& status) {
  if (!S_ISDIR(status.st_mode)) return 0600;
  // A folder at 0070 becomes 0750: group write is dropped, then the owner's rights are added.
  return (status.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) | S_IRWXU;
}

bool give_back_modes(int dir_fd, const char* name) {
  struct stat status {};
  if (::fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || status.st_uid != ::geteuid() ||
      !(S_ISDIR(status.st_mode) || S_ISREG(status.st_mode)))
    return false;
  const mode_t wanted = own_modes(status);
  if ((status.st_mode & 07777) == wanted) return false;
  return ::fchmodat(dir_fd, name, wanted, AT_SYMLINK_NOFOLLOW) == 0;
}

int open_giving_back_modes(int dir_fd, const char* name, int flags, mode_t mode) {
  const int fd = ::openat(dir_fd, name, flags, mode);
  if (fd >= 0 || (errno != EACCES && errno != EPERM)) return fd;
  // Kept because the calls in give_back_modes may overwrite errno; the caller gets the first
  // open's reason.
  const int failure = errno;
  if (!give_back_modes(dir_fd, name)) {
    errno = failure;
    return -1;
  }
  return ::openat(dir_fd, name, flags, mode);
}

int keep_own_modes(int fd, const struct stat& status) {
  if (status.st_uid != ::geteuid()) return 0;
  const mode_t wanted = own_modes(status);
  if ((status.st_mode & 07777) == wanted) return 0;
  return ::fchmod(fd, wanted);
}

}  // namespace platform
