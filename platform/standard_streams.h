#pragma once
// The standard descriptors 0, 1 and 2 as the process found them, the names that reach a
// descriptor of this process through /proc, and a line written whole to standard error.
#include <string>

namespace platform {

// Opens /dev/null onto each of the descriptors 0, 1 and 2 that is closed (for reading on 0, for
// writing on 1 and 2), so that the stream reads as empty and takes what is written, and no file
// the process opens later takes a standard stream's number; remembers which were closed. Meant to
// run once, before anything else opens a file. Returns 0, or -1 with errno when /dev/null could
// not be opened (that descriptor then stays closed).
int fill_closed_standard_streams();

// Whether descriptor `fd` (0, 1 or 2) was closed when fill_closed_standard_streams ran.
bool standard_stream_was_closed(int fd);

// The number of the descriptor of this process that `path` names through its descriptor
// directory: /proc/self/fd/<n>, /dev/fd/<n>, /dev/stdout, /proc/<own pid>/fd/<n> and links that
// lead to one of them, followed one link at a time (what is open on the descriptor is not
// looked at). -1 when the path names no descriptor that way.
int descriptor_named_by(const char* path);

// Writes `line` whole to standard error, which the event loop may have made non-blocking; a
// standard error that takes nothing for a second, or is closed, loses it. For the few lines said
// below the program's own output (platform/state_locks.h, platform/state_record.h).
void write_line_to_stderr(const std::string& line);

}  // namespace platform
