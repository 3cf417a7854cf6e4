#pragma once
// Directory listing in batches through getdents64, and removal of a whole tree.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The batch buffer size of directory listings.
inline constexpr int dir_batch_size = 32 * 1024;

// One entry of a batch: its name, its kind tag (platform/stat.h; -1 when the file system does not
// say) and its file identity.
struct DirEntry {
  std::string_view name;
  int64_t kind;
  uint64_t file_id;
};

// Fills `buffer` with the next entries of the open directory `fd`; with `rewind` starts again from
// the first entry. Returns the bytes filled (0 at the end), or -1 with errno set.
int read_dir_batch(int fd, void* buffer, int size, bool rewind);

// Decodes the entry at `offset` of a filled batch and advances `offset` past it. Returns false when
// the batch holds no further entry.
bool next_dir_entry(const void* buffer, int filled, int& offset, DirEntry& entry);

// Removes the directory `path` and everything below it, one entry at a time, depth first.
// Symbolic links are removed, never followed, the top included: a top that is not a directory
// (or is a link) fails with ENOTDIR. Every step works on an open directory descriptor, so a
// directory swapped for a link meanwhile is not entered. Returns 0, or -1 with errno set and
// `failed_path` naming the path whose removal failed.
int remove_tree(const char* path, std::string& failed_path);

}  // namespace platform
