/*
 * Reads a file's identity, owner, mode and change time with one statx call, and reads two clocks
 * in the same nanosecond unit so that the times compare directly.
 */
#include "platform/place_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

namespace platform {

int place_status(int dir_fd, const char* name, PlaceStatus& status) {
  struct statx answer {};
  // An empty name needs AT_EMPTY_PATH, or statx would fail with ENOENT.
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir_fd, name, flags, STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_CTIME,
              &answer) != 0)
    return -1;
  status.device = makedev(answer.stx_dev_major, answer.stx_dev_minor);
  status.file_id = answer.stx_ino;
  status.owner = answer.stx_uid;
  status.mode = answer.stx_mode;
  status.changed_ns =
      static_cast<int64_t>(answer.stx_ctime.tv_sec) * 1'000'000'000 + answer.stx_ctime.tv_nsec;
  return 0;
}

int64_t change_clock_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The coarse clock moves only at ticks and may lag, so the upper bound needs the fine one.
int64_t changes_made_by_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace platform
