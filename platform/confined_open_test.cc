/*
 * Checks on real files that opens, directory creation, reads, replacements, copies and removals
 * below a root directory neither follow links nor escape it. Each test builds a root beside some
 * outside files in a temporary directory and plants links between them. After a refusal the tests
 * also look at the outside files, since an error code alone would not show that nothing was
 * touched.
 */
#include "platform/confined_open.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/bounded_read.h"
#include "platform/dir.h"

namespace platform {
namespace {

// Removes its tree on destruction, so a test that returns early from a failed ASSERT cleans up
// too.
struct TempDir {
  std::string path;
  TempDir() {
    char templ[] = "/tmp/confined_open_test.XXXXXX";
    path = ::mkdtemp(templ);
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    (void)std::system(cmd.c_str());
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Opens below the root with `open` and reports "ok" or the error name.
template <class Open>
std::string outcome(Open open, int root, const std::string& relative, int flags) {
  // The mode matters only to the case that creates a file, "sub/new".
  const int fd = open(root, relative, flags, 0644);
  if (fd >= 0) {
    ::close(fd);
    return "ok";
  }
  switch (errno) {
    case ELOOP:
      return "ELOOP";
    case EXDEV:
      return "EXDEV";
    case ENOENT:
      return "ENOENT";
    case ENOTDIR:
      return "ENOTDIR";
    default:
      return "errno " + std::to_string(errno);
  }
}

TEST(ConfinedOpenTest, NeitherLinksNorEscapes) {
  TempDir dir;
  ::mkdir((dir / "root").c_str(), 0755);
  ::mkdir((dir / "root/sub").c_str(), 0755);
  std::ofstream(dir / "root/sub/file") << "x";
  std::ofstream(dir / "outside") << "o";
  ::symlink((dir / "outside").c_str(), (dir / "root/link").c_str());
  ::symlink((dir / "root/sub").c_str(), (dir / "root/dirlink").c_str());
  ::symlink("/proc/self/root", (dir / "root/magic").c_str());
  // An O_PATH descriptor is enough here, since it serves only as the starting point of other
  // opens.
  const int root = ::open((dir / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  struct Case {
    std::string relative;
    int flags;
    std::string openat2;  // through open_beneath
    std::string walk;     // through the fallback
  } cases[] = {
      {"sub/file", O_RDONLY, "ok", "ok"},
      {"sub/new", O_WRONLY | O_CREAT, "ok", "ok"},
      {"sub/./file", O_RDONLY, "ok", "ok"},
      {"../outside", O_RDONLY, "EXDEV", "EXDEV"},
      {"sub/../../outside", O_RDONLY, "EXDEV", "EXDEV"},
      {"link", O_RDONLY, "ELOOP", "ELOOP"},
      // A link met as a directory on the way: O_NOFOLLOW|O_DIRECTORY answers ENOTDIR.
      {"dirlink/file", O_RDONLY, "ELOOP", "ENOTDIR"},
      {"magic/etc/hostname", O_RDONLY, "ELOOP", "ENOTDIR"},
      {"missing/file", O_RDONLY, "ENOENT", "ENOENT"},
      {"sub/file/x", O_RDONLY, "ENOTDIR", "ENOTDIR"},
  };
  // Both ways run on the same tree: "sub/new" is created by the first and merely opened by the
  // second, as O_EXCL is not given. The first column needs a kernel with openat2; under the
  // fallback "dirlink/file" would give ENOTDIR there.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(open_beneath, root, c.relative, c.flags), c.openat2) << c.relative;
    EXPECT_EQ(outcome(open_beneath_by_walk, root, c.relative, c.flags), c.walk) << c.relative;
  }
  // The temporary path is absolute, so the walk refuses it by its leading slash before opening
  // anything.
  EXPECT_EQ(outcome(open_beneath_by_walk, root, (dir / "outside"), O_RDONLY), "EXDEV");
  ::close(root);
}

TEST(ConfinedOpenTest, MakesMissingDirectoriesWithoutFollowingLinks) {
  TempDir dir;
  ::mkdir((dir / "root").c_str(), 0755);
  ::mkdir((dir / "elsewhere").c_str(), 0755);
  ::symlink((dir / "elsewhere").c_str(), (dir / "root/link").c_str());
  const int root = ::open((dir / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  const int made = make_directories_beneath(root, "a/b/c", 0755);
  ASSERT_GE(made, 0);
  ::close(made);
  struct stat status {};
  EXPECT_EQ(::stat((dir / "root/a/b/c").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // mkdirat finds "link" taken and the open that follows refuses it, so "x" is never attempted;
  // the next check confirms that nothing appeared behind the link.
  EXPECT_LT(make_directories_beneath(root, "link/x", 0755), 0);
  EXPECT_NE(::access((dir / "elsewhere/x").c_str(), F_OK), 0);
  ::close(root);
}

// What stands at a name below the root (a link out, a FIFO, a second name of an outside file)
// is replaced by the new file, and reads and removals below the root refuse the same.
TEST(ConfinedOpenTest, FilesBelowTheRootAreNeverReachedThroughWhatStoodThere) {
  TempDir dir;
  ::mkdir((dir / "root").c_str(), 0755);
  ::mkdir((dir / "elsewhere").c_str(), 0755);
  std::ofstream(dir / "elsewhere/file") << "outside\n";
  ::symlink((dir / "elsewhere").c_str(), (dir / "root/out").c_str());
  const int root = ::open((dir / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  struct Case {
    const char* name;
    // Puts the obstacle at root/target. The lambdas capture by reference, so `dir` and `outside`
    // have to outlive the table.
    std::function<int()> plant;
    bool readable;  // a plain file under another name reads as what it is
  };
  const std::string outside = dir / "elsewhere/file";
  const std::vector<Case> cases = {
      {"a link", [&] { return ::symlink(outside.c_str(), (dir / "root/target").c_str()); }, false},
      {"a FIFO", [&] { return ::mkfifo((dir / "root/target").c_str(), 0644); }, false},
      {"a hard link", [&] { return ::link(outside.c_str(), (dir / "root/target").c_str()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir / "root/target").c_str());
    // The name was cleared just before, because symlink, mkfifo and link all fail with EEXIST on
    // the file the previous case left.
    ASSERT_EQ(c.plant(), 0);
    std::string read;
    // Only the hard link reads: it is a regular file, with nothing to tell it from one made below
    // the root.
    EXPECT_EQ(read_bounded_file_beneath(root, "target", 1 << 20, read) == 0, c.readable);
    // Replacing renames a new file over the name. Writing into the old one would, for the link and
    // the hard link, change the outside file, which is read again below.
    EXPECT_EQ(replace_file_beneath(root, "target", "mine\n", 0644), 0);
    EXPECT_EQ(read_bounded_file_beneath(root, "target", 1 << 20, read), 0);
    EXPECT_EQ(read, "mine\n");
    std::string kept;
    EXPECT_EQ(read_bounded_file(outside.c_str(), 1 << 20, kept), 0);
    EXPECT_EQ(kept, "outside\n");
  }
  std::string read;
  // elsewhere/file does exist, so these failures come from the link "out" on the way and not from
  // a missing file.
  EXPECT_LT(read_bounded_file_beneath(root, "out/file", 1 << 20, read), 0);
  EXPECT_LT(replace_file_beneath(root, "out/file", "mine\n", 0644), 0);
  EXPECT_LT(copy_bounded_file_beneath(root, "out/file", "copy", 1 << 20), 0);
  EXPECT_NE(::access((dir / "root/copy").c_str(), F_OK), 0);
  // A file from outside goes below the root the same way, never through the link.
  EXPECT_LT(copy_bounded_file_into(outside.c_str(), root, "out/copy", 1 << 20), 0);
  EXPECT_NE(::access((dir / "elsewhere/copy").c_str(), F_OK), 0);
  // The same source is accepted under a plain name, which pins the refusal above on the link in
  // the target path.
  EXPECT_EQ(copy_bounded_file_into(outside.c_str(), root, "copy", 1 << 20), 0);
  EXPECT_EQ(read_bounded_file_beneath(root, "copy", 1 << 20, read), 0);
  EXPECT_EQ(read, "outside\n");
  std::string failed;
  ::mkdir((dir / "elsewhere/tree").c_str(), 0755);
  // The tree is really there behind the link, so the check after this can tell a refusal from a
  // removal.
  EXPECT_LT(remove_tree_beneath(root, "out/tree", failed), 0);
  EXPECT_EQ(::access((dir / "elsewhere/tree").c_str(), F_OK), 0);
  ::close(root);
}

}  // namespace
}  // namespace platform
