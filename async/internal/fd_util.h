#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "async/file_kind.h"

namespace async::internal::fd_util {

// The descriptor value of a closed handle.
inline constexpr int32_t invalid_fd = -1;

using async::FileKind;

// Whether the kernel event queue can watch descriptors of this kind; the others are read and
// written on worker threads.
bool can_poll(FileKind kind);
// The bare variant name ("Pipe"), as the descriptor-leak report lists it.
std::string_view to_repr(FileKind kind);

// Each raises OSError with `context` when the call fails with a non-zero error number.
void close(int32_t fd, std::string_view context);
void set_cloexec(int32_t fd, std::string_view context);
void set_nonblocking(int32_t fd, std::string_view context);

// A new pipe (read end, write end), both ends close-on-exec, each non-blocking when asked. Leaves
// no descriptor open when it raises.
std::pair<int32_t, int32_t> pipe(bool read_nonblocking, bool write_nonblocking,
                                 std::string_view context);

}  // namespace async::internal::fd_util

extern "C" {
int32_t wrenfold_async_read(int32_t fd, void* bytes, int32_t offset, int32_t count);
int32_t wrenfold_async_write(int32_t fd, const void* bytes, int32_t offset, int32_t count);
int32_t wrenfold_async_set_cloexec(int32_t fd);
int32_t wrenfold_async_set_nonblocking(int32_t fd);
int32_t wrenfold_async_pipe(int32_t fds[2]);
}
