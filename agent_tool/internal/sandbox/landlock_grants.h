// The translation of a profile's write rules into Landlock grants.
//
// A profile allows every write by default and lists deny and allow rules, the last matching rule
// winning. Landlock works the other way round: once a ruleset handles the write rights, a write
// is refused unless a rule grants it on the file or on a directory above it, and a right granted
// on a directory reaches everything below it. The translation therefore never allows a write the
// profile denies, at the price of refusing some the profile would allow:
// - a directory whose whole subtree the profile leaves writable gets every write right;
// - a directory whose subtree mixes allowed and denied paths gets nothing itself (creating,
//   removing or renaming its direct entries is refused), and each of its entries is judged on its
//   own: subdirectories the same way, other files the right to write and truncate when the
//   profile allows writing them;
// - a directory whose whole subtree is denied gets nothing and is not entered.
// A path the program's own mount namespace holds as a read-only mount of its own (sealed) needs no
// rule of Landlock's: nothing can be written there, and the mount point can be neither removed,
// renamed nor replaced (EBUSY). Its deny rule then leaves the directory around it granted whole,
// less the right to remove or rename the folders of a directory above that holds the sealed path
// deeper (moving such a folder would take the mount along and free the path), unless each such
// folder is pinned: a mount point of the namespace, which cannot be moved either (mount_plan.h).
// Symbolic links grant nothing. Inside a source-names zone the version-control, worktree and
// dependency directories that the profile scan prunes are not entered either (nothing in them is
// writable), and each module root (a directory holding a manifest) gets a "_build" directory when
// it lacks one, so that the toolchain can build there. Below the path of a special-files rule
// (makes_plain_files_only) no directory above is granted whole, and a directory's grant must
// leave out making FIFOs, sockets and symbolic links.
//
// Reading is granted everywhere but where devices, terminals and shared-memory objects are: all of
// "/dev", and every mount that shows a device file system or part of "/dev" wherever it is
// mounted. Landlock grants reading beneath whole directories, so a directory holding such a tree
// is granted entry by entry instead, down to the tree, which gets nothing; "/" always holds
// "/dev", so it cannot be listed itself. The harmless nodes of "/dev" are granted one by one.
// The trees a profile withholds from reading (its unreadable rules) are walked around the same
// way; one named by a link (at its last name) is passed over, so that no link made where a store
// was withholds what it points at. A folder on the way up from a withheld tree is walked into at
// every other path a mount shows it at too (folders_on_the_way).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent_tool/internal/sandbox/mount_plan.h"
#include "agent_tool/internal/sandbox/mount_table.h"
#include "agent_tool/internal/sandbox/profile_rules.h"

namespace agent_tool::internal::sandbox {

enum class WriteVerdict { Allowed, Denied };
enum class SubtreeVerdict { AllAllowed, AllDenied, Mixed };

// The rules with their paths made canonical (symbolic links of the existing part resolved,
// "." and ".." folded, no trailing "/"), indexed for the questions below.
class WriteRules {
 public:
  explicit WriteRules(std::vector<ProfileRule> rules);

  const std::vector<ProfileRule>& rules() const { return rules_; }
  // Whether the profile allows writing `path` itself.
  WriteVerdict verdict(std::string_view path) const;
  // Whether the profile allows writing every path strictly below `dir`.
  SubtreeVerdict verdict_below(std::string_view dir) const;
  // The root of the source-names zone holding `path` (at or below the root), if any.
  const std::string* source_zone_of(std::string_view path) const;
  // A subpath or literal rule names `dir` or a path below it.
  bool names_path_at_or_below(std::string_view dir) const;
  // Whether only regular files and directories may be made at or below `dir`.
  bool makes_plain_files_only(std::string_view dir) const;
  // The paths of the unreadable rules, in order, but those named by a link.
  const std::vector<std::string>& unreadable() const { return unreadable_; }
  // Drops the deny rules of `mounted`'s read-only boundaries (rules() keeps them): the program's
  // mount namespace holds each as a read-only mount of its own.
  void seal(const std::vector<MountBoundary>& mounted);
  // Whether `dir` may not lose or move its folders: a sealed path lies below one of them that
  // is not pinned.
  bool keeps_folders(std::string_view dir) const;
  // The file type (S_IFMT bits) of a rule's canonical path as it was when the rules were made
  // canonical, 0 when nothing was there; -1 when unknown (a link was resolved to reach it).
  int kind_of(std::string_view path) const;
  // The same for the path of an unreadable rule, as unreadable() gives it.
  int unreadable_kind_of(std::string_view path) const;

 private:
  // The last subpath rule at or above `path`, looked up by each of its ancestors: no_rule when
  // none is.
  ptrdiff_t last_subpath_above(std::string_view path) const;
  // Whether a subpath rule strictly below `dir` comes after `base` and acts otherwise than
  // `action`.
  bool turns_below(std::string_view dir, ptrdiff_t base, RuleAction action) const;

