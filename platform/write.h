#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// Writes every byte to the descriptor, going on after an interruption (EINTR) or a short write;
// a write that takes nothing fails with EIO. Returns 0, or -1 with errno set.
int write_all(int fd, std::string_view bytes);
// The same from `offset` on (pwrite), leaving the descriptor's position alone.
int pwrite_all(int fd, std::string_view bytes, int64_t offset);

}  // namespace platform
