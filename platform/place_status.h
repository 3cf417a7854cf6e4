#pragma once
// What a note of the modes of halyard's own files and folders needs of each: identity, owner, mode
// and change time, by one statx call relative to an open folder with no link followed, and the
// clock change times are stamped from.
//
//   platform::PlaceStatus status;
//   if (platform::place_status(folder_fd, "session.lock", status) == 0) ...;
//   const int64_t now = platform::change_clock_ns();   // no later than a change made from now on
//   const int64_t by_now = platform::changes_made_by_ns();   // no earlier than one made before
#include <cstdint>

namespace platform {

struct PlaceStatus {
  uint64_t device = 0;
  uint64_t file_id = 0;
  uint32_t owner = 0;
  uint32_t mode = 0;       // type and permission bits, as st_mode holds them
  int64_t changed_ns = 0;  // the change time (ctime), in nanoseconds since the epoch
};

// The status of `name` (zero-terminated) in the folder open as `dir_fd`, its last part not
// followed; of what `dir_fd` is open as itself where `name` is empty. Returns 0, or -1 with errno
// set.
int place_status(int dir_fd, const char* name, PlaceStatus& status);

// The time of the coarse real-time clock, which a file's change time is stamped from: a change
// made after this call carries a change time no earlier than it, on this machine's file systems,
// while the clock is not set back.
int64_t change_clock_ns();

// The time of the fine real-time clock: a change made before this call carries a change time no
// later than it, however finely its file system stamped it, while the clock is not set back.
int64_t changes_made_by_ns();

}  // namespace platform
