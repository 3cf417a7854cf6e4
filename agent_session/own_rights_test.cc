#include "agent_session/own_rights.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.h"

namespace own_rights_test {
namespace {

using namespace agent_session::store;

namespace fs = std::filesystem;
using testing_support::TempDir;

// A store with a parent's session and its child's, as a run that started a child leaves it.
struct Store {
  TempDir dir;
  std::string root = dir / ".halyard";
  std::string parent = root + "/sessions/p";
  std::string log = parent + "/halyard_session-p.jsonl";
  std::string results = parent + "/scratch/subagent-results";
  std::string job_folder = parent + "/jobs/halyard-jobs-.1.a";
  StorePlaces places{root, {"p", "p-sr-1"}, {"halyard-jobs-.1.a"}};

  Store() {
    fs::create_directories(results);
    fs::create_directories(job_folder);
    fs::create_directories(root + "/sessions/p-sr-1");
    for (const std::string& file : {log, parent + "/session.lock"})
      std::ofstream(file) << "\n";
    ::chmod(log.c_str(), 0644);
  }
};

mode_t mode_of(const std::string& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

struct Taken {
  const char* name;
  std::string Store::*place;
  mode_t set;
  // The mode given back: the owner's rights halyard needs come back, rights gained by group or
  // others go, and what group or others lost stays lost.
  mode_t given_back;
};

TEST(NotedModes, WhatAScriptMayHaveDoneIsUndoneAndNothingElse) {
  const Taken rows[] = {
      {"root closed", &Store::root, 0, 0700},
      {"root made read-only", &Store::root, 0555, 0755},
      {"session folder without search", &Store::parent, 0644, 0744},
      {"session folder closed to others", &Store::parent, 0700, 0700},
      {"session folder opened to others' writes", &Store::parent, 0777, 0755},
      {"session folder opened to others", &Store::parent, 0757, 0755},
      {"session folder set-group-ID", &Store::parent, 02755, 0755},
      {"log made read-only", &Store::log, 0444, 0644},
      {"log closed", &Store::log, 0, 0600},
      {"log closed to others", &Store::log, 0600, 0600},
      {"log opened to others' writes", &Store::log, 0666, 0644},
      {"log made set-user-ID", &Store::log, 04644, 0644},
      {"results folder closed", &Store::results, 0, 0700},
      {"the run's own job folder closed", &Store::job_folder, 0, 0700},
  };
  for (const Taken& row : rows) {
    SCOPED_TRACE(row.name);
    Store store;
    const std::string& place = store.*row.place;
    ::chmod(place.c_str(), fs::is_directory(place) ? 0755 : 0644);
    NotedModes noted(store.places);
    ASSERT_EQ(::chmod(place.c_str(), row.set), 0);
    EXPECT_TRUE(give_back_taken_modes().empty());
    EXPECT_EQ(mode_of(place), row.given_back) << std::oct << mode_of(place);
  }
}

// A folder halyard keeps to its owner (0700) that a script opens to others' writes is closed to
// them again; a read right they gained stays, as a user's own sharing would.
TEST(NotedModes, AWriteRightGainedByOthersIsTaken) {
  Store store;
  ASSERT_EQ(::chmod(store.results.c_str(), 0700), 0);
  NotedModes noted(store.places);
  ASSERT_EQ(::chmod(store.results.c_str(), 0777), 0);
  EXPECT_TRUE(give_back_noted());
  EXPECT_EQ(mode_of(store.results), 0755u);
}

// A parent notes, for the life of a child, every session of its store and the worktree registry
// of its checkout's repository.
TEST(NotedModes, EverySessionAndTheRegistryWhereAsked) {
  Store store;
  const std::string other = store.root + "/sessions/w0";
  const std::string other_log = other + "/halyard_session-w0.jsonl";
  const std::string registry = store.dir / ".git/halyard";
  const std::string lock = registry + "/lock";
  const std::string record = registry + "/subtasks/tidy--1.json";
  fs::create_directories(other);
  fs::create_directories(registry + "/subtasks");
  for (const std::string& file : {other_log, lock, record})
    std::ofstream(file) << "\n";
  StorePlaces places = store.places;
  places.every_session = true;
  places.checkout = store.dir.path;
  for (const std::string* place : {&other, &other_log, &registry, &lock, &record}) {
    SCOPED_TRACE(*place);
    const mode_t before = mode_of(*place);
    {
      NotedModes noted(places);
      ASSERT_EQ(::chmod(place->c_str(), 0), 0);
      EXPECT_TRUE(give_back_noted());
    }
    EXPECT_EQ(mode_of(*place), before & 0700) << std::oct << mode_of(*place);
    ::chmod(place->c_str(), before);
    // Without asking, neither is noted.
    {
      NotedModes noted(store.places);
      ASSERT_EQ(::chmod(place->c_str(), 0), 0);
      give_back_noted();
    }
    EXPECT_EQ(mode_of(*place), 0u);
    ::chmod(place->c_str(), before);
  }
}

TEST(NotedModes, AModeSetBeforeTheNoteStays) {
  Store store;
  ASSERT_EQ(::chmod(store.log.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(store.parent.c_str(), 0555), 0);
  NotedModes noted(store.places);
  EXPECT_FALSE(give_back_noted());
  EXPECT_EQ(mode_of(store.log), 0444u);
  EXPECT_EQ(mode_of(store.parent), 0555u);
  ::chmod(store.parent.c_str(), 0755);
}

TEST(NotedModes, NothingIsGivenBackWhileNoNoteLives) {
  Store store;
  { NotedModes noted(store.places); }
  ASSERT_EQ(::chmod(store.log.c_str(), 0), 0);
  EXPECT_FALSE(give_back_noted());
  EXPECT_EQ(mode_of(store.log), 0u);
}

TEST(NotedModes, AFileReplacedSinceIsLeftAsItIs) {
  Store store;
  NotedModes noted(store.places);
  // The log written again whole: a new file under the name, which the store made.
  const std::string again = store.log + ".tmp";
  std::ofstream(again) << "\n";
  ASSERT_EQ(::chmod(again.c_str(), 0600), 0);
  ASSERT_EQ(::rename(again.c_str(), store.log.c_str()), 0);
  EXPECT_FALSE(give_back_noted());
  EXPECT_EQ(mode_of(store.log), 0600u);
}

// A second child started while a script of the first had closed the log notes that mode; the log
// gets back the owner's rights the first note found, and a right given back since is not taken
// again.
TEST(NotedModes, OverlappingNotesKeepTheFirstMode) {
  Store store;
  NotedModes first(store.places);
  ASSERT_EQ(::chmod(store.log.c_str(), 0), 0);
  {
    NotedModes second(store.places);
    EXPECT_TRUE(give_back_noted());
    EXPECT_EQ(mode_of(store.log), 0600u);
  }
  EXPECT_FALSE(give_back_noted());
  EXPECT_EQ(mode_of(store.log), 0600u);
}

TEST(NotedModes, ARightGainedByTheOwnerAloneIsNotTaken) {
  Store store;
  ASSERT_EQ(::chmod(store.log.c_str(), 0), 0);
  NotedModes noted(store.places);
  ASSERT_EQ(::chmod(store.log.c_str(), 0644), 0);
  EXPECT_FALSE(give_back_noted());
  EXPECT_EQ(mode_of(store.log), 0644u);
}

}  // namespace
}  // namespace own_rights_test
