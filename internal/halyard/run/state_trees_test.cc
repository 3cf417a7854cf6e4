#include "internal/halyard/run/state_trees.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/state_record.h"
#include "platform/user_state_dir.h"
#include "testing/git.h"
#include "testing/loop.h"
#include "testing/plain_user.h"
#include "testing/scoped_env.h"

namespace {

using internal::halyard::run::StatePlaces;

std::vector<std::string> trees_of(StatePlaces places) {
  std::vector<std::string> trees;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    trees = co_await internal::halyard::run::state_trees(std::move(places));
  });
  return trees;
}

std::string real(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved);
}

// The stores of the session root and of each checkout (not of the git folder a worker's denied
// roots name beside them), and the registry of the repository the folder belongs to, found from
// a linked worktree as well; a folder outside any repository has no registry.
TEST(StateTrees, StoresAndTheRegistry) {
  testing_support::TempDir tmp;
  const std::string base = real(tmp.path);
  const std::string ws = base + "/ws";
  const std::string linked = base + "/linked";
  const std::string plain = base + "/plain";
  testing_support::commit_starter_repository(ws);
  testing_support::git(ws, {"worktree", "add", "-q", "-b", "side", linked});
  std::filesystem::create_directories(plain);

  EXPECT_EQ(trees_of(StatePlaces{base + "/roots/r", {ws + "/.git", ws}, linked}),
            (std::vector<std::string>{
                base + "/roots/r/general-child.lock",
                base + "/roots/r/sessions",
                ws + "/.git/halyard",
                ws + "/.halyard/general-child.lock",
                ws + "/.halyard/sessions",
            }));
  EXPECT_EQ(trees_of(StatePlaces{plain + "/.halyard", {plain}, plain}),
            (std::vector<std::string>{plain + "/.halyard/general-child.lock",
                                      plain + "/.halyard/sessions"}));
}

// The trees a child withholds beside the given ones: the per-user folder of the locks of every
// run of the user's.
// Every tree a call withholds: its own and the lasting ones, sorted.
std::vector<std::string> all_withheld(const agent_tool::bdlx::WithheldTrees& withheld) {
  std::vector<std::string> all = withheld.trees;
  if (withheld.lasting) all.insert(all.end(), withheld.lasting->begin(), withheld.lasting->end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

std::vector<std::string> with_lock_folder(std::vector<std::string> trees) {
  if (std::optional<std::string> dir = platform::user_state_dir()) trees.push_back(*dir);
  std::sort(trees.begin(), trees.end());
  trees.erase(std::unique(trees.begin(), trees.end()), trees.end());
  return trees;
}

// The provider answers the child's own places from memory once it found them, and reads the
// per-user record again on every call: a store recorded after the first call joins the next.
TEST(StateTrees, OwnPlacesFoundOnceRecordReadOnEachCall) {
  testing_support::TempDir tmp;
  const std::string plain = real(tmp.path);
  testing_support::ScopedEnv state_home("HALYARD_TEST_STATE_HOME", plain + "/state");
  agent_tool::bdlx::StateTrees trees =
      internal::halyard::run::state_trees_once(StatePlaces{plain + "/root", {}, plain});
  std::filesystem::create_directories(plain + "/proj/.halyard/sessions");
  agent_tool::bdlx::WithheldTrees first;
  agent_tool::bdlx::WithheldTrees second;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    first = co_await trees();
    testing_support::commit_starter_repository(plain);
    platform::record_state_place(plain + "/proj/.halyard/sessions");
    platform::record_state_place(plain + "/root/sessions");
    second = co_await trees();
  });
  EXPECT_EQ(all_withheld(first),
            with_lock_folder({plain + "/root/general-child.lock", plain + "/root/sessions",
                              plain + "/state/halyard"}));
  EXPECT_EQ(all_withheld(second),
            with_lock_folder({plain + "/proj/.halyard/sessions", plain + "/root/general-child.lock",
                              plain + "/root/sessions", plain + "/state/halyard"}));
  // The child's own stores hold what its calls write, so no namespace kept for its life covers
  // them, though the record names them too.
  ASSERT_TRUE(second.lasting);
  EXPECT_EQ(*second.lasting,
            with_lock_folder({plain + "/proj/.halyard/sessions", plain + "/state/halyard"}));
}

}  // namespace

