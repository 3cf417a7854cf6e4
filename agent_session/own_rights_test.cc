#include "agent_session/own_rights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/place_status.h"
#include "testing/files.h"
#include "testing/loop.h"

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

// A parent notes, for the life of a child, the worktree registry of its checkout's repository
// where asked; a write of the store that meets EACCES gives back what a note in play holds, never
// another session of the store (the note of every session is given back at a child's end).
TEST(NotedModes, TheRegistryWhereAskedAndNoOtherSession) {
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
  places.checkout = store.dir.path;
  for (const std::string* place : {&registry, &lock, &record}) {
    SCOPED_TRACE(*place);
    const mode_t before = mode_of(*place);
    {
      NotedModes noted(places);
      ASSERT_EQ(::chmod(place->c_str(), 0), 0);
      EXPECT_TRUE(give_back_noted());
    }
    EXPECT_EQ(mode_of(*place), before & 0700) << std::oct << mode_of(*place);
    ::chmod(place->c_str(), before);
    // Without asking, it is not noted.
    {
      NotedModes noted(store.places);
      ASSERT_EQ(::chmod(place->c_str(), 0), 0);
      give_back_noted();
    }
    EXPECT_EQ(mode_of(*place), 0u);
    ::chmod(place->c_str(), before);
  }
  for (const std::string* place : {&other, &other_log}) {
    SCOPED_TRACE(*place);
    const mode_t before = mode_of(*place);
    {
      NotedModes noted(places);
      ASSERT_EQ(::chmod(place->c_str(), 0), 0);
      EXPECT_FALSE(give_back_noted());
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

// A script that keeps closing a folder can close it again after each give-back: an access asks
// again round after round, up to its bound, and not at all where nothing was taken.
TEST(GiveBacks, AnAccessAsksAgainWhileAScriptKeepsClosingUpToItsBound) {
  Store store;
  const mode_t noted_mode = mode_of(store.parent);
  NotedModes noted(store.places);
  GiveBacks give_backs;
  int rounds = 0;
  for (;; ++rounds) {
    ASSERT_EQ(::chmod(store.parent.c_str(), 0), 0);
    if (!give_backs.retry()) break;
    // The owner's rights come back; what group and others lost stays lost.
    EXPECT_EQ(mode_of(store.parent), 0700u) << "round " << rounds;
  }
  EXPECT_EQ(rounds, 8);
  EXPECT_EQ(mode_of(store.parent), 0u);
  ::chmod(store.parent.c_str(), noted_mode);
  GiveBacks untouched;
  EXPECT_FALSE(untouched.retry());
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

// ---- the note of every session, shared by the children alive ----

// Another session of the store, as a run leaves it, beside the parent's.
struct OtherSession {
  Store store;
  std::string folder = store.root + "/sessions/w0";
  std::string log = folder + "/halyard_session-w0.jsonl";
  std::string title = folder + "/session-title";

  OtherSession() {
    fs::create_directories(folder);
    for (const std::string& file : {log, title})
      std::ofstream(file) << "\n";
    ::chmod(folder.c_str(), 0755);
    ::chmod(log.c_str(), 0644);
    ::chmod(title.c_str(), 0644);
  }

  // The hold of a child started now, whose session folder is made for it.
  SessionsHold child_starts(const std::string& session = "p-sr-2") const {
    fs::create_directories(store.root + "/sessions/" + session);
    return hold_every_session(store.root, session);
  }
};

void note(const SessionsHold& hold) {
  testing_support::run_body_in_loop(
      [&]() -> async::Async<void> { co_await note_every_session(hold); });
}

std::vector<std::string> give_back(const SessionsHold& hold) {
  std::vector<std::string> kept;
  testing_support::run_body_in_loop(
      [&]() -> async::Async<void> { kept = co_await give_back_every_session(hold); });
  return kept;
}

// Waits until the change clock has passed the change time of `path`: a change made before a
// child's start is then one the child's note can tell from a script's.
void change_clock_passes(const std::string& path) {
  platform::PlaceStatus status;
  ASSERT_EQ(platform::place_status(AT_FDCWD, path.c_str(), status), 0);
  while (platform::change_clock_ns() <= status.changed_ns) {
  }
}

struct OtherTaken {
  const char* name;
  std::string OtherSession::*place;
  mode_t set;
  mode_t given_back;
};

// A script's change of another session made after the note was taken: undone as the note of the
// sessions in play undoes it.
TEST(EverySessionNote, WhatAScriptTookAfterTheNoteIsGivenBack) {
  const OtherTaken rows[] = {
      {"folder closed", &OtherSession::folder, 0, 0700},
      {"folder set-group-ID", &OtherSession::folder, 02755, 0755},
      {"folder closed to others", &OtherSession::folder, 0700, 0700},
      {"log closed", &OtherSession::log, 0, 0600},
      {"log opened to others' writes", &OtherSession::log, 0666, 0644},
      {"title made read-only", &OtherSession::title, 0444, 0644},
  };
  for (const OtherTaken& row : rows) {
    SCOPED_TRACE(row.name);
    OtherSession other;
    const SessionsHold hold = other.child_starts();
    note(hold);
    ASSERT_EQ(::chmod((other.*row.place).c_str(), row.set), 0);
    EXPECT_TRUE(give_back(hold).empty());
    EXPECT_EQ(mode_of(other.*row.place), row.given_back) << std::oct << mode_of(other.*row.place);
  }
}

// A give-back of an ended child's sessions steps aside for a child that starts, whose start the
// user waits for: it walks once the start's grace is past, and then gives back as ever.
TEST(EverySessionNote, AGiveBackWaitsWhileAChildStarts) {
  OtherSession other;
  const SessionsHold hold = other.child_starts();
  note(hold);
  ASSERT_EQ(::chmod(other.log.c_str(), 0), 0);
  const auto said = std::chrono::steady_clock::now();
  child_starting();
  EXPECT_TRUE(give_back(hold).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - said,
            std::chrono::milliseconds(child_start_grace_ms));
  EXPECT_EQ(mode_of(other.log), 0600u);
}

// A give-back can begin well after its child ended (it steps aside for other children's starts,
// and walks every session): what the user sets meanwhile is the user's, and stays. What the
// script set before the end is given back beside it.
TEST(EverySessionNote, WhatTheUserSetsAfterTheChildEndedStays) {
  const OtherTaken rows[] = {
      {"log opened to the group", &OtherSession::log, 0660, 0660},
      {"folder opened to the group", &OtherSession::folder, 0775, 0775},
      {"title made read-only", &OtherSession::title, 0444, 0444},
  };
  for (const OtherTaken& row : rows) {
    SCOPED_TRACE(row.name);
    OtherSession other;
    SessionsHold hold = other.child_starts();
    note(hold);
    // The script's, before the end: the log closed, or the title opened to others' writes.
    const std::string& scripts = row.place == &OtherSession::log ? other.title : other.log;
    ASSERT_EQ(::chmod(scripts.c_str(), 0), 0);
    hold.ended_ns = platform::changes_made_by_ns();
    while (platform::change_clock_ns() <= hold.ended_ns) {
    }
    ASSERT_EQ(::chmod((other.*row.place).c_str(), row.set), 0);
    EXPECT_TRUE(give_back(hold).empty());
    EXPECT_EQ(mode_of(other.*row.place), row.given_back) << std::oct << mode_of(other.*row.place);
    EXPECT_EQ(mode_of(scripts), 0600u) << std::oct << mode_of(scripts);
  }
}

// The note is taken after the child's start, so a script may have acted first: its mode then is
// no before-state. What the note trusts is the change time, which every mode change sets and no
// script can set back (a time it sets is the access or modification time): a place changed since
// the child's start gets the owner's needed rights back; a write right for others it gained
// before the note cannot be told from the user's and stays, one gained after it goes.
TEST(EverySessionNote, AChangeBeforeTheNoteIsToldByItsChangeTime) {
  const OtherTaken rows[] = {
      {"folder closed", &OtherSession::folder, 0, 0700},
      {"log closed", &OtherSession::log, 0, 0600},
      {"log made read-only", &OtherSession::log, 0444, 0644},
      {"log opened to others' writes", &OtherSession::log, 0666, 0666},
  };
  for (const OtherTaken& row : rows) {
    for (const bool back_dated : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (back_dated ? ", its times set back" : ""));
      OtherSession other;
      const std::string& place = other.*row.place;
      const SessionsHold hold = other.child_starts();
      ASSERT_EQ(::chmod(place.c_str(), row.set), 0);
      if (back_dated) {
        const struct timespec long_ago[2] = {{1, 0}, {1, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, place.c_str(), long_ago, AT_SYMLINK_NOFOLLOW), 0);
      }
      note(hold);
      EXPECT_TRUE(give_back(hold).empty());
      EXPECT_EQ(mode_of(place), row.given_back) << std::oct << mode_of(place);
    }
  }
  // A right gained after the late note is taken.
  OtherSession other;
  const SessionsHold hold = other.child_starts();
  ASSERT_EQ(::chmod(other.log.c_str(), 0), 0);
  note(hold);
  ASSERT_EQ(::chmod(other.log.c_str(), 0606), 0);
  EXPECT_TRUE(give_back(hold).empty());
  EXPECT_EQ(mode_of(other.log), 0604u) << std::oct << mode_of(other.log);
}

// A script that closed a session's folder, and its log in it, before the note: the folder is
// noted closed, and once its rights are back what in it changed since the child's start gets its
// owner's rights back too.
TEST(EverySessionNote, AFolderClosedBeforeTheNoteAndWhatItHolds) {
  OtherSession other;
  const SessionsHold hold = other.child_starts();
  ASSERT_EQ(::chmod(other.log.c_str(), 0), 0);
  ASSERT_EQ(::chmod(other.folder.c_str(), 0), 0);
  note(hold);
  EXPECT_TRUE(give_back(hold).empty());
  EXPECT_EQ(mode_of(other.folder), 0700u) << std::oct << mode_of(other.folder);
  EXPECT_EQ(mode_of(other.log), 0600u) << std::oct << mode_of(other.log);
  EXPECT_EQ(mode_of(other.title), 0644u) << std::oct << mode_of(other.title);
}

// What the user set before the child started stays as set, however late the note.
TEST(EverySessionNote, AModeSetBeforeTheChildStays) {
  OtherSession other;
  ASSERT_EQ(::chmod(other.log.c_str(), 0400), 0);
  ASSERT_EQ(::chmod(other.folder.c_str(), 0555), 0);
  change_clock_passes(other.folder);
  change_clock_passes(other.log);
  const SessionsHold hold = other.child_starts();
  note(hold);
  EXPECT_TRUE(give_back(hold).empty());
  EXPECT_EQ(mode_of(other.log), 0400u);
  EXPECT_EQ(mode_of(other.folder), 0555u);
  ::chmod(other.folder.c_str(), 0755);
}

// A child that ends before its note was taken: the give-back takes it first.
TEST(EverySessionNote, AGiveBackBeforeTheNoteTakesItFirst) {
  OtherSession other;
  const SessionsHold hold = other.child_starts();
  ASSERT_EQ(::chmod(other.log.c_str(), 0), 0);
  EXPECT_TRUE(give_back(hold).empty());
  EXPECT_EQ(mode_of(other.log), 0600u);
}

// Children alive at once share one note; one that starts later notes the sessions made since,
// and a session removed and made again under its name is left as it is.
TEST(EverySessionNote, ChildrenAliveShareOneNote) {
  OtherSession other;
  const SessionsHold first = other.child_starts("p-sr-2");
  note(first);
  const std::string later = other.store.root + "/sessions/w1";
  fs::create_directories(later);
  const SessionsHold second = other.child_starts("p-sr-3");
  EXPECT_EQ(second.note, first.note);
  note(second);
  ASSERT_EQ(::chmod(later.c_str(), 0), 0);
  ASSERT_EQ(::chmod(other.log.c_str(), 0), 0);
  EXPECT_TRUE(give_back(first).empty());
  EXPECT_EQ(mode_of(later), 0700u);
  EXPECT_EQ(mode_of(other.log), 0600u);
  // The same session made again (while the old one lies elsewhere): not the one noted.
  fs::rename(other.folder, other.folder + ".old");
  fs::create_directories(other.folder);
  ASSERT_EQ(::chmod(other.folder.c_str(), 0), 0);
  EXPECT_TRUE(give_back(second).empty());
  EXPECT_EQ(mode_of(other.folder), 0u);
  ::chmod(other.folder.c_str(), 0700);
}

// Once no child holds it the note is gone: the next child's is new.
TEST(EverySessionNote, ANoteLivesAsLongAsAChildHoldsIt) {
  OtherSession other;
  std::weak_ptr<SessionsNote> gone;
  {
    const SessionsHold hold = other.child_starts("p-sr-2");
    gone = hold.note;
  }
  EXPECT_TRUE(gone.expired());
  const SessionsHold next = other.child_starts("p-sr-3");
  ASSERT_EQ(::chmod(other.log.c_str(), 0), 0);
  EXPECT_TRUE(give_back(next).empty());
  EXPECT_EQ(mode_of(other.log), 0600u);
}

}  // namespace
}  // namespace own_rights_test
