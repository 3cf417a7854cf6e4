#pragma once
// Reserving the blocks a file's content is about to fill, so that writing it cannot run out of
// space part-way (fallocate).

#include <cstdint>

namespace platform {

// Allocates the blocks of the first `length` bytes of the open file `fd` without changing its
// size (FALLOC_FL_KEEP_SIZE): blocks already there stay, holes and the part past the end are
// filled. Returns 0, or -1 with errno set: ENOSPC or EDQUOT when they do not fit, EOPNOTSUPP
// when the file system cannot reserve.
int reserve_file_space(int fd, int64_t length);

}  // namespace platform
