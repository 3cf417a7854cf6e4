/*
 * Reserves a file's blocks through fallocate, repeating the call when a signal interrupts it.
 */
#include "platform/file_space.h"

#include <fcntl.h>

#include <cerrno>

namespace platform {

int reserve_file_space(int fd, int64_t length) {
  // fallocate refuses a zero length with EINVAL.
  if (length <= 0) return 0;
  int result;
  do {
    result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace platform
