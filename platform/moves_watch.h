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
// takes an unwatched path for an unmoved one. So does a path with a folder on its way, or itself,
// on a file system that may change with no event here (NFS, SMB, 9p, FUSE: another machine, or a
// program behind it, changes the tree), or on one whose kind could not be told: only file systems
// that live on this machine alone are trusted to report their moves.
//
// Where the environment ends whatever makes the watch's calls (a filter of a container or service
// manager killing inotify_init1 or inotify_add_watch), no watch is made and every path reads as
// moved: the calls are tried first, once a process, in a short child of their own
// (moves_watch_possible()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {

// The kind of the file system holding `path` (statfs's f_type) into `type`; returns 0, or -1 with
// errno set.
int file_system_type_of(const char* path, int64_t& type);

// Whether a file system of kind `type` reports every change of its tree by an event here: one
// that lives on this machine alone.
bool changes_make_events(int64_t type);

class MovesWatch {
 public:
  // Watches the ways to `paths` (absolute, canonical), with at most `most_watches` watches; the
  // kind of each file system on the way is told by `type_of`.
  MovesWatch(const std::vector<std::string>& paths, size_t most_watches,
             int (*type_of)(const char* path, int64_t& type) = file_system_type_of);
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

// What a try of the calls a watch makes found.
struct MovesWatchTry {
  // 1 when a watch may be tried here: the calls succeed, or answer an error, which the watch meets
  // itself and survives (its paths then read as moved); 0 when the environment ends whatever
  // makes one of them; -1 when the try itself could not be made (a process limit, memory).
  int answer = 1;
  // The call that was refused or ended its maker ("inotify_init1", "inotify_add_watch"), and its
  // errno; none and 0 when both succeeded or the try could not be made.
  const char* call = nullptr;
  int error = 0;
  // The signal that ended the try, 0 for none: SIGSYS where a filter kills what makes `call`.
  int signal = 0;
};

// Whether the calls a MovesWatch makes can be made here, each tried in the form the watch makes
// it, in a short-lived child, so that a filter that kills their maker ends that child only. An
// answer of 0 or 1 lasts: it is tried once a process; a try that could not be made is tried
// again at the next ask. Safe to call from several threads.
MovesWatchTry moves_watch_possible();

// The watches one MovesWatch may take: a small share of this user's limit, which editors and
// build tools draw on too.
size_t moves_watch_budget();

}  // namespace platform
