#pragma once
// Handing a few secret bytes to a child process through a descriptor it inherits, instead of
// through its environment or command line, which other processes of the same user can read in
// /proc. The descriptor is one end of a local socket: unlike a pipe, a memfd or a file, no other
// process can open it again through /proc/<pid>/fd.
#include <cstddef>
#include <string>

namespace platform {

// A socket whose peer has already sent `size` bytes and closed, so the reader meets end of file
// after them. The returned end is close-on-exec (a spawn that hands it on clears the flag in the
// child only) and numbered above 2. Returns the descriptor, or -1 with errno set (EMSGSIZE when
// the bytes do not fit the socket's buffer).
int handover_socket(const char* bytes, size_t size);

// Reads what the socket `fd` holds up to its end of file, at most `limit` bytes, into `out`,
// without waiting, and closes `fd` on every path. Returns 0, or -1 with errno set: ENOTSOCK for
// a descriptor that is no socket, EAGAIN when its peer has not finished (no handover), EMSGSIZE
// past `limit`.
int take_handover(int fd, std::string& out, size_t limit);

}  // namespace platform
