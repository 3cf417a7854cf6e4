// The mount table of a process, parsed once, and the questions the sandbox asks of it.
//
//   std::vector<Mount> mounts = mounts_here();                 // /proc/self/mountinfo
//   std::vector<std::string> trees = unreadable_trees_here(mounts);  // landlock_grants.h
//   std::vector<std::string> all = with_mount_aliases(mounts, {"/work/ws/.halyard/sessions"});
//
// A tree of the file system can be reached by more than one path: a folder bound at a second
// place (as containers mount a project twice) shows the same files there. Landlock judges a read
// by the path walked, so a tree withheld by one path is withheld only where each path to it is.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace agent_tool::internal::sandbox {

// The mount table could not be read, so where devices are mounted is not known.
class MountTableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One line of a mount table: the file system's device, the part of it shown, where, and its type.
struct Mount {
  std::string device;  // "major:minor"
  std::string root;
  std::string point;
  std::string type;
};

// The mounts of a table in the form of /proc/self/mountinfo, in its order; lines outside the form
// are passed over.
std::vector<Mount> parse_mount_table(std::string_view table);

// This process's mount table. Raises MountTableError.
std::vector<Mount> mounts_here();

// This process's mount table as /proc/self/mountinfo gives it. Raises MountTableError.
std::string mount_table_here();

// What a mount table in the form of /proc/self/mountinfo shows, apart from the numbers it gives
// the mounts and how they propagate, which differ in a copy of the namespace: tables with one
// digest show the same mounts, in the same order, with the same options.
uint64_t mount_table_digest(std::string_view table);

// `trees` (absolute canonical paths) and every other path at which a mount shows them: for each
// tree, the mount it lies on (the one at the longest mount point above it, the last mounted there)
// gives the tree's place within its file system, and each other mount of that file system whose
// root holds that place shows the tree below its own mount point, and each whose root lies in the
// tree shows part of it at its mount point. Sorted, each once. Linear in the mounts, for a few
// trees.
std::vector<std::string> with_mount_aliases(const std::vector<Mount>& mounts,
                                            const std::vector<std::string>& trees);

}  // namespace agent_tool::internal::sandbox
