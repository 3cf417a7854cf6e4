/*
 * Joins, splits and compares paths purely as text and keeps no state. Containment, basename and
 * parent_dir first reduce their input to the compare form, so they work with forward slashes
 * alone, while the preserving variants scan the text as given and keep its own separators. Only
 * resolve hands work to the x::path library, and resolve_cwd builds on it.
 */
#include "internal/workspace_path/workspace_path.h"

#include "x/path.h"

namespace internal::workspace_path {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

std::string strip_trailing_slash(std::string_view path) {
  size_t n = path.size();
  while (n > 1 && path[n - 1] == '/')
    --n;
  return std::string(path.substr(0, n));
}

std::string workspace_compare_path(std::string_view path) {
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  size_t n = slashed.size();
  while (n > 1 && slashed[n - 1] == '/')
    --n;
  slashed.resize(n);
  return slashed;
}

std::string resolve(std::string_view base, std::string_view path) {
  // An empty path stays empty whatever the base. With an empty or "." base the path comes back as
  // written, so "a/../b" is not folded.
  if (path.empty()) return std::string();
  if (base.empty() || base == ".") return std::string(path);
  std::string joined;
  if constexpr (x::path::is_windows) {
    if (x::path::win32::Path::is_absolute(path)) return std::string(path);
    joined = x::path::win32::Path::join(base, path);
  } else {
    if (path.front() == '/') return std::string(path);
    joined = x::path::posix::Path::join(base, path);
  }
  return x::path::Path::normalize(joined);
}

std::optional<std::string> resolve_cwd(std::string_view root,
                                       const std::optional<std::string>& directory) {
  // An empty directory counts as absent. Without a usable root either, the answer is nullopt
  // rather than an empty string.
  if (directory && !directory->empty()) return resolve(root, *directory);
  if (root.empty() || root == ".") return std::nullopt;
  return std::string(root);
}

std::string join_child(std::string_view directory, std::string_view child) {
  if (directory.empty() || directory == ".") return std::string(child);
  std::string joined(directory);
  if (directory.back() != '/') joined += '/';
  joined += child;
  return joined;
}

std::string join_child_preserving_separator(std::string_view directory, std::string_view child) {
  if (directory.empty() || directory == ".") return std::string(child);
  std::string joined(directory);
  if (!is_separator(directory.back())) {
    // A backslash is added only when the directory has backslashes and no slash: "C:\w" continues
    // with "\", while "C:\w/a" and "w" get "/".
    bool backslash_style = directory.find('/') == std::string_view::npos &&
                           directory.find('\\') != std::string_view::npos;
    joined += backslash_style ? '\\' : '/';
  }
  joined += child;
  return joined;
}

bool is_under_workspace_root(std::string_view root, std::string_view path) {
  std::string r = workspace_compare_path(root);
  std::string p = workspace_compare_path(path);
  if (r == p) return true;
  // For root "/" the boundary test below would look at p[1], which is "a" in "/anything", so this
  // root is settled first.
  if (r == "/") return !p.empty() && p.front() == '/';
  // The character after the prefix must be a slash, which keeps "/wa" out of "/w"; the size check
  // makes that index valid.
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

std::string path_basename(std::string_view path) {
  std::string c = workspace_compare_path(path);
  size_t slash = c.rfind('/');
  if (slash == std::string::npos) return c;
  return c.substr(slash + 1);
}

std::optional<std::string> parent_dir(std::string_view path) {
  std::string c = workspace_compare_path(path);
  if (c.empty() || c == "." || c == "/" || (c.size() == 2 && c[1] == ':')) return std::nullopt;
  size_t slash = c.rfind('/');
  if (slash == std::string::npos) return std::string(".");
  if (slash == 0) return std::string("/");
  c.resize(slash);
  return c;
}

std::optional<std::string> parent_dir_preserving_separators(std::string_view path) {
  size_t n = path.size();
  while (n >= 2 && is_separator(path[n - 1])) {
    // A drive root such as "C:\" keeps its separator.
    if (n == 3 && path[1] == ':') break;
    --n;
  }
  std::string_view t = path.substr(0, n);
  if (t.empty() || t == "." || (t.size() == 1 && is_separator(t[0])) ||
      (t.size() == 2 && t[1] == ':') || (t.size() == 3 && t[1] == ':' && is_separator(t[2]))) {
    return std::nullopt;
  }
  size_t last = t.find_last_of("/\\");
  if (last == std::string_view::npos) return std::string(".");
  if (last == 0) return std::string(t.substr(0, 1));
  // Keeps the separator after a drive, so "C:\w" gives "C:\", where parent_dir answers "C:".
  if (last == 2 && t[1] == ':') return std::string(t.substr(0, 3));
  return std::string(t.substr(0, last));
}

}  // namespace internal::workspace_path
