#pragma once
// The open descriptors of this process as a whole.
#include <string>

namespace platform {

// Closes every descriptor numbered `first` or higher (close_range), so that a program this
// process becomes inherits none of them. Returns 0, or -1 with errno set.
int close_descriptors_from(unsigned first);

// The name by which this process reaches the file open as `fd` ("/proc/self/fd/<fd>"), the file
// itself whatever its paths lead to now: to open it again with other rights, or for the calls
// that take a path only (chmod, readlink, a bind's source) on a descriptor that merely names it
// (O_PATH). Only the number is used: nothing is opened or checked here.
std::string descriptor_path(int fd);

}  // namespace platform
