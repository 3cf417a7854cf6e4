#pragma once
// Opening a file that must be a regular file without ever blocking on one that is not. The open
// is non-blocking, so a FIFO without a peer or a device answers at once instead of holding the
// caller, and the kind is checked on the descriptor, so a name swapped for something else between
// a look and the open changes nothing.
#include <cstdint>

namespace platform {

// What the descriptor of a regular file was found to be when it was opened.
struct RegularFile {
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t links = 0;
  uint32_t mode = 0;  // the permission bits, set-id and sticky bits included
  uint32_t owner = 0;
  uint32_t group = 0;
};

// The answer of open_regular_file for a node that is not a regular file (a FIFO, a device, a
// socket, a directory); no descriptor is left open.
inline constexpr int open_not_regular = -2;

// Opens `path` with `flags` (O_NONBLOCK and O_CLOEXEC are added; O_NONBLOCK changes nothing for
// a regular file) and `mode` for a created file, and fills `found`. Returns the descriptor, -1
// with errno set, or open_not_regular.
int open_regular_file(const char* path, int flags, int mode, RegularFile& found);
// The same with `path` looked up from the open directory `dir_fd` (AT_FDCWD: the working
// directory).
int open_regular_file_at(int dir_fd, const char* path, int flags, int mode, RegularFile& found);

}  // namespace platform
