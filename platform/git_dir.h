#pragma once
// Where a repository's git folders are, found as git finds them, without running git.
//
//   std::optional<std::string> common = platform::common_git_dir("/home/me/project/src");
//   // "/home/me/project/.git", or none outside a repository

#include <optional>
#include <string>

namespace platform {

// The repository's shared git folder as git finds it from `dir`: the ".git" of the nearest folder
// at or above it that has one, a folder or a file naming it ("gitdir: <path>"), and then the
// folder its "commondir" names, if it has one; resolved where it resolves. None outside a
// repository, or where the ".git" found is neither. Blocking: a few status queries and bounded
// reads of small files.
std::optional<std::string> common_git_dir(const std::string& dir);

}  // namespace platform
