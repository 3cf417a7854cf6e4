/*
 * Runs MovesWatch against real folders in a scratch tree and compares its flags, one a path, with
 * the expected ones. A World makes the tree and lists four paths, the last of them missing, so its
 * flag is expected true from the start. One test changes the tree between two asks, another gives
 * too small a budget and odd paths, and a third fakes file system kinds through type_from_table,
 * which answers from the shared file_systems map. The last two call changes_make_events and
 * moves_watch_possible directly.
 */
#include "platform/moves_watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/magic.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace moves_watch_test {

namespace {

namespace fs = std::filesystem;

// Two projects in one folder and one in another, a store folder or a lock file each, and a path
// that is not there; removed with all in it.
struct World {
  std::string dir;
  // The order fixes the meaning of the expected lists: 0 and 1 share the folder "a", 2 lies under
  // "b", 3 does not exist.
  std::vector<std::string> paths;
  World() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/moves-watch-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch folder");
    // The watch wants canonical paths, and the temporary folder may itself be reached through a
    // symbolic link.
    dir = fs::canonical(pattern).string();
    fs::create_directories(dir + "/a/p1/.halyard/sessions");
    fs::create_directories(dir + "/a/p2/.halyard");
    std::ofstream(dir + "/a/p2/.halyard/lease") << "";
    fs::create_directories(dir + "/b/p3/.halyard/sessions");
    paths = {dir + "/a/p1/.halyard/sessions", dir + "/a/p2/.halyard/lease",
             dir + "/b/p3/.halyard/sessions", dir + "/missing/.halyard/sessions"};
  }
  ~World() {
    std::error_code ignored;
    // The overload with an error code does not throw when a removal fails, as a destructor must
    // not.
    fs::remove_all(dir, ignored);
  }
};

TEST(MovesWatch, WhatMovesAPathIsSeenAndNothingElse) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> act;
    std::vector<bool> moved;
  } cases[] = {
      {"nothing", [](const std::string&) {}, {false, false, false, true}},
      {"a store written in, a folder and files made in it, modes changed on the way",
       [](const std::string& d) {
         // New entries below a watched path change what it holds, not where it is, so no flag may
         // turn.
         fs::create_directories(d + "/a/p1/.halyard/sessions/s1");
         std::ofstream(d + "/a/p1/.halyard/sessions/s1/log") << "line\n";
         std::ofstream(d + "/b/p3/.halyard/sessions/x") << "";
         // Owner-only mode still lets the test's user search the folder, so only the attributes
         // change.
         fs::permissions(d + "/a", fs::perms::owner_all);
         ::utimensat(AT_FDCWD, (d + "/b/p3").c_str(), nullptr, 0);
       },
       {false, false, false, true}},
      {"a project moved away and made again",
       [](const std::string& d) {
         fs::rename(d + "/a/p1", d + "/a/p1.old");
         // The path exists again, but it now names another folder than the one watched, so the
         // flag must be true.
         fs::create_directories(d + "/a/p1/.halyard/sessions");
       },
       {true, false, false, true}},
      {"a project moved away and back",
       [](const std::string& d) {
         fs::rename(d + "/a/p1", d + "/a/p1.old");
         // The tree ends just as it began; comparing before and after would find nothing, so the
         // events themselves must tell.
         fs::rename(d + "/a/p1.old", d + "/a/p1");
       },
       {true, false, false, true}},
      {"the folder of two projects moved",
       [](const std::string& d) { fs::rename(d + "/a", d + "/c"); },
       {true, true, false, true}},
      {"a store removed and made again",
       [](const std::string& d) {
         fs::remove_all(d + "/b/p3/.halyard/sessions");
         fs::create_directories(d + "/b/p3/.halyard/sessions");
       },
       {false, false, true, true}},
      {"a lock file's name juggled through a hard link",
       [](const std::string& d) {
         const std::string lease = d + "/a/p2/.halyard/lease";
         fs::create_hard_link(lease, lease + "2");
         // The file lives on through its second link and then gets its old name back, so no
         // removal of the file itself can give this away, only the loss of a name.
         fs::remove(lease);
         fs::create_hard_link(lease + "2", lease);
       },
       {false, true, false, true}},
      {"another folder renamed over a store's",
       [](const std::string& d) {
         fs::create_directories(d + "/b/p3/.halyard/other");
         // A rename may replace a folder only if that folder is empty, as "sessions" is here.
         fs::rename(d + "/b/p3/.halyard/other", d + "/b/p3/.halyard/sessions");
       },
       {false, false, true, true}},
  };
  for (const Case& c : cases) {
    // Flags are sticky, so each case needs its own tree and its own watch.
    World world;
    platform::MovesWatch watch(world.paths, 4096);
    // Asked before the act, this shows that a true flag later comes from the act and not from
    // building the tree.
    EXPECT_EQ(watch.moved(), (std::vector<bool>{false, false, false, true})) << c.name;
    c.act(world.dir);
    EXPECT_EQ(watch.moved(), c.moved) << c.name;
    // What it saw stays seen.
    EXPECT_EQ(watch.moved(), c.moved) << c.name;
  }
}

