// Which mounts of a confined program's own mount namespace stay writable: the places a profile
// lets it write, each mounted over the read-only rest, so that it changes no mode, owner, time or
// extended attribute of anything else (Landlock confines what files hold, not those).
//
// The plan follows the profile's subpath and literal rules, the last matching rule winning as
// everywhere in a profile: the root is writable or not, and below it each rule path whose
// verdict differs from the place it lies in becomes a boundary, mounted writable or read-only
// over that place; boundaries come parents first. Rules by name pattern draw no boundary (the
// mounts stay as the place around them is), and a literal names a file, never a tree.
//
// A read-only boundary deeper inside a writable tree would move with any folder on the way to it,
// taking its mount along and freeing its path: each folder on that way (strictly between the
// innermost writable tree boundary and it) is pinned. The kernel neither renames nor removes a
// folder that is a mount point anywhere in the caller's mount namespace, whichever mount it is
// reached through, so a pin is mounted beneath the writable tree's own mount, on the mount that
// mount covers: paths through the tree never enter it, and files move and link across a pinned
// folder as anywhere in the tree (a mount of its own in the tree would part them: EXDEV).
// Everything else there stays the program's to move.
#pragma once

#include <string>
#include <vector>

#include "agent_tool/internal/sandbox/profile_rules.h"

namespace agent_tool::internal::sandbox {

struct MountBoundary {
  std::string path;
  bool writable = false;
  // The path and everything below it (a subpath rule); otherwise the one file a literal names.
  bool tree = false;
  // A folder on the way to a read-only boundary, mounted over beneath its tree only to hold it in
  // place.
  bool pinned = false;
  friend bool operator==(const MountBoundary&, const MountBoundary&) = default;
};

struct MountPlan {
  bool root_writable = true;
  std::vector<MountBoundary> boundaries;
};

// The plan of `rules` (canonical paths, as WriteRules holds them).
MountPlan mount_plan(const std::vector<ProfileRule>& rules);

}  // namespace agent_tool::internal::sandbox
