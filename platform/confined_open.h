// Opening a path below a directory without ever leaving it: no "..", no symbolic link, no
// magic link of /proc on the way (openat2 with RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS and
// RESOLVE_NO_MAGICLINKS; a component-by-component walk with O_NOFOLLOW where the kernel lacks
// openat2).
#pragma once

#include <string_view>

namespace platform {

// Opens `relative` (no leading "/") below the directory `dir_fd` with `flags` (O_CLOEXEC and
// O_NOFOLLOW are added) and `mode`. Returns the descriptor, or -1 with errno set (ELOOP or
// EXDEV for a link or an escape on the way).
int open_beneath(int dir_fd, std::string_view relative, int flags, int mode);
// The same for a NUL-terminated `relative`, which it opens without a copy where the kernel has
// openat2: for a caller that must not allocate.
int open_beneath_without_copy(int dir_fd, const char* relative, int flags, int mode);

// The fallback of open_beneath for kernels without openat2: one component at a time, each opened
// without following links; "..", an absolute path and an empty path are refused with EXDEV.
int open_beneath_by_walk(int dir_fd, std::string_view relative, int flags, int mode);

// Opens the directory `relative` below `dir_fd` (as an O_PATH descriptor), creating each
// missing component with `mode` on the way. Returns the descriptor or -1 with errno set.
int make_directories_beneath(int dir_fd, std::string_view relative, int mode);

// Opens the directory that holds the last component of `relative` below `dir_fd` (as an O_PATH
// descriptor, no link on the way) and sets `name` to that component. Returns the descriptor or
// -1 with errno set.
int open_parent_beneath(int dir_fd, std::string_view relative, std::string& name);

// Puts a new file holding `content` (permission `mode`, less the umask) at `relative` below
// `dir_fd`: the bytes go to a fresh file beside the name, created exclusively, which is then
// renamed over it, so whatever stood there (a link, a FIFO, a file with other names) is
// replaced, never written through. Returns 0, or -1 with errno set.
int replace_file_beneath(int dir_fd, std::string_view relative, std::string_view content, int mode);

}  // namespace platform
