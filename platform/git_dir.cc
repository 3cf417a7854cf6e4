#include "platform/git_dir.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/bounded_read.h"

namespace platform {

namespace {

// Far longer than the one line of a "gitdir" or "commondir" file.
constexpr int64_t max_git_file_bytes = 64 * 1024;

// The path resolved, or as given where it does not resolve (not there yet).
std::string resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out(real);
  std::free(real);
  return out;
}

std::string joined(const std::string& dir, std::string_view name) {
  return (dir == "/" ? std::string() : dir) + "/" + std::string(name);
}

std::string absolute_in(const std::string& dir, std::string_view path) {
  return path.starts_with('/') ? std::string(path) : joined(dir, path);
}

// The trimmed text of a small file of git's, a plain file named directly; none when it cannot be
// read as one.
std::optional<std::string> git_file_text(const std::string& path) {
  std::string text;
  if (read_bounded_file(path.c_str(), max_git_file_bytes, text) != 0) return std::nullopt;
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::optional<std::string> common_git_dir(const std::string& dir) {
  std::string at = resolved(dir);
  while (true) {
    const std::string dot_git = joined(at, ".git");
    struct stat status {};
    if (::stat(dot_git.c_str(), &status) == 0) {
      std::optional<std::string> git_dir;
      if (S_ISDIR(status.st_mode)) {
        git_dir = dot_git;
      } else if (S_ISREG(status.st_mode)) {
        const std::optional<std::string> named = git_file_text(dot_git);
        constexpr std::string_view prefix = "gitdir: ";
        if (named && named->starts_with(prefix))
          git_dir = absolute_in(at, std::string_view(*named).substr(prefix.size()));
      }
      if (!git_dir) return std::nullopt;
      const std::optional<std::string> common = git_file_text(joined(*git_dir, "commondir"));
      return resolved(common ? absolute_in(*git_dir, *common) : *git_dir);
    }
    if (at == "/" || at.empty()) return std::nullopt;
    const size_t slash = at.rfind('/');
    at = slash == std::string::npos ? std::string() : slash == 0 ? "/" : at.substr(0, slash);
  }
}

}  // namespace platform
