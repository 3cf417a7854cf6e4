#pragma once
// File status of descriptors and paths, answered by one statx call.
//
// A request mask names the attributes wanted; the answer goes into a caller-supplied result
// area: bytes 0-3 the size the full answer needs, bytes 4-7 the mask of the attributes actually
// written, then 64-bit slots in ascending bit order (two slots, seconds then nanoseconds, for a
// time). A slot whose attribute was not written keeps what the area held.
#include <cstdint>

namespace platform {

// Request bits.
inline constexpr uint32_t stat_kind = 1;
inline constexpr uint32_t stat_size = 2;
inline constexpr uint32_t stat_device = 4;
inline constexpr uint32_t stat_file_id = 8;
inline constexpr uint32_t stat_access_time = 16;
inline constexpr uint32_t stat_modification_time = 32;
inline constexpr uint32_t stat_change_time = 64;
inline constexpr uint32_t stat_creation_time = 128;

// Kind tags, the same numbers as async::FileKind.
inline constexpr int64_t kind_unknown = 0;
inline constexpr int64_t kind_regular = 1;
inline constexpr int64_t kind_directory = 2;
inline constexpr int64_t kind_symlink = 3;
inline constexpr int64_t kind_socket = 4;
inline constexpr int64_t kind_pipe = 5;
inline constexpr int64_t kind_block_device = 6;
inline constexpr int64_t kind_char_device = 7;
inline constexpr int64_t kind_console = 8;

// The kind tag of a file mode (st_mode, stx_mode).
int64_t kind_of_mode(unsigned mode);

struct StatTarget {
  bool is_path = false;
  int fd = -1;                 // the descriptor queried, or the directory of a relative path
  const char* path = nullptr;  // zero-terminated UTF-8; used when is_path
  bool follow_links = true;    // path only: follow a final symbolic link
};

// Bytes the full answer to `mask` needs: 8 plus 8 per slot.
int stat_answer_size(uint32_t mask);

// Fills `result` (of `size` bytes) for `mask`. Returns 0, or -1 with errno set (EINVAL for a mask
// above 255 or an area too small; the needed size is stored at offset 0 when the area holds 8
// bytes).
int generic_stat(const StatTarget& target, uint32_t mask, void* result, int size);

// The descriptor query, run on the calling thread. A descriptor that statx refuses with EINVAL
// is answered by fstat with its kind alone (a terminal is then a console).
int fstatx_sync(int fd, uint32_t mask, void* result, int size);

}  // namespace platform
