// The covers of halyard's state that a child run keeps for its life in a mount namespace of its
// own, so that each script call copies them rather than makes them: a user's record may name
// thousands of stores, and a cover costs a few calls each.
//
//   halyard-sandbox --keep-covers -h VARIABLE    // covers, prints the forms below, waits for EOF
//   // the run takes the namespace through the program's pidfd, then closes its input
//   std::string profile = ... + kept_covers_text(kept);   // and hands the namespace's descriptor
//
// The forms, after a profile's rules: (kept-covers "ID" "MOUNTS" "DEVICE"...) names the namespace
// by its id, the mount table it was copied from by its digest, and the devices of the file systems
// made for its covers alone (never of a mount a covered path already was); and one
// (covered "PATH") each tree covered there. A call's program uses the namespace only while
// its own mount table is the one the namespace was copied from, and checks each tree in its copy:
// a tree whose cover it does not find where the tree's path now leads (the tree removed, or moved
// with its cover and another made where it was) is withheld by the call, as one that is not kept.
// A tree named (unmoved "PATH") instead is one the run watched the way to since before the
// namespace was made, and saw nothing on it move (platform/moves_watch.h): its cover is where it
// was, and is not looked for.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace agent_tool::internal::sandbox {

struct KeptCovers {
  uint64_t namespace_id = 0;
  // The mount table the namespace was copied from (mount_table_digest), covers apart.
  uint64_t mounts = 0;
  // The devices ("major:minor") of the file systems made for the covers, and of nothing else.
  std::vector<std::string> devices;
  // The trees covered, each at its canonical path and at every other path a mount showed it at
  // (only the first is named).
  std::vector<std::string> trees;
  // For each of `trees` (or none): whether it is named unmoved.
  std::vector<bool> unmoved;
  friend bool operator==(const KeptCovers&, const KeptCovers&) = default;
};

// The same forms as a call's program reads them: each tree a view of the profile's text, which
// outlives it, so that thousands of trees are read without a copy each. A tree written with an
// escape is held in `unescaped` and viewed there.
struct KeptCoverViews {
  uint64_t namespace_id = 0;
  uint64_t mounts = 0;
  std::vector<std::string> devices;
  std::vector<std::string_view> trees;
  std::vector<bool> unmoved;
  std::deque<std::string> unescaped;
};

// The forms of `kept`, one a line.
std::string kept_covers_text(const KeptCovers& kept);

}  // namespace agent_tool::internal::sandbox
