/*
 * Checks the parser, the search for aliases and the digest against one fixed container table, so
 * no test depends on the mounts of the machine it runs on. The first test pins down the fields of
 * a parsed line, and the second relies on that parser to feed with_mount_aliases. The third hands
 * raw text to mount_table_digest: a renumbered and reordered copy must match, and four altered
 * tables must not.
 */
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
  // The table has nine lines; the last has only four fields and is passed over.
  ASSERT_EQ(mounts.size(), 8u);
  EXPECT_EQ(mounts[2].device, "8:1");
  EXPECT_EQ(mounts[2].root, "/work/ws");
  EXPECT_EQ(mounts[2].point, "/mnt/ws");
  // This line has an optional field, "shared:1", before the "-", so the type is right only if it
  // is looked up from the separator.
  EXPECT_EQ(mounts[2].type, "ext4");
  // The escaped blank has to be decoded, or paths built from this mount point would name nothing
  // on disk.
  EXPECT_EQ(mounts[5].point, "/mnt/only store");
}

TEST(SandboxMountTableTest, AWithheldTreeIsWithheldAtEveryPathThatShowsIt) {
  const std::vector<Mount> mounts = parse_mount_table(table);
  // Expected paths are in byte order, so "/mnt/one" precedes "/mnt/only store". For the sessions
  // folder, the mounts of "/work/ws" and "/work/ws/.halyard" hold the tree and show all of it,
  // while "/mnt/one" shows only the session s1 inside it. "/mnt/src" comes from a folder beside
  // the tree and appears in no list.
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
// A copy of a namespace numbers its mounts anew, lists them in the order of their tree and keeps
// no propagation: it shows the same mounts. A mount more, less, moved or with other options does
// not.
TEST(SandboxMountTableTest, ACopyOfTheTableHasItsDigestAndAnyChangeAnother) {
  // The lines for /dev and /mnt/ws have changed places, "shared:1" is gone, and /home/u has gained
  // a "master:7" that the table lacks, so optional fields must not count whether they are dropped
  // or added.
  const std::string copy =
      "101 100 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
      "102 101 8:1 /work/ws /mnt/ws rw,relatime - ext4 /dev/sda1 rw\n"
      "103 101 0:5 / /dev rw,nosuid - devtmpfs udev rw\n"
      "104 101 8:1 /srv/homes/u /home/u rw,relatime master:7 - ext4 /dev/sda1 rw\n"
      "105 101 8:2 / /work/cache rw - ext4 /dev/sdb1 rw\n"
      "106 101 8:1 /work/ws/.halyard /mnt/only\\040store rw - ext4 /dev/sda1 rw\n"
      "107 101 8:1 /work/ws/src /mnt/src rw - ext4 /dev/sda1 rw\n"
      "108 101 8:1 /work/ws/.halyard/sessions/s1 /mnt/one rw - ext4 /dev/sda1 rw\n"
      "not a mount line\n";
  const uint64_t digest = mount_table_digest(table);
  EXPECT_EQ(mount_table_digest(copy), digest);
  // The first two entries are whole tables; the last two are single lines that the loop below puts
  // in place of the line with the same mount number.
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"a mount more", std::string(table) + "36 21 8:3 / /media/usb rw - vfat /dev/sdc1 rw\n"},
      {"a mount less", std::string(table).substr(std::string(table).find('\n') + 1)},
      {"made read-only", "21 1 8:1 / / ro,relatime shared:1 - ext4 /dev/sda1 rw\n"},
      {"bound elsewhere",
       "30 21 8:1 /work/ws /mnt/other rw,relatime shared:1 - ext4 /dev/sda1 rw\n"},
  };
  for (const auto& [name, changed] : changes) {
    std::string text = changed;
    // Replacing one line in the full table leaves that line as the only difference, so the digest
    // must react to the options or the mount point alone.
    if (name == "made read-only" || name == "bound elsewhere") {
      text = table;
      // The mount number with its blank, such as "30 ", whose first occurrence in the table is the
      // start of that mount's line.
      const std::string line = changed.substr(0, changed.find(' ') + 1);
      const size_t at = text.find(line);
      // The replaced stretch includes the old newline, since the new line brings its own.
      text.replace(at, text.find('\n', at) + 1 - at, changed);
    }
    EXPECT_NE(mount_table_digest(text), digest) << name;
  }
}

}  // namespace agent_tool::internal::sandbox::mount_table_test
