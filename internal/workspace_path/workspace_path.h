// Text operations on workspace paths. Nothing here touches the file system: no link is followed
// and only `resolve` folds "." and ".." components, so every tool that compares paths agrees on
// when two texts name one path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace internal::workspace_path {

bool is_separator(char c);

// The path without trailing slashes, keeping at least one character. Backslashes stay.
std::string strip_trailing_slash(std::string_view path);

// Backslashes read as slashes, trailing slashes removed: the form paths are compared in.
std::string workspace_compare_path(std::string_view path);

// A relative path joined to the base and normalised; an absolute one unchanged.
std::string resolve(std::string_view base, std::string_view path);

// The working directory for a root and a directory given relative to it.
std::optional<std::string> resolve_cwd(std::string_view root,
                                       const std::optional<std::string>& directory);

std::string join_child(std::string_view directory, std::string_view child);
std::string join_child_preserving_separator(std::string_view directory, std::string_view child);

// True when the path is the root or lies below it (exact, case-sensitive, no folding).
bool is_under_workspace_root(std::string_view root, std::string_view path);

std::string path_basename(std::string_view path);
std::optional<std::string> parent_dir(std::string_view path);
std::optional<std::string> parent_dir_preserving_separators(std::string_view path);

}  // namespace internal::workspace_path
