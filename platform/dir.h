#pragma once
// Directory listing in batches through getdents64, and removal of a whole tree.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// The batch buffer size of directory listings.
inline constexpr int dir_batch_size = 32 * 1024;

// One entry of a batch: its name (zero-terminated in the batch, so a call may take its data()),
// its kind tag (platform/stat.h; -1 when the file system does not say) and its file identity.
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

// What a walk's visitor answers for one entry.
enum class WalkStep { Continue, SkipDirectory, Stop };

// Visits everything below the directory `path`, depth first, with its path relative to `path`
// and its kind tag (platform/stat.h); a directory is visited before what it holds, and what the
// visitor answers SkipDirectory for is not entered. Nothing is followed or opened but
// directories, each opened from its parent without following a link, so a walk never blocks on
// a FIFO or leaves the tree. A directory below the top that cannot be opened (no permission,
// no descriptor left, swapped meanwhile) or read to its end is passed to `unreadable` with the
// errno of the failure ("" for the top itself) and the walk goes on past it. Returns 0, or -1
// with errno set when `path` itself cannot be opened as a directory.
int walk_tree(const char* path,
              const std::function<WalkStep(std::string_view relative, int64_t kind)>& visit,
              const std::function<void(std::string_view relative, int error)>& unreadable = {});

// Removes the directory `path` and everything below it, one entry at a time, depth first.
// Symbolic links are removed, never followed, the top included: a top that is not a directory
// (or is a link) fails with ENOTDIR. Every step works on an open directory descriptor, so a
// directory swapped for a link meanwhile is not entered. Returns 0, or -1 with errno set and
// `failed_path` naming the path whose removal failed.
int remove_tree(const char* path, std::string& failed_path);
// The same for `relative` below the open directory `dir_fd`, with no link followed on the way
// there either (platform/confined_open.h).
int remove_tree_beneath(int dir_fd, std::string_view relative, std::string& failed_path);

}  // namespace platform
