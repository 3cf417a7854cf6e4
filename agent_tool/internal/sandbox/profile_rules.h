// The profile language as the sandbox program reads it: exactly the forms this system writes,
// "(version 1)", "(allow default)", "(allow|deny file-write* (subpath|literal|regex "..."))"
// where a regex is one of the two the source-write profile uses,
// "(deny file-write-create (subpath "...") (require-not (vnode-type REGULAR-FILE DIRECTORY)))"
// and "(deny file-read* (subpath "..."))". Anything else is refused, so a profile the program
// cannot enforce faithfully never runs a command.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace agent_tool::internal::sandbox {

enum class RuleAction { Allow, Deny };

enum class RuleFilter {
  Subpath,  // the path and everything below it
  Literal,  // the path itself
  // Protected source names at any depth below the path (the source-write regex).
  SourceNames,
  // Everything inside or equal to a "_build" or ".tarnhub" directory below the path (the build
  // carve-out regex).
  BuildTrees,
  // Making anything but a regular file or a directory at or below the path (a FIFO, a socket, a
  // symbolic link or a device), whatever other rules allow there; only with Deny.
  SpecialFiles,
  // Reading anything at or below the path, but a place below it that the write rules allow,
  // which is read as well; only with Deny.
  Unreadable,
};

// One rule; later file-write rules win over earlier ones.
struct ProfileRule {
  RuleAction action = RuleAction::Deny;
  RuleFilter filter = RuleFilter::Subpath;
  std::string path;
  friend bool operator==(const ProfileRule&, const ProfileRule&) = default;
};

// A profile outside the grammar, with a one-line reason.
class ProfileSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct KeptCovers;
struct KeptCoverViews;

// The rules of a profile, in order. Raises ProfileSyntaxError. With `kept`, the forms of kept
// covers (kept_covers.h) are read into it too; without, they are refused like any other form.
std::vector<ProfileRule> parse_profile(std::string_view text, KeptCovers* kept = nullptr);

// The same, with the kept trees read as views of `text`, which must outlive `kept`.
std::vector<ProfileRule> parse_profile(std::string_view text, KeptCoverViews& kept);

// The parent of an absolute path other than "/" ("/" for one directly below the root): walking
// a path's ancestors looks each up in a table of rule paths, in time linear in the rules.
std::string_view parent_path(std::string_view path);

// Hashes rule paths so that a table keyed by them is looked up by string_view.
struct RulePathHash {
  using is_transparent = void;
  size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};

}  // namespace agent_tool::internal::sandbox
