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

// Sends the descriptor `fd` with one byte over the Unix socket `socket` (SCM_RIGHTS). It
// allocates nothing, so a short child sharing a threaded process's memory may send. Returns 0, or
// -1 with errno set.
int send_descriptor(int socket, int fd);

// The descriptor sent over the Unix socket `socket` by send_descriptor, close-on-exec; waits for
// it unless `wait` is false. Returns it, or -1 with errno set (EPROTO for a message that holds
// none).
int received_descriptor(int socket, bool wait = true);

}  // namespace platform
