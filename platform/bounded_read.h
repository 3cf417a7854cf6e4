#pragma once
// Reading a whole file of modest size: one that another process wrote and that must be a plain
// file (a regular file named directly, a link refused, not followed), or one the user named that
// may be anything a reader can read to its end (a pipe, a device), each no larger than a cap.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The answer of read_bounded_file for a file longer than the cap; nothing is kept.
inline constexpr int read_too_large = -3;

// Asked before each piece of a long read: false stops the read, which then fails with
// ECANCELED, so a caller that is being cancelled is not held until the end of a large file.
using KeepReading = bool (*)();

// Reads the open `fd` to its end into `out` (already sized as a first guess; grown as needed),
// stopping past `max_bytes`, and closes `fd`. An interruption is retried only when
// `retry_interrupted`. With `keep_reading`, reads at most 1 MiB at a time and asks it before
// each. Returns 0, -1 with errno set, or read_too_large.
int read_to_end(int fd, int64_t max_bytes, bool retry_interrupted, std::string& out,
                KeepReading keep_reading = nullptr);

// Reads the regular file at `path` into `out` without following a final link, stopping past
// `max_bytes`, asking `keep_reading` as read_to_end does. Returns 0, -1 with errno set (ELOOP for
// a link), open_not_regular (platform/regular_file.h) or read_too_large.
int read_bounded_file(const char* path, int64_t max_bytes, std::string& out,
                      KeepReading keep_reading = nullptr);
// The same with `path` looked up from the open directory `dir_fd` (AT_FDCWD: the working
// directory); only its last component is kept from being a link.
int read_bounded_file_at(int dir_fd, const char* path, int64_t max_bytes, std::string& out,
                         KeepReading keep_reading = nullptr);

// Reads what `path` (links followed) gives until its end, a regular file, a pipe or a device
// alike, stopping past `max_bytes`, so an endless source such as /dev/zero costs no more than the
// cap. The open of a FIFO waits for its writer as any reader's would. An interruption (EINTR) is
// returned, not retried, so a caller that cancels the wait is not held. Returns 0, -1 with errno
// set, or read_too_large.
int read_capped_stream(const char* path, int64_t max_bytes, std::string& out);

// Copies the regular file at `from` (a final link refused, not followed; at most `max_bytes`)
// to a new file `to` (mode 0600; nothing may be there), which gets the modification time of
// `from`, so that what compares file times with it (git's check of racily clean index entries)
// reads the copy as it read the original. Returns 0, -1 with errno set (ELOOP for a link),
// open_not_regular or read_too_large; a failed copy leaves no `to` behind.
int copy_bounded_file(const char* from, const char* to, int64_t max_bytes);

// read_bounded_file and copy_bounded_file for paths below the open directory `dir_fd`, no link
// followed on the way to either file (platform/confined_open.h).
int read_bounded_file_beneath(int dir_fd, std::string_view relative, int64_t max_bytes,
                              std::string& out, KeepReading keep_reading = nullptr);
int copy_bounded_file_beneath(int dir_fd, std::string_view from, std::string_view to,
                              int64_t max_bytes);
// copy_bounded_file from `from`, named directly, to `to` below the open directory `dir_fd`, no
// link followed on the way to it.
int copy_bounded_file_into(const char* from, int dir_fd, std::string_view to, int64_t max_bytes);

}  // namespace platform
