/*
 * Checks which paths resolve to a descriptor number of this process, using a table of direct /proc
 * names, links built in a temporary folder, and names that must give -1.
 */
#include "platform/standard_streams.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/loop.h"

namespace {

TEST(DescriptorNamedBy, FollowsLinksIntoThisProcesssDescriptorDirectory) {
  testing_support::TempDir dir;
  const std::string own = "/proc/" + std::to_string(::getpid());
  const std::string thread = own + "/task/" + std::to_string(::syscall(SYS_gettid));
  std::filesystem::create_symlink("/proc/self/fd/1", dir / "out");
  // A relative target resolves against the folder holding the link, so this takes two hops: again,
  // out, then descriptor 1.
  std::filesystem::create_symlink("out", dir / "again");
  std::filesystem::create_symlink("/proc/self/fd", dir / "fds");
  // Descriptor directory of another process, so its number must not be taken for ours.
  std::filesystem::create_symlink("/proc/1/fd/1", dir / "other");
  // A link to itself ends in -1 once the hop limit is used up.
  std::filesystem::create_symlink(dir / "loop", dir / "loop");
  struct Case {
    std::string path;
    int fd;
  };
  const Case cases[] = {
      {"/proc/self/fd/0", 0},
      {"/proc/self/fd/2", 2},
      {own + "/fd/1", 1},
      {thread + "/fd/2", 2},
      {"/proc/thread-self/fd/1", 1},
      {dir / "out", 1},
      {dir / "again", 1},
      {dir / "fds/2", 2},
      {"/proc/self/fdinfo/1", -1},
      {"/proc/self/fd/x", -1},
      {"/proc/self/fd", -1},
      {dir / "other", -1},
      {dir / "loop", -1},
      {dir / "missing", -1},
      {"/dev/null", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::descriptor_named_by(c.path.c_str()), c.fd) << c.path;
  }
}

}  // namespace
