/*
 * Refuses paths with empty, dot or git-directory components, and walks a checkout to gather nested
 * repositories, special files and folders that could not be read. Both jobs share one test for a
 * git directory's name. The walk runs as a blocking job whose callbacks fill a single Plants
 * record, which the coroutine returns once the job ends.
 */
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "agent_subtask/internal/shared.h"
#include "async/blocking.h"
#include "platform/dir.h"
#include "platform/stat.h"

namespace agent_subtask::internal {

bool is_git_dir_name(std::string_view name) {
  constexpr std::string_view git = ".git";
  return name.size() == git.size() &&
         std::equal(name.begin(), name.end(), git.begin(), [](char found, char wanted) {
           // Subtracting 32 turns "g" into "G". The dot is exempt, since 46 - 32 = 14 would let
           // byte 0x0e pass for it.
           return found == wanted || (wanted != '.' && found == wanted - ('a' - 'A'));
         });
}

bool is_plain_path(std::string_view path) {
  // A directory as git lists it ends in one "/".
  if (path.ends_with('/')) path.remove_suffix(1);
  // A leading or doubled slash leaves an empty part, so "/etc" is refused.
  for (std::string_view part : split(path, '/')) {
    if (part.empty() || part == "." || part == ".." || is_git_dir_name(part)) return false;
  }
  return true;
}

namespace {

// What lies in the package cache that provisioning copies into each checkout; git lists no
// more of it than its first level, as the exclude file names it.
constexpr std::string_view in_package_cache = ".tarnhub/";

bool is_special(int64_t kind) {
  return kind == platform::kind_pipe || kind == platform::kind_socket ||
         kind == platform::kind_block_device || kind == platform::kind_char_device;
}

}  // namespace

async::Async<Plants> find_plants(std::string root) {
  Plants plants;
  // The walk's root arrives as an empty path and is listed as ".".
  const auto unreadable = [&plants](std::string_view relative, int error) {
    const std::string folder = relative.empty() ? "." : std::string(relative);
    plants.unreadable_folders.push_back(folder + " (" + std::generic_category().message(error) +
                                        ")");
  };
  co_await async::run_blocking(
      [&]() -> int64_t {
        const int walked = platform::walk_tree(
            root.c_str(),
            [&plants](std::string_view relative, int64_t kind) {
              const std::size_t slash = relative.rfind('/');
              const std::string_view name =
                  slash == std::string_view::npos ? relative : relative.substr(slash + 1);
              // The checkout's own ".git" file, which names its admin directory.
              if (relative == ".git") return platform::WalkStep::SkipDirectory;
              // The kind is not consulted, so a file called ".git" is gathered like a folder; so
              // is a top-level ".GIT", as the check above matches exact case.
              if (is_git_dir_name(name)) {
                plants.nested_repositories.emplace_back(relative);
                return platform::WalkStep::SkipDirectory;
              }
              if (is_special(kind)) plants.special_files.emplace_back(relative);
              // ".tarnhub" itself lacks the slash and is entered; ".tarnhub/x" is still checked
              // above, then not descended into.
              return relative.starts_with(in_package_cache) ? platform::WalkStep::SkipDirectory
                                                            : platform::WalkStep::Continue;
            },
            unreadable);
        // errno belongs to the thread, so it is read here, straight after the walk, and not after
        // the co_await.
        if (walked != 0) unreadable("", errno);
        return 0;
      },
      "@fs.walk()");
  co_return plants;
}

}  // namespace agent_subtask::internal