namespace {

// A record that cannot be used leaves the child's own places withheld and the calls going.
TEST(StateTrees, AnOddRecordGivesNoPlacesAndNoFailure) {
  testing_support::TempDir tmp;
  const std::string plain = real(tmp.path);
  testing_support::ScopedEnv state_home("HALYARD_TEST_STATE_HOME", plain + "/state");
  std::filesystem::create_directories(plain + "/state/halyard/state-places");
  agent_tool::bdlx::StateTrees trees =
      internal::halyard::run::state_trees_once(StatePlaces{plain + "/root", {}, plain});
  std::vector<std::string> first;
  testing_support::run_in_loop(
      [&]() -> async::Async<void> { first = all_withheld(co_await trees()); });
  EXPECT_EQ(first, with_lock_folder({plain + "/root/general-child.lock", plain + "/root/sessions",
                                     plain + "/state/halyard"}));
}

}  // namespace

namespace {

bool there(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// The child's own stores that are not there yet are made before a script starts, empty, so that
// each can be covered from the script's start; git sees none of them. None is made through a
// link, nor in a folder of another user's.
TEST(StateTrees, MissingOwnStoresAreMadeEmpty) {
  testing_support::TempDir tmp;
  const std::string base = real(tmp.path);
  testing_support::ScopedEnv state_home("XDG_STATE_HOME", base + "/state");
  const std::string ws = base + "/ws";
  testing_support::commit_starter_repository(ws);
  // The user's own ignore file does not name ".halyard": the root's ignore file keeps it out.
  testing_support::git(ws, {"rm", "-q", ".gitignore"});
  testing_support::git(ws, {"commit", "-q", "-m", "no ignores"});
  agent_tool::bdlx::StateTrees trees =
      internal::halyard::run::state_trees_once(StatePlaces{ws + "/.halyard", {ws}, ws});
  std::vector<std::string> found;
  testing_support::run_in_loop(
      [&]() -> async::Async<void> { found = all_withheld(co_await trees()); });
  for (const char* store :
       {"/.git/halyard", "/.halyard/sessions", "/.halyard/general-child.lock"}) {
    EXPECT_TRUE(there(ws + store)) << store;
    EXPECT_NE(std::find(found.begin(), found.end(), ws + store), found.end()) << store;
  }
  EXPECT_TRUE(std::filesystem::is_directory(ws + "/.git/halyard"));
  EXPECT_TRUE(std::filesystem::is_regular_file(ws + "/.halyard/general-child.lock"));
  EXPECT_EQ(testing_support::git(ws, {"status", "--porcelain", "--untracked-files=all"}), "");

  // A ".halyard" committed as a link to a folder elsewhere gets nothing made in that folder.
  const std::string linked = base + "/linked";
  const std::string elsewhere = base + "/elsewhere";
  testing_support::commit_starter_repository(linked);
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, linked + "/.halyard");
  trees =
      internal::halyard::run::state_trees_once(StatePlaces{linked + "/.halyard", {linked}, linked});
  testing_support::run_in_loop(
      [&]() -> async::Async<void> { found = all_withheld(co_await trees()); });
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_TRUE(there(linked + "/.git/halyard"));

  // Nothing is made in a checkout and a git folder of another user's.
  if (::geteuid() != 0) {
    std::fprintf(stderr,
                 "skipped the row of another user's checkout: the test does not run as root, so "
                 "it cannot hand one to another user\n");
    return;
  }
  const std::string theirs = base + "/theirs";
  testing_support::commit_starter_repository(theirs);
  ASSERT_TRUE(testing_support::hand_to_plain_user(theirs));
  trees =
      internal::halyard::run::state_trees_once(StatePlaces{theirs + "/.halyard", {theirs}, theirs});
  testing_support::run_in_loop(
      [&]() -> async::Async<void> { found = all_withheld(co_await trees()); });
  EXPECT_FALSE(there(theirs + "/.halyard"));
  EXPECT_FALSE(there(theirs + "/.git/halyard"));
}

}  // namespace