TEST(MovesWatch, APathPastTheBudgetOrNotAbsoluteIsMovedFromTheStart) {
  World world;
  // The way is "/" and one entry for each slash: /tmp/w/a/p1/.halyard/sessions has six slashes, so
  // it takes seven watches.
  size_t way = 1;
  for (const char c : world.paths[0])
    way += c == '/' ? 1 : 0;
  // Enough watches for the first path's whole way and one more: the second path shares all but
  // its last three folders.
  platform::MovesWatch watch(world.paths, way);
  EXPECT_EQ(watch.watches(), way);
  // The first path uses up the budget, so the second, though it shares the folders down to "a",
  // cannot get watches for p2, .halyard and lease.
  EXPECT_EQ(watch.moved(), (std::vector<bool>{false, true, true, true}));
  // The second path leads to a folder that exists, but its ".." makes it not canonical, so it is
  // not accepted. The way to "/" is that one folder.
  platform::MovesWatch odd({"relative/path", world.dir + "/a/../a/p1/.halyard/sessions", "/"},
                           4096);
  EXPECT_EQ(odd.moved(), (std::vector<bool>{true, true, false}));
  // The figure depends on the machine's limit, so the test asks only that it is not zero.
  EXPECT_GT(platform::moves_watch_budget(), 0u);
}

// The file systems a case puts on the folders of its world, by path; ext4 elsewhere. A type of -1
// is one statfs cannot tell.
std::map<std::string, int64_t> file_systems;

// Stands in for file_system_type_of. The watch takes a plain function pointer, which cannot carry
// state, so the answers come from a namespace variable. Paths match whole, not by prefix: with NFS
// set on /b/p3, the folders below it still answer ext4, and that one folder must be enough to flag
// the path.
int type_from_table(const char* path, int64_t& type) {
  const auto found = file_systems.find(path);
  // Fails as the real function does, with -1 and errno set, leaving `type` untouched.
  if (found != file_systems.end() && found->second < 0) {
    errno = EIO;
    return -1;
  }
  type = found == file_systems.end() ? EXT4_SUPER_MAGIC : found->second;
  return 0;
}

TEST(MovesWatch, APathOnAFileSystemThatMayChangeWithNoEventIsMovedFromTheStart) {
  struct Case {
    const char* name;
    const char* folder;  // below the world's folder; "/" for the root of all
    int64_t type;
    std::vector<bool> moved;
  } cases[] = {
      {"a local disk everywhere", "", EXT4_SUPER_MAGIC, {false, false, false, true}},
      {"tmpfs over one project's folder", "/b/p3", TMPFS_MAGIC, {false, false, false, true}},
      {"NFS under one project", "/b/p3", NFS_SUPER_MAGIC, {false, false, true, true}},
      {"a FUSE store", "/a/p1/.halyard/sessions", FUSE_SUPER_MAGIC, {true, false, false, true}},
      {"SMB over the folder of two projects", "/a", SMB2_SUPER_MAGIC, {true, true, false, true}},
      {"CIFS over the folder of two projects", "/a", CIFS_SUPER_MAGIC, {true, true, false, true}},
      {"9p at the root of all", "/", V9FS_MAGIC, {true, true, true, true}},
      {"a cluster's file system", "/b", OCFS2_SUPER_MAGIC, {false, false, true, true}},
      {"a kind not known here", "/a/p2", 0x12345678, {false, true, false, true}},
      {"a folder whose file system cannot be told",
       "/a/p2/.halyard",
       -1,
       {false, true, false, true}},
      {"a lock file whose file system cannot be told",
       "/a/p2/.halyard/lease",
       -1,
       {false, true, false, true}},
  };
  for (const Case& c : cases) {
    World world;
    // The root is taken as it stands, since the world's folder would otherwise be put before it;
    // "/b/p3" becomes that folder's b/p3.
    const std::string folder = std::string(c.folder) == "/" ? "/" : world.dir + c.folder;
    // Filled before the watch is built, because these flags must be right from the first ask.
    file_systems = {{folder, c.type}};
    platform::MovesWatch watch(world.paths, 4096, type_from_table);
    EXPECT_EQ(watch.moved(), c.moved) << c.name;
    file_systems.clear();
  }
}

// The btrfs number has its top bit set, so as a signed 32-bit word it turns negative when widened
// to int64_t; both forms must give the same answer. The 0 row checks that an unknown kind is
// refused.
TEST(MovesWatch, OnlyFileSystemsOfThisMachineAloneAreTrustedToReportTheirChanges) {
  struct Case {
    int64_t type;
    bool trusted;
  } cases[] = {
      {EXT4_SUPER_MAGIC, true},
      {BTRFS_SUPER_MAGIC, true},
      {XFS_SUPER_MAGIC, true},
      {TMPFS_MAGIC, true},
      {OVERLAYFS_SUPER_MAGIC, true},
      // As statfs gives it where its word is signed.
      {static_cast<int32_t>(BTRFS_SUPER_MAGIC), true},
      {NFS_SUPER_MAGIC, false},
      {SMB_SUPER_MAGIC, false},
      {SMB2_SUPER_MAGIC, false},
      {static_cast<int32_t>(CIFS_SUPER_MAGIC), false},
      {V9FS_MAGIC, false},
      {FUSE_SUPER_MAGIC, false},
      {CEPH_SUPER_MAGIC, false},
      {AFS_SUPER_MAGIC, false},
      {CODA_SUPER_MAGIC, false},
      {OCFS2_SUPER_MAGIC, false},
      {0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::changes_make_events(c.type), c.trusted) << std::hex << c.type;
}

// Where this machine lets the watch's calls through, a try of them says so, and says it alike
// when asked again.
TEST(MovesWatch, TheWatchsCallsAreTriedOnceInAShortChild) {
  const platform::MovesWatchTry first = platform::moves_watch_possible();
  EXPECT_EQ(first.answer, 1);
  EXPECT_EQ(first.signal, 0);
  const platform::MovesWatchTry again = platform::moves_watch_possible();
  EXPECT_EQ(again.answer, first.answer);
  // This compares the pointers, not the text; after two successful tries both are null.
  EXPECT_EQ(again.call, first.call);
}

}  // namespace

}  // namespace moves_watch_test
