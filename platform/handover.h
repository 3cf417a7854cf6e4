#pragma once
// Handing a few secret bytes to a child process through a descriptor it inherits, instead of
// through its environment or command line, which other processes of the same user can read in
// /proc. The descriptor is one end of a local socket: unlike a pipe, a memfd or a file, no other
// process can open it again through /proc/<pid>/fd.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// A socket whose peer has already sent `size` bytes and closed, so the reader meets end of file
// after them. The returned end is close-on-exec (a spawn that hands it on clears the flag in the
// child only) and numbered above 2. Returns the descriptor, or -1 with errno set (EMSGSIZE when
// the bytes do not fit the socket's buffer).
int handover_socket(const char* bytes, size_t size);

// The descriptor number a child finds in its handover variable: decimal digits naming a number
// above 2 (a standard stream is never a handover). Returns -1 for any other text.
int handover_descriptor(std::string_view text);

// Reads what the socket `fd` holds up to its end of file, at most `limit` bytes, into `out`,
// without waiting, and closes `fd` on every path. Returns 0, or -1 with errno set: ENOTSOCK for
// a descriptor that is no socket, EAGAIN when its peer has not finished (no handover), EMSGSIZE
// past `limit`.
int take_handover(int fd, std::string& out, size_t limit);

// A memory file holding `size` bytes, read from its start, sealed so that no process can change,
// grow or shrink it any more: for bytes that are no secret (another process of the user's can
// open it again through /proc/<pid>/fd) but must reach the child as they were sent, and may be
// more than a socket's buffer holds. Close-on-exec and numbered above 2, like handover_socket.
// Returns the descriptor, or -1 with errno set.
int sealed_handover_file(const char* bytes, size_t size);

// The memory file `fd` from where it stands to its end, at most `limit` bytes, as `out`: mapped,
// not copied, and left mapped for the rest of the process (one that runs another program soon).
// Closes `fd` on every path. Returns 0, or -1 with errno set: EPERM for a descriptor that is not
// sealed against every change (not one of sealed_handover_file), EMSGSIZE past `limit`.
int map_sealed_handover(int fd, std::string_view& out, size_t limit);

}  // namespace platform
