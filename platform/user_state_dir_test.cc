/*
 * Checks where the search for a user's state folder ends up, using a throwaway tree that stands in
 * for the home and the temporary folder. The fixture passes its own paths and the effective uid to
 * the search, so the user's real home is not involved. Each test alters the tree or `home_`, then
 * calls `find()`, which reads those fields afresh each time.
 */
#include "platform/user_state_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

class UserStateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/user-state-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    home_ = root_ + "/home";
    temporary_ = root_ + "/tmp";
    fs::create_directories(home_);
    fs::create_directories(temporary_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::optional<std::string> find() const {
    return platform::find_user_state_dir(home_, ::geteuid(), temporary_);
  }
  std::string fallback() const { return temporary_ + "/halyard-" + std::to_string(::geteuid()); }

  std::string root_, home_, temporary_;
};

TEST_F(UserStateDirTest, MadeBelowTheHomeForThisUserAlone) {
  EXPECT_EQ(find(), home_ + "/.local/state/halyard");
  struct stat status {};
  ASSERT_EQ(::stat((home_ + "/.local/state/halyard").c_str(), &status), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so 02700 would fail here
  // too.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  // A mode a script changed is put right on the next search.
  ASSERT_EQ(::chmod((home_ + "/.local/state/halyard").c_str(), 0), 0);
  EXPECT_EQ(find(), home_ + "/.local/state/halyard");
  ASSERT_EQ(::stat((home_ + "/.local/state/halyard").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST_F(UserStateDirTest, ALinkOrAFileBelowTheHomeSendsItToTheTemporaryFolder) {
  const std::string elsewhere = root_ + "/elsewhere";
  fs::create_directories(elsewhere);
  for (const char* case_name : {"link", "file", "no home"}) {
    SCOPED_TRACE(case_name);
    // Clears the previous case's link or file, which would block the next one; a link is removed
    // without touching its target.
    fs::remove_all(home_ + "/.local");
    const std::string kind = case_name;
    if (kind == "link") fs::create_directory_symlink(elsewhere, home_ + "/.local");
    if (kind == "file") ::close(::creat((home_ + "/.local").c_str(), 0600));
    const std::string home = home_;
    if (kind == "no home") home_ = root_ + "/missing";
    EXPECT_EQ(find(), fallback());
    home_ = home;
    // A search that followed the link would have made `state` in its target.
    EXPECT_FALSE(fs::exists(elsewhere + "/state"));
  }
}

TEST_F(UserStateDirTest, ATemporaryFolderPlantedByAnotherUserIsNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a folder of another user";
  home_.clear();
  fs::create_directories(fallback());
  ASSERT_EQ(::chown(fallback().c_str(), 65534, 65534), 0);
  EXPECT_EQ(find(), std::nullopt);
  fs::remove(fallback());
  // The link leads to a real folder of this user's, so only being a link can get it refused.
  fs::create_directory_symlink(root_, fallback());
  EXPECT_EQ(find(), std::nullopt);
}

}  // namespace
