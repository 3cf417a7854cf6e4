#include "agent_tool/internal/sandbox/mount_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent_tool::internal::sandbox::mount_table_test {
namespace {

// A container's table: the root file system (8:1) with the project bound a second time at /mnt/ws
// and its home folder at /home; /work/cache of another file system; a blank in one mount point.
constexpr const char* table =
    "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "22 21 0:5 / /dev rw,nosuid - devtmpfs udev rw\n"
    "30 21 8:1 /work/ws /mnt/ws rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "31 21 8:1 /srv/homes/u /home/u rw,relatime - ext4 /dev/sda1 rw\n"
    "32 21 8:2 / /work/cache rw - ext4 /dev/sdb1 rw\n"
    "33 21 8:1 /work/ws/.halyard /mnt/only\\040store rw - ext4 /dev/sda1 rw\n"
    "34 21 8:1 /work/ws/src /mnt/src rw - ext4 /dev/sda1 rw\n"
    "35 21 8:1 /work/ws/.halyard/sessions/s1 /mnt/one rw - ext4 /dev/sda1 rw\n"
    "not a mount line\n";

TEST(SandboxMountTableTest, ParsesTheFieldsOfEachLine) {
  const std::vector<Mount> mounts = parse_mount_table(table);
  ASSERT_EQ(mounts.size(), 8u);
  EXPECT_EQ(mounts[2].device, "8:1");
  EXPECT_EQ(mounts[2].root, "/work/ws");
  EXPECT_EQ(mounts[2].point, "/mnt/ws");
  EXPECT_EQ(mounts[2].type, "ext4");
  EXPECT_EQ(mounts[5].point, "/mnt/only store");
}

TEST(SandboxMountTableTest, AWithheldTreeIsWithheldAtEveryPathThatShowsIt) {
  const std::vector<Mount> mounts = parse_mount_table(table);
  struct Case {
    const char* name;
    std::vector<std::string> trees;
    std::vector<std::string> expected;
  } cases[] = {
      {"the store of a project bound twice",
       {"/work/ws/.halyard/sessions"},
       {"/mnt/one", "/mnt/only store/sessions", "/mnt/ws/.halyard/sessions",
        "/work/ws/.halyard/sessions"}},
      {"found from its second path too",
       {"/mnt/ws/.halyard/sessions"},
       {"/mnt/one", "/mnt/only store/sessions", "/mnt/ws/.halyard/sessions",
        "/work/ws/.halyard/sessions"}},
      {"a session of the store bound alone",
       {"/work/ws/.halyard/sessions/s1/session.lock"},
       {"/mnt/one/session.lock", "/mnt/only store/sessions/s1/session.lock",
        "/mnt/ws/.halyard/sessions/s1/session.lock", "/work/ws/.halyard/sessions/s1/session.lock"}},
      {"a mount of part of the folder beside the tree shows nothing of it",
       {"/work/ws/.git/halyard"},
       {"/mnt/ws/.git/halyard", "/work/ws/.git/halyard"}},
      {"a store below a home bound from elsewhere",
       {"/home/u/proj/.halyard/sessions"},
       {"/home/u/proj/.halyard/sessions", "/srv/homes/u/proj/.halyard/sessions"}},
      {"another file system with no second mount", {"/work/cache/x"}, {"/work/cache/x"}},
      {"a lease, a file",
       {"/work/ws/.halyard/general-child.lock"},
       {"/mnt/only store/general-child.lock", "/mnt/ws/.halyard/general-child.lock",
        "/work/ws/.halyard/general-child.lock"}},
      {"nothing withheld", {}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(with_mount_aliases(mounts, c.trees), c.expected) << c.name;
}

}  // namespace
}  // namespace agent_tool::internal::sandbox::mount_table_test
