#include "halyard_sandbox/setup.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "platform/mount_namespace.h"

namespace halyard_sandbox {

namespace sandbox = agent_tool::internal::sandbox;

void give_up(const std::string& message) {
  fprintf(stderr, "halyard-sandbox: %s\n", message.c_str());
  exit(exit_setup_failed);
}

void enter_mount_namespace() {
  if (platform::enter_private_mount_namespace() != 0)
    give_up(std::string("cannot make a private mount namespace: ") + strerror(errno));
}

std::string table_text() {
  try {
    return sandbox::mount_table_here();
  } catch (const sandbox::MountTableError& error) {
    give_up(error.what());
  }
}

std::vector<sandbox::Mount> mount_table() {
  return sandbox::parse_mount_table(table_text());
}

// A covered tree needs no Landlock rule: nothing opens beneath the cover by its path, no route
// around a path (a file handle) is left, and this process's scripts cannot move a mount. A tree
// the program may write in, or holding its working directory, keeps its mounts; one gone since it
// was looked at needs no cover. The folders share one empty file system, the first one's, and the
// files another, copied by a descriptor of the first cover: a user's record may list thousands,
// and a path may lead elsewhere by the time of the copy. Halyard found every call a cover takes
// made here, so a cover that fails otherwise is a failed set-up (a limit, memory).
std::vector<std::string> cover_state(const sandbox::WriteRules& rules,
                                     const std::vector<std::string>& state_trees,
                                     std::vector<dev_t>* devices) {
  char cwd_text[PATH_MAX];
  const std::string_view cwd = ::getcwd(cwd_text, sizeof cwd_text) ? cwd_text : "";
  std::vector<std::string> covered;
  // The first cover of a folder and of a file, copied over the others of its kind.
  int first_cover[2] = {-1, -1};
  for (const std::string& tree : state_trees) {
    // What the rules saw a moment before is not looked at again (a record may name thousands of
    // trees): a cover of the wrong kind, or over what is no longer there, is refused by the
    // mount, and the tree is then withheld by Landlock's rules.
    int kind = rules.unreadable_kind_of(tree);
    if (kind <= 0) {
      struct stat status {};
      kind = ::lstat(tree.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & S_IFMT) : 0;
    }
    const bool file = kind == S_IFREG;
    if (!file && kind != S_IFDIR) continue;
    if (rules.verdict(tree) != sandbox::WriteVerdict::Denied ||
        (!file && rules.verdict_below(tree) != sandbox::SubtreeVerdict::AllDenied) || cwd == tree ||
        cwd.starts_with(tree + "/"))
      continue;
    int& first = first_cover[file ? 1 : 0];
    const bool copied = first >= 0 && platform::mount_copy_over(first, tree.c_str()) == 0;
    int cover = -1;
    if (!copied && platform::mount_empty_over(tree.c_str(), file, &cover) != 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == EISDIR) continue;
      give_up("cannot cover " + tree + ": " + strerror(errno));
    }
    if (cover >= 0) {
      // A device not learnt leaves the trees on it taken for uncovered, which costs a cover more.
      struct stat status {};
      if (devices != nullptr && ::fstat(cover, &status) == 0) devices->push_back(status.st_dev);
      if (first < 0) {
        first = cover;
      } else {
        ::close(cover);
      }
    }
    covered.push_back(tree);
  }
  for (const int cover : first_cover) {
    if (cover >= 0) ::close(cover);
  }
  return covered;
}

}  // namespace halyard_sandbox
