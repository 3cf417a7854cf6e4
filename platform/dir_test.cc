/*
 * Runs the directory functions, and rename_path as well, against real files in a fresh directory
 * under /tmp. Each test builds a small tree with the fixture's helpers, calls the platform
 * function on an absolute path below root_, and then checks the result, errno and what is left on
 * disk. Links that point out of the tree show whether a removal or a walk would leave it.
 */
#include "platform/dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/rename.h"
#include "platform/stat.h"

namespace {

// Gives each test its own root_, removed again in TearDown. The helpers take paths relative to
// root_, and a parent must be made before what it holds.
class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/dir_test.XXXXXX";
    root_ = ::mkdtemp(templ);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void touch(const std::string& rel, const std::string& text = "x") {
    std::ofstream(root_ + "/" + rel) << text;
  }
  void make_dir(const std::string& rel) {
    ASSERT_EQ(::mkdir((root_ + "/" + rel).c_str(), 0755), 0);
  }
  bool exists(const std::string& rel) {
    // lstat looks at the entry itself, so a link counts as existing even when its target is gone.
    struct stat st;
    return ::lstat((root_ + "/" + rel).c_str(), &st) == 0;
  }
  std::string read(const std::string& rel) {
    std::ifstream in(root_ + "/" + rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string root_;
};

TEST_F(DirTest, BatchesListEveryEntryWithItsKind) {
  make_dir("sub");
  touch("file");
  ASSERT_EQ(::symlink("file", (root_ + "/link").c_str()), 0);
  // Enough to overflow one batch: a record for "many0" to "many1999" takes 32 bytes, so 2000 of
  // them need 64000 bytes against a buffer of 32768.
  for (int i = 0; i < 2000; ++i)
    touch("many" + std::to_string(i));
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto buffer = std::make_unique<char[]>(platform::dir_batch_size);
  std::vector<std::string> names;
  int batches = 0;
  // The kinds come straight from d_type, so the checks below need a file system that fills it in.
  int64_t sub_kind = 0, link_kind = 0;
  for (int n;
       (n = platform::read_dir_batch(fd, buffer.get(), platform::dir_batch_size, false)) > 0;) {
    ++batches;
    int offset = 0;
    platform::DirEntry e;
    while (platform::next_dir_entry(buffer.get(), n, offset, e)) {
      names.emplace_back(e.name);
      if (e.name == "sub") sub_kind = e.kind;
      if (e.name == "link") link_kind = e.kind;
    }
  }
  EXPECT_GT(batches, 1);
  // 2000 numbered files, then sub, file and link, then the two dot entries: 2005.
  EXPECT_EQ(names.size(), 2005u);  // with . and ..
  EXPECT_EQ(sub_kind, platform::kind_directory);
  EXPECT_EQ(link_kind, platform::kind_symlink);
  // A rewind starts over.
  int n = platform::read_dir_batch(fd, buffer.get(), platform::dir_batch_size, true);
  // The loop above ended at the end of the directory, so without the rewind this read would give
  // 0.
  EXPECT_GT(n, 0);
  ::close(fd);
}

TEST_F(DirTest, RemoveTreeNeverFollowsLinks) {
  make_dir("outside");
  touch("outside/keep");
  make_dir("tree");
  make_dir("tree/a");
  make_dir("tree/a/b");
  touch("tree/.hidden");
  touch("tree/a/b/deep");
  // An absolute link inside the tree: removal has to delete the link and leave outside/keep alone.
  ASSERT_EQ(::symlink((root_ + "/outside").c_str(), (root_ + "/tree/a/link").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/outside").c_str(), (root_ + "/toplink").c_str()), 0);

  std::string failed;
  EXPECT_EQ(platform::remove_tree((root_ + "/toplink").c_str(), failed), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_TRUE(exists("outside/keep"));

  // The extra slashes exercise the trimming of the base path, on a tree with a nested directory, a
  // hidden file and a link.
  EXPECT_EQ(platform::remove_tree((root_ + "/tree///").c_str(), failed), 0);
  EXPECT_FALSE(exists("tree"));
  EXPECT_TRUE(exists("outside/keep"));
}

TEST_F(DirTest, RemoveTreeNamesTheFailingPath) {
  make_dir("t");
  make_dir("t/locked");
  touch("t/locked/f");
  // Mode 0555 still lets the directory be opened and listed, but not changed, so the failure comes
  // at the unlink of f and not at the open. The mode is put back at the end so that TearDown can
  // delete the tree.
  ASSERT_EQ(::chmod((root_ + "/t/locked").c_str(), 0555), 0);
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores permissions";
  std::string failed;
  EXPECT_EQ(platform::remove_tree((root_ + "/t").c_str(), failed), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(failed, root_ + "/t/locked/f");
  ::chmod((root_ + "/t/locked").c_str(), 0755);
}

TEST_F(DirTest, RenameWithAndWithoutReplace) {
  touch("a", "A");
  touch("b", "B");
  // The refused rename must leave both files as they were, which the second call relies on when it
  // moves "A" over "B".
  EXPECT_EQ(platform::rename_path((root_ + "/a").c_str(), (root_ + "/b").c_str(), false), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read("b"), "B");
  EXPECT_EQ(platform::rename_path((root_ + "/a").c_str(), (root_ + "/b").c_str(), true), 0);
  EXPECT_EQ(read("b"), "A");
  EXPECT_FALSE(exists("a"));
}

// A walk visits every entry below the top with its kind, a directory before what it holds; it
// enters no link and no directory the visitor skips, and it opens nothing else, so a FIFO
// without a writer is only named.
TEST_F(DirTest, WalkVisitsEveryEntryWithoutFollowingOrOpening) {
  make_dir("a");
  make_dir("a/b");
  make_dir("skipped");
  touch("a/b/file");
  touch("skipped/hidden");
  ASSERT_EQ(::mkfifo((root_ + "/a/pipe").c_str(), 0600), 0);
  // A walk that followed this link would wander through the whole file system.
  ASSERT_EQ(::symlink("/", (root_ + "/a/up").c_str()), 0);
  std::vector<std::pair<std::string, int64_t>> seen;
  const int answer =
      platform::walk_tree(root_.c_str(), [&](std::string_view relative, int64_t kind) {
        // Copied, because the view is into a path string of the walk that does not outlive the
        // step.
        seen.emplace_back(std::string(relative), kind);
        return relative == "skipped" ? platform::WalkStep::SkipDirectory
                                     : platform::WalkStep::Continue;
      });
  ASSERT_EQ(answer, 0);
  // Index of a path in visiting order, or seen.size() when it was not visited.
  const auto position = [&](const std::string& path) {
    return std::find_if(seen.begin(), seen.end(),
                        [&](const auto& item) { return item.first == path; }) -
           seen.begin();
  };
  EXPECT_LT(position("a"), position("a/b"));
  EXPECT_LT(position("a/b"), position("a/b/file"));
  // Siblings come in whatever order the directory gives them, so the order checks above compare
  // parent and child only, and the full list is compared sorted.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int64_t>>{
                      {"a", platform::kind_directory},
                      {"a/b", platform::kind_directory},
                      {"a/b/file", platform::kind_regular},
                      {"a/pipe", platform::kind_pipe},
                      {"a/up", platform::kind_symlink},
                      {"skipped", platform::kind_directory},
                  }));
  // A link as the top is refused at the open, so the visitor is not called.
  EXPECT_EQ(platform::walk_tree((root_ + "/a/up").c_str(),
                                [](std::string_view, int64_t) { return platform::WalkStep::Stop; }),
            -1);
  EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