  std::vector<ProfileRule> rules_;
  // A rule's path with its index in rules_.
  struct Literal {
    std::string path;
    size_t index;
  };
  // Literal rules sorted by path, each with the index of its last occurrence.
  std::vector<Literal> literals_;
  // Subpath rules sorted by path, every occurrence, and the index of the last one of each path.
  std::vector<Literal> subpaths_;
  std::unordered_map<std::string, size_t, RulePathHash, std::equal_to<>> last_subpath_;
  std::vector<int> kinds_;               // of each rule's path (kind_of), by the rule's index
  std::vector<size_t> zones_;            // indexes of the source-names and build-trees rules
  std::vector<std::string> plain_only_;  // paths of the special-files rules
  std::vector<std::string> unreadable_;  // paths of the unreadable rules
  std::vector<std::string> sealed_;      // paths held by read-only mounts of their own
  std::vector<std::string> pinned_;      // folders mounted over themselves to stay in place
  // The kinds of the unreadable rules' paths (unreadable_kind_of).
  std::unordered_map<std::string, int, RulePathHash, std::equal_to<>> unreadable_kinds_;
};

// The canonical form of an absolute path: its longest existing prefix resolved, the rest
// appended after folding "." and "..".
std::string canonical_path(std::string_view path);

struct Grant {
  std::string path;
  // Every write right beneath a directory; otherwise writing and truncating one file.
  bool directory = false;
};

struct GrantPlan {
  std::vector<Grant> grants;
  std::vector<std::string> made_build_dirs;
};

// One grant as the walk finds it: the entry `name` of the open directory `dir_fd` (AT_FDCWD with
// an absolute name for "/"), its path, and whether it is a directory.
using GrantSink =
    std::function<void(int dir_fd, std::string_view name, const std::string& path, bool directory)>;

// Walks the file system from "/" and hands each grant that enforces `rules` to `sink` (a
// directory the sink must grant less its folders' removal, `keeps_folders`, is handed too). With
// `make_build_dirs`, module roots inside source-names zones get their "_build" first; answers
// the directories made.
std::vector<std::string> walk_grants(const WriteRules& rules, bool make_build_dirs,
                                     const GrantSink& sink);
// The same walk, its grants listed.
GrantPlan plan_grants(const WriteRules& rules, bool make_build_dirs);

// A character device every confined program may read, by its path and device number.
struct HarmlessDevice {
  const char* path;
  unsigned major;
  unsigned minor;
};
inline constexpr std::array<HarmlessDevice, 5> harmless_devices = {{
    {"/dev/null", 1, 3},
    {"/dev/zero", 1, 5},
    {"/dev/full", 1, 7},
    {"/dev/random", 1, 8},
    {"/dev/urandom", 1, 9},
}};

// The trees in which no reading is granted, given the text of a mount table (the form of
// /proc/self/mountinfo): "/dev"; every mount of a file system of device nodes, terminals or
// message queues (devtmpfs, devpts, mqueue); and every mount showing part of what a mount at or
// below "/dev" shows (the same file system, its root at or below that mount's root: /dev/shm
// bound elsewhere). Sorted, each once.
std::vector<std::string> unreadable_trees(std::string_view mount_table);
std::vector<std::string> unreadable_trees(const std::vector<Mount>& mounts);

// The same for this process's mount table, with the places "/dev" and "/dev/shm" lead to when
// they are links (POSIX shared memory then lives there). Raises MountTableError.
std::vector<std::string> unreadable_trees_here();
// The same for this process's mounts, already read (mounts_here).
std::vector<std::string> unreadable_trees_here(const std::vector<Mount>& mounts);

// Whether no path of `withheld` lies at or below `dir`.
bool readable_whole(const std::vector<std::string>& withheld, std::string_view dir);
// Whether `path` lies at or below a path of `withheld`.
bool withheld_at(const std::vector<std::string>& withheld, std::string_view path);

// Landlock ties a rule to a folder itself, not to the path it was named by, and grants a file
// when a rule lies on a folder of the way up from it as the kernel walks it: each folder of the
// file's path, from a mount's root on to the folder holding the point it is mounted on. Another
// mount of the same file system (a bind of a folder above a mount point) shows such a folder at a
// second path, below which no withheld tree lies by path; granted whole there, it would grant the
// tree. Answers every other path at which the mounts (`mounts`, canonical paths) show a folder on
// the way up from a tree of `withheld` (the tree itself left out), and the folders mounts cover on
// that way and the roots of mounts stacked beneath the one seen, which the kernel passes over.
// Sorted, each once.
std::vector<std::string> folders_on_the_way(const std::vector<Mount>& mounts,
                                            const std::vector<std::string>& withheld);

// Whether `path` is one of `on_the_way` (as folders_on_the_way answers it).
bool on_the_way_at(const std::vector<std::string>& on_the_way, std::string_view path);

// Walks the file system from `root` and hands to `sink` each place beneath which reading is
// granted, so that everything below `root` is readable except `withheld` (absolute paths) and
// what lies below it: a directory whole where nothing withheld lies within and it is none of
// `on_the_way` (folders_on_the_way), the entries of any other one by one. Links and device nodes
// met on the way get nothing of their own.
void walk_read_grants(const std::vector<std::string>& withheld, const GrantSink& sink,
                      const std::string& root = "/",
                      const std::vector<std::string>& on_the_way = {});

}  // namespace agent_tool::internal::sandbox
