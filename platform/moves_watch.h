// Whether anything on the way to each of a set of paths was moved, removed or replaced since a
// moment: the kernel says so as it happens (inotify), so that asking costs one read, however many
// paths there are.
//
//   platform::MovesWatch watch(paths, platform::moves_watch_budget());   // before they are used
//   const std::vector<bool>& moved = watch.moved();   // one a path; sticky
//
// Each folder on a path's way ("/" and each folder below it) and the path itself are watched for
// being moved or removed, and a file at the path for losing a name too (a hard link juggled). A
// mount or unmount is no move: whoever relies on the paths compares mount tables as well. A path
// that could not be watched whole (not there, not searchable, past the budget, or no watch to be
// had) reads as moved from the start, as do all once the kernel's queue overflowed: a reader never
// takes an unwatched path for an unmoved one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {

class MovesWatch {
 public:
  // Watches the ways to `paths` (absolute, canonical), with at most `most_watches` watches.
  MovesWatch(const std::vector<std::string>& paths, size_t most_watches);
  MovesWatch(const MovesWatch&) = delete;
  MovesWatch& operator=(const MovesWatch&) = delete;
  ~MovesWatch();

  // For each path, in the order given: whether something on its way may have moved since the watch
  // began. Takes in what the kernel reported since the last call.
  const std::vector<bool>& moved();

  // How many watches it holds.
  size_t watches() const { return paths_of_watch_.size(); }

 private:
  void all_moved();

  int fd_ = -1;
  std::unordered_map<int, std::vector<uint32_t>> paths_of_watch_;
  std::vector<bool> moved_;
};

// The watches one MovesWatch may take: a small share of this user's limit, which editors and
// build tools draw on too.
size_t moves_watch_budget();

}  // namespace platform
