/*
 * Tests the session store on real temporary folders: id rules, paths, appends, locks, claims,
 * listings, forks, saved records and the refusal of a moved root. Fixture tests start with a store
 * over a root that does not exist yet, run a coroutine in an event loop, and compare files on disk
 * with the text the session value serialises to. outcome() turns a raised error into text, so
 * refusals are checked by their wording. Lock tests hold the lock from a separate flock process,
 * and one test runs this same binary again under strace to read the order of its system calls.
 */
#include "agent_session/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/session_items.h"

#include "async/fs.h"
#include "async/os_error.h"
#include "async/task_group.h"
#include "async/timeout.h"
#include "testing/locks.h"
#include "testing/loop.h"
#include "x/crypto.h"
#include "x/json.h"

namespace agent_session::store {
namespace {

using async::Async;
using halyard_protocol::Content;
using testing_support::has_open;
using testing_support::run_in_loop;
using testing_support::TempDir;

// A file that cannot be opened reads as "", the same as an empty one, so a test that cares about
// presence pairs this with path_exists.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Replaces the whole content. The stream closes on return, so the bytes are in the file before the
// store looks at it. Parent folders are not made here.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// stat follows links, so a link whose target is gone counts as absent, while an empty file counts
// as present.
bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The path must exist, since st is filled by a stat that succeeds. The mask drops the file type
// and the sticky, setuid and setgid bits, leaving the nine permission bits.
int mode_of(const std::string& path) {
  struct stat st;
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Counts line feeds, so a torn last line without one is not counted. A log with its header and six
// events gives 7.
int count_lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

using testing_support::session_items::user;

// Plain functions that make the coroutine calls: temporaries (ids, items, paths) are made here,
// never inside a co_await expression.
Async<Session> add(SessionStore& store, const Session& session, std::string_view text) {
  return store.append(session, user(std::string(text)));
}
Async<Session> add_item(SessionStore& store, const Session& session, const SessionItem& item) {
  return store.append(session, item);
}
Async<Session> start(SessionStore& store, std::string_view id, std::string_view text) {
  // The session passed in has no events, so the first append gives sequence 1 whatever a log
  // deleted earlier held.
  return store.append(Session(SessionId(std::string(id)), "sys"), user(std::string(text)));
}
Async<Session> load(SessionStore& store, std::string_view id) {
  return store.load(SessionId(std::string(id)));
}
Async<void> ensure(std::string_view path) {
  return ensure_dir_exists(std::string(path));
}
Async<void> ensure_session(SessionStore& store, std::string_view id) {
  return ensure_session_dir(store, SessionId(std::string(id)));
}
Async<SessionClaim> claim(SessionStore& store, std::string_view id) {
  return store.claim(SessionId(std::string(id)));
}
Async<void> settle(SessionStore& store, std::string_view id) {
  return store.settle_claim(SessionId(std::string(id)));
}
Async<void> accept(SessionStore& store, std::string_view id, std::string_view token) {
  return store.accept_claim(SessionId(std::string(id)), std::string(token));
}
Async<std::optional<std::string>> title(SessionStore& store, std::string_view id) {
  return store.title(SessionId(std::string(id)));
}
Async<Session> fork(SessionStore& store, std::string_view source, std::string_view target) {
  // The nullopt leaves the cut to the session, which picks the end of its last finished turn, and
  // "new" becomes the fork's system prompt.
  return store.fork(SessionId(std::string(source)), SessionId(std::string(target)), std::nullopt,
                    "new");
}
Async<Session> compact(SessionStore& store, const Session& session, int32_t from, int32_t to) {
  return store.compact(session, "summary text", from, to);
}
Async<void> save_prediction(SessionStore& store, const Session& session,
                            const halyard_protocol::PredictionRecord& record) {
  return store.save_prediction(session, record);
}
Async<void> save_report(SessionStore& store, std::string_view id, std::string_view json) {
  // The text goes through the parser, so the report file gets the value serialised again and not
  // the caller's spacing.
  return store.save_report(SessionId(std::string(id)), x::json::parse(json));
}
Async<std::string> first_prompt(std::string_view path) {
  return first_prompt_in_log(std::string(path));
}
Async<std::string> scratch(const SessionStore& store, std::string_view id) {
  return store.scratch_dir(SessionId(std::string(id)));
}
Async<void> atomic(std::string_view path, std::string_view text,
                   const std::vector<std::string>& dirs) {
  return write_text_atomic(std::string(path), std::string(text), dirs);
}
Async<void> persist(SessionStore& store, const Session& session, const SessionEvent& event,
                    bool rewrite) {
  // With rewrite false an existing log gains one line; with rewrite true the whole log is written
  // again from the session value.
  return persist_event(store, session, event, rewrite);
}
template <class F>
Async<void> locked(SessionStore& store, std::string_view id, bool exclusive, F body) {
  // The session's folder must exist already: this lock does not make it, and without it the call
  // fails before the body runs.
  return with_session_lock(store, SessionId(std::string(id)), exclusive, std::move(body));
}
template <class F>
Async<void> locked_if_present(SessionStore& store, std::string_view id, F body) {
  // Asks for the exclusive lock where the folder exists. Where it does not, the body still runs
  // and no folder is made for the sake of locking.
  return with_existing_session_lock(store, SessionId(std::string(id)), true, std::move(body));
}

// The one-line text of what the awaitable raises, or "ok".
template <class A>
Async<std::string> outcome(A awaitable) {
  // The await sits inside the try, so an error raised while the awaitable runs becomes text. An
  // error thrown while the argument itself is being built happens before this function is entered
  // and goes to the caller.
  try {
    co_await std::move(awaitable);
  } catch (const std::exception& error) {
    co_return std::string(error.what());
  }
  co_return std::string("ok");
}

// umask() has no form that just reads, so the mask is set to 0, which returns the old one, and
// then put back. The mode tests take its bits away from what the store asks for: a mask of 027
// turns 0755 into 0750.
int current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<int>(mask);
}

// Runs the body in a fresh event loop with a store over a new root.
struct StoreFixture : ::testing::Test {
  // Declared before root and store because members are built in order of declaration and both
  // depend on its path. Being destroyed in reverse order, the store goes before the folder does.
  TempDir dir;
  // Just a path: nothing makes the folder here, so each test also covers the store making its own
  // root.
  std::string root = dir.path + "/root";
  std::shared_ptr<SessionStore> store = std::make_shared<SessionStore>(root);
  // Spells the path out by hand instead of asking the store, so a change of layout in the store
  // shows up as a failing test. For "s1" it ends in sessions/s1/halyard_session-s1.jsonl.
  std::string log_of(const std::string& id) {
    return root + "/sessions/" + id + "/halyard_session-" + id + ".jsonl";
  }
};

// Ids that break two rules fix the order: "a/", NUL, "b" must be refused for its separator, not
// its NUL. The length limit follows from the temporary log name: 16 bytes of "halyard_session-",
// 229 of id and 10 of ".jsonl.tmp" make 255.
TEST(SessionIds, RulesApplyInOrder) {
  struct Case {
    std::string id;
    const char* message;  // nullptr: valid
  } cases[] = {
      {"", "session id must not be empty"},
      {"a/b", "session id must not contain path separators: a/b"},
      {"a\\b", "session id must not contain path separators: a\\b"},
      {std::string("a/\0b", 4), "session id must not contain path separators: "},
      {"./x", "session id must not contain path separators: ./x"},
      {std::string("a\0b", 3), "session id must not contain a NUL character"},
      {".", "session id must not be `.` or `..`"},
      {"..", "session id must not be `.` or `..`"},
      {"...", nullptr},
      {".a", nullptr},
      {"a.", nullptr},
      {"with space \xc3\xa9", nullptr},
      // The log's temporary name, "halyard_session-<id>.jsonl.tmp", must fit in 255 bytes.
      {std::string(229, 'a'), nullptr},
      {std::string(230, 'a'), "session id must be at most 229 bytes long, not 230"},
      // Bytes count, not characters: 115 two-byte characters are 230 bytes.
      {[] {
         std::string id;
         for (int i = 0; i < 115; ++i)
           id += "\xc3\xa9";
         return id;
       }(),
       "session id must be at most 229 bytes long, not 230"},
  };
  for (const Case& c : cases) {
    if (!c.message) {
      EXPECT_NO_THROW(validate_session_id(SessionId(c.id))) << c.id;
      continue;
    }
    try {
      validate_session_id(SessionId(c.id));
      ADD_FAILURE() << c.id;
    } catch (const SessionIdError& error) {
      // rfind with position 0 tests for a prefix. The full message may go on with the id, which
      // for the case with both a separator and a NUL is left out of the expected text.
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
    }
  }
}

// Three boundaries matter here. Matching goes by whole path components, so /p/sessionsx and
// /px/sessions are outside; scratch folders are excluded although they lie below sessions; and
// .gitignore or general-child.lock directly in the root count when the root is named .halyard, not
// when it is /p. A trailing slash on the root, or a root of "/", must not shift the match.
TEST(SessionLayout, StoreEntriesAreTheSessionsAndTheOwnRootsFiles) {
  struct Case {
    const char* root;
    const char* place;
    bool store;
  };
  const Case cases[] = {
      {"/p", "/p/out.json", false},
      {"/p", "/p/results/r.json", false},
      {"/p", "/p/.gitignore", false},
      {"/p", "/p/general-child.lock", false},
      {"/p", "/p/sessions", true},
      {"/p", "/p/sessions/notes.txt", true},
      {"/p", "/p/sessions/s1/halyard_session-s1.jsonl", true},
      {"/p", "/p/sessions/s1/session.lock", true},
      {"/p", "/p/sessions/s1/jobs/j.log", true},
      {"/p", "/p/sessions/s1/scratch", false},
      {"/p", "/p/sessions/s1/scratch/r.json", false},
      {"/p", "/p/sessionsx/r.json", false},
      {"/p", "/px/sessions/s1/log", false},
      {"/p", "/p", false},
      {"/p/", "/p/sessions/s1/log", true},
      {"/w/.halyard", "/w/.halyard/.gitignore", true},
      {"/w/.halyard", "/w/.halyard/general-child.lock", true},
      {"/w/.halyard", "/w/.halyard/skills/own.md", false},
      {"/w/.halyard", "/w/.halyard/sessions/s1/scratch/r.json", false},
      {"/", "/sessions/s1/log", true},
      {"/", "/out.json", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_store_entry(c.root, c.place), c.store) << c.root << " " << c.place;
  }
}

TEST(SessionLayout, PathsAreJoinedPlainly) {
  SessionStore store("r");
  const SessionId id("s1");
  EXPECT_EQ(store.sessions_dir(), "r/sessions");
  EXPECT_EQ(store.session_dir(id), "r/sessions/s1");
  EXPECT_EQ(store.session_file_path(id), "r/sessions/s1/halyard_session-s1.jsonl");
  EXPECT_EQ(store.session_file(id), store.session_file_path(id));
  EXPECT_EQ(store.lock_path(id), "r/sessions/s1/session.lock");
  // The chain runs from the innermost folder outwards to the root, and claim() syncs the folders
  // in this order.
  EXPECT_EQ(store.session_dir_chain(id),
            (std::vector<std::string>{"r/sessions/s1", "r/sessions", "r"}));
  EXPECT_EQ(store.title_path(id), "r/sessions/s1/session-title");
  EXPECT_EQ(store.job_logs_dir(id), "r/sessions/s1/jobs");
  EXPECT_EQ(store.inbox_path(id), "r/sessions/s1/inbox.jsonl");
  EXPECT_EQ(store.prediction_path(id), "r/sessions/s1/prediction.json");
  EXPECT_EQ(store.report_file(id), "r/sessions/s1/report.json");
  // The doubled slash is expected: the root is joined as given, without being normalised, so paths
  // compare equal only when the root was spelled the same way.
  EXPECT_EQ(SessionStore("r/").session_dir(id), "r//sessions/s1");
  // A bad id must throw before a path comes out of it; ".." would otherwise name the root itself
  // and "a/b" a folder inside another session.
  for (const char* bad : {"..", "a/b"}) {
    EXPECT_THROW(store.session_dir(SessionId(bad)), SessionIdError);
    EXPECT_THROW(store.inbox_path(SessionId(bad)), SessionIdError);
    EXPECT_THROW(store.report_file(SessionId(bad)), SessionIdError);
  }
}

TEST_F(StoreFixture, ScratchDirIsAbsolute) {
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  char resolved[4096];
  // The expected path is built from the working directory with its links resolved, since that is
  // the form the store returns for a relative root.
  ASSERT_TRUE(::realpath(cwd, resolved));
  run_in_loop([&]() -> Async<void> {
    // The root is absolute already and must come back unchanged, with the session's scratch folder
    // added.
    std::string absolute = co_await scratch(*store, "s1");
    EXPECT_EQ(absolute, root + "/sessions/s1/scratch");
    SessionStore relative(".halyard");
    std::string joined = co_await scratch(relative, "s1");
    EXPECT_EQ(joined, std::string(resolved) + "/.halyard/sessions/s1/scratch");
    // The id is checked for scratch folders as well, so ".." cannot turn into a path outside the
    // sessions folder.
    std::string bad = co_await outcome(scratch(relative, ".."));
    EXPECT_EQ(bad, "session id must not be `.` or `..`");
  });
}

TEST_F(StoreFixture, EnsureDirExists) {
  run_in_loop([&]() -> Async<void> {
    // Asked before the root exists: a missing root means no such session and is not an error.
    auto missing = store->exists(SessionId("s1"));
    EXPECT_FALSE(co_await std::move(missing));
    const std::string deep = dir.path + "/a/b/c";
    co_await ensure(deep);
    // The last folder and the parents made on the way get the same mode, 0755 less the process's
    // mask, so both ends of the chain are checked.
    EXPECT_EQ(mode_of(deep), 0755 & ~current_umask());
    EXPECT_EQ(mode_of(dir.path + "/a"), 0755 & ~current_umask());
    const std::string file = dir.path + "/file";
    write_text(file, "x");
    co_await ensure(file);  // existence, not kind
    // Several tasks racing for one directory all succeed.
    const std::string raced = dir.path + "/x/y/z";
    // The eight tasks may each find x, x/y or x/y/z missing and then lose the race to make it.
    // Losing must count as success, because the folder is there either way.
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      for (int i = 0; i < 8; ++i)
        group.spawn_bg([&]() -> Async<void> { co_await ensure(raced); });
      co_return;
    });
    EXPECT_TRUE(path_exists(raced));
  });
}

TEST_F(StoreFixture, AtomicWrites) {
  run_in_loop([&]() -> Async<void> {
    const std::string target = dir.path + "/t.json";
    // A crash can leave the temporary file behind. The next write has to replace it, so an open
    // that insists on making a new file would fail here.
    write_text(target + ".tmp", "leftover from an earlier failure");
    // One of the folders to sync does not exist. The write must still succeed, since the new
    // content is in place before its folders are synced.
    const std::vector<std::string> dirs = {dir.path, dir.path + "/missing"};
    co_await atomic(target, "new", dirs);
    EXPECT_EQ(read_text(target), "new");
    EXPECT_FALSE(path_exists(target + ".tmp"));
    EXPECT_EQ(mode_of(target), 0644 & ~current_umask());
    std::string nowhere = dir.path + "/no/such/dir";
    // Awaited without outcome(), so an error raised for the missing folder would fail the test.
    co_await sync_dir_best_effort(std::move(nowhere));
    const std::string unreachable = dir.path + "/no/such/t";
    // Unlike a folder to sync, a missing folder for the target itself is a real failure and has to
    // reach the caller.
    std::string failed = co_await outcome(atomic(unreachable, "x", {}));
    EXPECT_NE(failed.find("No such file or directory"), std::string::npos) << failed;
  });
}

// Goes through the three ways an event reaches the disk: a whole log where there was none, one
// appended line, and a forced rewrite. In the first, just the last event is passed, yet both
// events and the header must land in the file.
TEST_F(StoreFixture, PersistEvent) {
  run_in_loop([&]() -> Async<void> {
    Session session(SessionId("s1"), "sys");
    session = session.append(user("one"), 1).append(user("two"), 2);
    co_await ensure_session(*store, "s1");
    // No log yet: the whole session is written, not only the new event.
    co_await persist(*store, session, session.events().back(), false);
    EXPECT_EQ(read_text(log_of("s1")), log::session_file_text(session));
    // Existing log: exactly one more line, the rest untouched.
    auto [next, event] = session.append_event(user("three"), 3);
    // Taken before the append so that the comparison also proves the earlier bytes unchanged, not
    // merely that the new line is present.
    const std::string before = read_text(log_of("s1"));
    co_await persist(*store, next, event, false);
    std::string line;
    event.write_json(line);
    EXPECT_EQ(read_text(log_of("s1")), before + line + "\n");
    // Rewrite: extra header keys and a torn tail disappear.
    write_text(log_of("s1"), R"({"version":1,"id":"s1","system_prompt":"sys","x":1})"
                             "\n" +
                                 log::events_jsonl(next.events()) + "{\"torn");
    // next holds the third event already. The file is rebuilt from the session value, so the event
    // appears once, and the extra header key "x" and the cut-off line, which the value does not
    // hold, are gone.
    co_await persist(*store, next, event, true);
    EXPECT_EQ(read_text(log_of("s1")), log::session_file_text(next));
  });
}

TEST_F(StoreFixture, AppendCreatesAndLoadReadsBack) {
  run_in_loop([&]() -> Async<void> {
    Session session = co_await start(*store, "s1", "hello");
    EXPECT_EQ(session.last_sequence(), 1);
    EXPECT_TRUE(path_exists(root + "/sessions/s1/session.lock"));
    EXPECT_FALSE(path_exists(log_of("s1") + ".tmp"));
    EXPECT_EQ(read_text(log_of("s1")), log::session_file_text(session));
    for (int i = 0; i < 5; ++i)
      session = co_await add(*store, session, "again");
    // Seven lines: the header, the first event and the five just added.
    EXPECT_EQ(count_lines(read_text(log_of("s1"))), 7);
    // Another store loads an equal session held as another value; it appends after reading.
    SessionStore other(root);
    // A second store on the same root stands in for another process: it has nothing remembered
    // from the first store's appends and must read the log.
    Session loaded = co_await load(other, "s1");
    EXPECT_EQ(loaded, session);
    loaded = co_await add(other, loaded, "from other");
    // The log stood at six events, so this one is the seventh.
    EXPECT_EQ(loaded.last_sequence(), 7);
    // The first store's value is now stale.
    std::string stale = co_await outcome(add(*store, session, "late"));
    // The first store's value ends at 6 while the log now ends at 7. Appending it would give two
    // events the same sequence, so the append is refused.
    EXPECT_EQ(stale, "stale session snapshot for s1");
    Session reread = co_await load(*store, "s1");
    EXPECT_EQ(reread, loaded);
    // The lock file is there to be locked and holds no content. It was shown to exist above, so ""
    // here means empty.
    EXPECT_EQ(read_text(root + "/sessions/s1/session.lock"), "");
  });
}

// The staleness check also covers values of a single store: first ends at 1, the log at 2, and
// appending "c" to first would make a second event 2.
TEST_F(StoreFixture, OlderValueOfTheSameStoreIsStale) {
  run_in_loop([&]() -> Async<void> {
    Session first = co_await start(*store, "s1", "a");
    Session second = co_await add(*store, first, "b");
    EXPECT_EQ(second.last_sequence(), 2);
    std::string stale = co_await outcome(add(*store, first, "c"));
    EXPECT_EQ(stale, "stale session snapshot for s1");
  });
}

TEST_F(StoreFixture, DeletedLog) {
  run_in_loop([&]() -> Async<void> {
    Session session = co_await start(*store, "s1", "q");
    session = co_await add(*store, session, "q");
    session = co_await add(*store, session, "q");
    ::unlink(log_of("s1").c_str());
    // The next append writes the log again whole: the three events and the new one.
    Session next = co_await add(*store, session, "q");
    EXPECT_EQ(next.last_sequence(), 4);
    EXPECT_EQ(read_text(log_of("s1")), log::session_file_text(next));
    // So does one after the whole root went, and the one after it appends again.
    std::filesystem::remove_all(root);
    // The lock file, the session folder and the sessions folder went with the root, so this append
    // has to make them all again before it can write the log.
    next = co_await add(*store, next, "r");
    // Checks that the store's memory of the log matches the file it has just made: this append
    // builds on the rewritten log, and the text must still equal the whole session.
    next = co_await add(*store, next, "s");
    EXPECT_EQ(read_text(log_of("s1")), log::session_file_text(next));
    // A session that never had events recreates the log.
    ::unlink(log_of("s1").c_str());
    Session fresh = co_await start(*store, "s1", "again");
    // The value passed in decides, not what this store wrote before: the earlier session had
    // reached sequence 6, and the new one starts again at 1.
    EXPECT_EQ(fresh.last_sequence(), 1);
    EXPECT_EQ(read_text(log_of("s1")), log::session_file_text(fresh));
  });
}

TEST_F(StoreFixture, TornTailIsRewrittenByTheNextAppend) {
  run_in_loop([&]() -> Async<void> {
    Session session = co_await start(*store, "s1", "one");
    {
      std::ofstream out(log_of("s1"), std::ios::app | std::ios::binary);
      // Imitates an append cut short: the JSON stops in the middle of a string and no line feed
      // follows.
      out << R"({"sequence":2,"ts":1,"item":{"kind":"us)";
    }
    SessionStore reader(root);
    Session loaded = co_await load(reader, "s1");
    EXPECT_EQ(loaded.last_sequence(), 1);
    // Loading succeeds with the one whole event, but the store keeps no mark for this log. The
    // next append therefore writes the file whole instead of adding its line behind the torn text,
    // where the two would run together.
    EXPECT_TRUE(reader.marks.empty());
    Session next = co_await add(reader, loaded, "two");
    EXPECT_EQ(read_text(log_of("s1")), log::session_file_text(next));
  });
}

TEST_F(StoreFixture, DirectoryWithoutLog) {
  run_in_loop([&]() -> Async<void> {
    co_await ensure_session(*store, "s1");
    // A folder alone is not a session: loading it fails as a missing file does, whereas the append
    // below accepts the same state and makes the log.
    std::string missing = co_await outcome(load(*store, "s1"));
    EXPECT_NE(missing.find("No such file or directory"), std::string::npos) << missing;
    // Built in memory and not yet on disk. The append must write event 1 together with event 2, or
    // the log would start with a gap.
    const Session with_events = Session(SessionId("s1"), "sys").append(user("x"), 1);
    Session written = co_await add(*store, with_events, "y");
    EXPECT_EQ(written.last_sequence(), 2);
    EXPECT_EQ(read_text(log_of("s1")), log::session_file_text(written));
  });
}

TEST_F(StoreFixture, ExistingSessionLockOnMissingDirectory) {
  run_in_loop([&]() -> Async<void> {
    bool ran = false;
    auto body = [&]() -> Async<void> {
      ran = true;
      co_return;
    };
    // Covers work that has to go on even when the session is gone: the body runs, and the folder
    // is not brought back by the locking.
    co_await locked_if_present(*store, "nope", body);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(path_exists(root + "/sessions/nope"));
    ran = false;
    std::string failed = co_await outcome(locked(*store, "nope", true, body));
    // The plain lock opens its file in the missing folder, so the refusal comes from that open,
    // and ran shows that the body did not start.
    EXPECT_NE(failed.find("@fs.open()"), std::string::npos) << failed;
    EXPECT_FALSE(ran);
    co_await ensure_session(*store, "yes");
    auto value = [&]() -> Async<int> { co_return 42; };
    auto call = with_session_lock(*store, SessionId("yes"), false, value);
    const int got = co_await std::move(call);
    // The lock call passes the body's return value through, here under a shared lock.
    EXPECT_EQ(got, 42);
  });
}

TEST_F(StoreFixture, TasksOfOneProcessExcludeEachOther) {
  run_in_loop([&]() -> Async<void> {
    Session base = co_await start(*store, "s1", "a");
    (void)base;
    std::string order;
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      for (int i = 0; i < 3; ++i) {
        group.spawn_bg([&, i]() -> Async<void> {
          auto body = [&, i]() -> Async<void> {
            // Each body writes "<n", sleeps and writes ">". The sleep hands control to the other
            // tasks, so without exclusion the marks would interleave, as in "<0<1<2>>>". The
            // expected text also fixes that waiting tasks get the lock in the order they were
            // started.
            order += "<" + std::to_string(i);
            co_await async::sleep(20);
            order += ">";
          };
          co_await locked(*store, "s1", true, body);
        });
      }
      co_return;
    });
    EXPECT_EQ(order, "<0><1><2>");
  });
}

// ---- real outside components ----

// Runs `flock <mode> <lock> sh -c <script>` in the background; `ready` appears once it holds the
// lock, and it lets go when `release` appears, when the test's directory is gone, or after ten
// minutes (a guard against a test that died without either).
bool hold_lock_outside(const std::string& lock, const std::string& mode, const std::string& dir,
                       const std::string& script = "") {
  // The trailing & makes system() return at once, so its status says just that the shell started;
  // the wait for the ready file is what proves the lock is held. The script runs under the lock
  // before ready appears. The limit is 60000 rounds of 0.01 s, or 600 s. Paths go into the command
  // unescaped, so they must hold no spaces or quotes.
  const std::string command = "flock " + mode + " '" + lock + "' sh -c '" + script + " touch " +
                              dir + "/ready; n=0; while [ ! -e " + dir + "/release ] && [ -e " +
                              dir +
                              "/ready ] && [ $n -lt 60000 ]; do n=$((n+1)); sleep 0.01; done' &";
  if (std::system(command.c_str()) != 0) return false;
  while (!path_exists(dir + "/ready"))  // however long the holder takes to start
    ::usleep(10000);
  return true;
}

TEST_F(StoreFixture, OutsideFlockHoldsAppendsAndAForeignLineMakesThemStale) {
  run_in_loop([&]() -> Async<void> {
    Session session = co_await start(*store, "s1", "a");
    const std::string foreign_file = dir.path + "/foreign";
    // Prepared before the lock is taken, so the holder's script needs a plain cat. It uses
    // sequence 2, the very number the waiting append would give its own event.
    write_text(
        foreign_file,
        R"({"sequence":2,"ts":5,"item":{"kind":"runtime_notice","payload":{"content":"foreign"}}})"
        "\n");
    // The lock is taken on the file state_lock_file() returns, not on session.lock. The foreign
    // line is written while the lock is held, so it is in the log before the append gets its turn.
    EXPECT_TRUE(
        hold_lock_outside(testing_support::state_lock_file(root + "/sessions/s1/session.lock"),
                          "-x", dir.path, "cat " + foreign_file + " >> " + log_of("s1") + ";"));
    bool finished = false;
    std::string message;
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      group.spawn_bg([&]() -> Async<void> {
        message = co_await outcome(add(*store, session, "b"));
        finished = true;
      });
      // Waits for the outside holder: seen asking for the lock (with its file open), however long
      // it takes to get there.
      while (!finished && !has_open(::getpid(), root + "/sessions/s1/session.lock"))
        co_await async::sleep(1);
      // Release comes after the append has been seen with the lock file open. That fixes the
      // order: the append starts while the lock is held, and finds the foreign line once it gets
      // through.
      EXPECT_FALSE(finished);
      write_text(dir.path + "/release", "");
    });
    EXPECT_TRUE(finished);
    EXPECT_EQ(message, "stale session snapshot for s1");
    const std::string text = read_text(log_of("s1"));
    EXPECT_NE(text.find("foreign"), std::string::npos);
    // Header, "a" and the foreign line: the refused "b" left nothing behind.
    EXPECT_EQ(count_lines(text), 3);
    // Loaded again, the session holds the foreign line and appends after it.
    Session reloaded = co_await load(*store, "s1");
    reloaded = co_await add(*store, reloaded, "b");
    // The sequence counts the foreign event too: "a" is 1, the foreign notice 2 and "b" 3.
    EXPECT_EQ(reloaded.last_sequence(), 3);
  });
}

TEST_F(StoreFixture, SharedLocksShareAndExclusiveWaits) {
  run_in_loop([&]() -> Async<void> {
    Session session = co_await start(*store, "s1", "a");
    // The outside process holds the lock shared (-s), which lets other readers in and keeps a
    // writer out. The load and the append below test one half each.
    EXPECT_TRUE(hold_lock_outside(
        testing_support::state_lock_file(root + "/sessions/s1/session.lock"), "-s", dir.path));
    // A shared load passes beside the outside reader.
    Session loaded = co_await load(*store, "s1");
    EXPECT_EQ(loaded, session);
    bool appended = false;
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      group.spawn_bg([&]() -> Async<void> {
        // Assigns to the outer session, which stays alive because the task group is awaited in the
        // same coroutine.
        session = co_await add(*store, session, "b");
        appended = true;
      });
      // The exclusive append waits: seen asking for the lock (with its file open), however long
      // it takes to get there.
      while (!appended && !has_open(::getpid(), root + "/sessions/s1/session.lock"))
        co_await async::sleep(1);
      // Checked before the release, so an append that went through beside the shared holder would
      // fail the test here.
      EXPECT_FALSE(appended);
      write_text(dir.path + "/release", "");
    });
    EXPECT_TRUE(appended);
  });
}

// A read-only flock of the lock file itself, as any process that can read it takes, holds nothing
// of the store's: an append goes on at once.
TEST_F(StoreFixture, AFlockOfTheLockFileItselfHoldsNoAppend) {
  run_in_loop([&]() -> Async<void> {
    Session session = co_await start(*store, "s1", "a");
    // Passes the path of session.lock itself, where the other lock tests pass the result of
    // state_lock_file(). Even an exclusive flock on it must not delay the append.
    EXPECT_TRUE(hold_lock_outside(root + "/sessions/s1/session.lock", "-x", dir.path));
    std::string message = co_await outcome(add(*store, session, "b"));
    EXPECT_EQ(message, "ok");
    // The append is done already; this ends the background holder so that it does not outlive the
    // test.
    write_text(dir.path + "/release", "");
  });
}

TEST_F(StoreFixture, LockWaitCanBeCancelled) {
  run_in_loop([&]() -> Async<void> {
    Session session = co_await start(*store, "s1", "a");
    EXPECT_TRUE(hold_lock_outside(
        testing_support::state_lock_file(root + "/sessions/s1/session.lock"), "-x", dir.path));
    // with_timeout gets a callable and not a running awaitable, so the append starts under the
    // timeout and is cancelled by it while it waits for the outside lock.
    auto attempt = [&]() -> Async<void> { co_await add(*store, session, "b"); };
    std::string timed_out = co_await outcome(async::with_timeout(200, attempt));
    EXPECT_NE(timed_out, "ok");
    // The outside lock is let go first, so if the next append hangs, the cause is a gate still
    // held inside this process.
    write_text(dir.path + "/release", "");
    // The in-process gate was released with the cancelled wait.
    session = co_await add(*store, session, "c");
    // Sequence 2 shows that the cancelled "b" was not written: "c" comes straight after "a".
    EXPECT_EQ(session.last_sequence(), 2);
  });
}

// Under strace: the writer whose system calls the next test reads. Skipped unless asked for.
TEST(StoreProbe, StraceWriter) {
  const char* where = std::getenv("HALYARD_STRACE_ROOT");
  if (!where) GTEST_SKIP() << "run by DurableWriteOrderUnderStrace";
  run_in_loop([&]() -> Async<void> {
    // One store does both appends, and the second uses the value the first returned. The expected
    // trace depends on this, because another store would have to read the log before appending.
    SessionStore traced(where);
    Session session = co_await start(traced, "s1", "first");
    session = co_await add(traced, session, "second");
  });
}

TEST_F(StoreFixture, DurableWriteOrderUnderStrace) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // readlink does not end its result with a NUL, which is why one byte of the buffer was held back
  // for it.
  self[n] = 0;
  const std::string trace = dir.path + "/trace";
  // Leak checking cannot run under ptrace.
  const std::string command =
      "ASAN_OPTIONS=detect_leaks=0 HALYARD_STRACE_ROOT='" + root +
      "' strace -f -qq -e trace=openat,close,write,rename,renameat,renameat2,fsync,fdatasync -o '" +
      trace + "' '" + self + "' --gtest_filter=StoreProbe.StraceWriter >/dev/null 2>&1";
  // strace exits with the status of the program it ran, so 0 means that strace is installed and
  // that the writer test passed.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(trace);
  std::vector<std::string> calls;
  // Maps the descriptor's number, as text, to the path below the root. Write and sync calls name
  // just the descriptor, so they can be reported by file only through this table.
  std::map<std::string, std::string> fd_names;  // descriptor -> file, from openat
  for (std::string line; std::getline(in, line);) {
    // "<pid> openat(AT_FDCWD, \"path\", flags) = fd", "<pid> write(fd, ...) = n", ...
    const std::size_t call = line.find_first_not_of("0123456789 ");
    if (call == std::string::npos) continue;
    const std::string body = line.substr(call);
    if (body.rfind("openat(", 0) == 0) {
      const std::size_t q1 = body.find('"');
      const std::size_t q2 = body.find('"', q1 + 1);
      const std::string path = body.substr(q1 + 1, q2 - q1 - 1);
      // Opens outside the test's root, such as those of shared libraries, are dropped. The root
      // itself leaves an empty name, which is why the expected list has "open  read" with two
      // spaces and "fsync " with nothing after it.
      if (path.rfind(root, 0) != 0) continue;
      const std::string name = path.substr(root.size());
      // Takes the text after the last "= ", so "... = 5" gives "5". A failed open gives a longer
      // text starting with -1, which no later write or sync can match, while the attempt itself is
      // still recorded.
      fd_names[body.substr(body.rfind("= ") + 2)] = name;
      calls.push_back("open " + name + (body.find("O_DSYNC") != std::string::npos ? " dsync" : "") +
                      (body.find("O_APPEND") != std::string::npos ? " append" : "") +
                      (body.find("O_RDONLY") != std::string::npos ? " read" : ""));
    } else if (body.rfind("rename", 0) == 0) {
      // The prefix test covers rename, renameat and renameat2, so the expected list does not
      // depend on which of them the C library or the store uses.
      if (body.find(root) != std::string::npos) calls.push_back("rename");
    } else {
      const std::size_t paren = body.find('(');
      const std::size_t comma = body.find_first_of(",)", paren);
      if (paren == std::string::npos || comma == std::string::npos) continue;
      const std::string name = body.substr(0, paren);
      // Descriptor numbers are used again after a close. Without this, a later write to an
      // unrelated file with the same number would be reported under the old name.
      if (name == "close") fd_names.erase(body.substr(paren + 1, comma - paren - 1));
      if (name != "write" && name != "fsync" && name != "fdatasync") continue;
      const auto known = fd_names.find(body.substr(paren + 1, comma - paren - 1));
      // Writes to descriptors opened outside the root, such as the test's own output, find no
      // entry and are left out.
      if (known != fd_names.end()) calls.push_back(name + " " + known->second);
    }
  }
  const std::string log = "/sessions/s1/halyard_session-s1.jsonl";
  // The order is the guarantee: the data is written through a dsync descriptor before the rename
  // gives it the log's name, and the folders are synced after the rename, innermost first. A crash
  // in between leaves either the old state or a complete log.
  const std::vector<std::string> expected = {
      // The session directory is new: the store that makes it gives it its ignore file first.
      "open /sessions/s1/.gitignore",
      "write /sessions/s1/.gitignore",
      // The first append finds no log, writes the whole log through the temporary file, then
      // syncs the session directory, the sessions directory and the root.
      "open /sessions/s1/session.lock",
      "open " + log + " read",
      "open " + log + ".tmp dsync",
      "write " + log + ".tmp",
      "rename",
      "open /sessions/s1 read",
      "fsync /sessions/s1",
      "open /sessions read",
      "fsync /sessions",
      "open  read",
      "fsync ",
      // The second, with the value the first returned, appends one line without reading the
      // log and syncs no directory.
      "open /sessions/s1/session.lock",
      "open " + log + " dsync append",
      "write " + log,
  };
  // Both lists are joined into one text each, so a mismatch prints the whole sequence and not just
  // the first differing call.
  std::string got;
  for (const std::string& call : calls)
    got += call + "\n";
  std::string want;
  for (const std::string& call : expected)
    want += call + "\n";
  EXPECT_EQ(got, want);
}

// ---- claims ----

// Every way the store makes a session's directory gives that directory an ignore file of its
// own. A root named ".halyard" also gets one naming the program's own entries when it has none,
// whatever else the root holds, and in place of the "*" an earlier version wrote, which hid the
// project's files as well. A user's own ignore file is kept, and so is whatever any other root
// holds, a "*" included.
TEST(SessionRoot, TheRootIgnoresWhatItHolds) {
  struct Operation {
    const char* name;
    const char* id;
    std::function<Async<void>(SessionStore&)> make;
  };
  const Operation operations[] = {
      {"the first append", "s1",
       [](SessionStore& store) -> Async<void> { co_await start(store, "s1", "hi"); }},
      {"a claim", "c1", [](SessionStore& store) -> Async<void> { co_await claim(store, "c1"); }},
      {"a session directory", "s1",
       [](SessionStore& store) -> Async<void> { co_await ensure_session(store, "s1"); }},
  };
  struct Root {
    const char* name;
    const char* folder;
    std::vector<std::pair<std::string, std::string>> files;  // path below the root, content
    bool exists;
    // The text the root's .gitignore must have afterwards; nullopt means the root must have none.
    std::optional<std::string> ignore_after;
  };
  const std::string named = session_root_ignore_text();
  const Root roots[] = {
      {"no root", ".halyard", {}, false, named},
      {"an empty root", ".halyard", {}, true, named},
      {"a root with older sessions", ".halyard", {{"sessions/old/session.lock", ""}}, true, named},
      {"a root with the user's ignore file",
       ".halyard",
       {{".gitignore", "# mine\n"}},
       true,
       "# mine\n"},
      {"a root holding project files", ".halyard", {{"skills/a/SKILL.md", "x"}}, true, named},
      {"a root an earlier version kept out of git whole",
       ".halyard",
       {{".gitignore", "*\n"}},
       true,
       named},
      {"a new root of another name", "store", {}, false, std::nullopt},
      {"a project folder", "app", {{"sessions/login.py", "x"}}, true, std::nullopt},
      {"a folder that ignores all it holds", "data", {{".gitignore", "*\n"}}, true, "*\n"},
  };
  // Three operations over nine roots make 27 runs, each in a folder of its own so that one run's
  // ignore file cannot reach the next. The trace line names the pair that failed.
  for (const Operation& operation : operations) {
    for (const Root& before : roots) {
      SCOPED_TRACE(std::string(operation.name) + ", " + before.name);
      TempDir dir;
      const std::string root = dir.path + "/project/" + before.folder;
      // Where exists is false the root is left unmade, which lets the store take the path where it
      // creates the root itself.
      if (before.exists) std::filesystem::create_directories(root);
      for (const auto& [path, content] : before.files) {
        std::filesystem::create_directories(std::filesystem::path(root + "/" + path).parent_path());
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the store reads it.
        std::ofstream(root + "/" + path) << content;
      }
      SessionStore store(root);
      run_in_loop([&]() -> Async<void> { co_await operation.make(store); });
      if (before.ignore_after) {
        EXPECT_EQ(read_text(root + "/.gitignore"), *before.ignore_after);
      } else {
        EXPECT_FALSE(path_exists(root + "/.gitignore"));
      }
      // The session's own ignore file is expected in every combination, also where the root's is
      // left alone or must not appear.
      EXPECT_EQ(read_text(root + "/sessions/" + operation.id + "/.gitignore"),
                session_dir_ignore_text);
    }
  }
}

TEST_F(StoreFixture, ClaimAcceptSettle) {
  run_in_loop([&]() -> Async<void> {
    SessionClaim first = co_await claim(*store, "c1");
    EXPECT_TRUE(first.claimed());
    // The token pointer is read next, so a claim that failed has to end the test here instead of
    // leading to a null pointer.
    if (!first.claimed()) co_return;
    const std::string token = *first.token();
    // Sixteen random bytes written as two hex digits each give 32 characters.
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string claim_file = root + "/sessions/c1/claim.json";
    const std::string text = read_text(claim_file);
    // The opening {"sha256":" takes 11 bytes, the digest 64 and the closing quote and brace 2: 77
    // in all, with no line feed at the end.
    EXPECT_EQ(text.size(), 77u);
    EXPECT_EQ(text, R"({"sha256":")" + token_digest(token) + "\"}");
    EXPECT_EQ(token_digest(token), x::crypto::bytes_to_hex_string(x::crypto::sha256(token)));
    EXPECT_EQ(mode_of(claim_file), 0600 & ~current_umask());
    SessionClaim second = co_await claim(*store, "c1");
    // The loser is told the id is taken, and the unchanged file below shows that the first claim's
    // token still stands.
    EXPECT_FALSE(second.claimed());
    EXPECT_EQ(read_text(claim_file), text);
    SessionClaim other = co_await claim(*store, "c2");
    EXPECT_NE(*other.token(), token);

    // A token of the right length and alphabet, so it is the digest that refuses it and not its
    // form.
    std::string got = co_await outcome(accept(*store, "c1", "0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(got, "session c1 was claimed for another run");
    // Touched by a locked reader: the lock file is tolerated.
    co_await locked(*store, "c1", false, []() -> Async<void> { co_return; });
    got = co_await outcome(accept(*store, "c1", token));
    EXPECT_EQ(got, "ok");
    // Accepting renames the claim file and does not write it anew, so the text is the same under
    // the new name.
    EXPECT_EQ(read_text(root + "/sessions/c1/claim.accepted"), text);
    EXPECT_FALSE(path_exists(claim_file));
    // The same token a second time finds no claim.json, and the message differs from the one for a
    // session that was not made at all.
    got = co_await outcome(accept(*store, "c1", token));
    EXPECT_EQ(got, "session c1 holds no claim; it was accepted already");
    got = co_await outcome(accept(*store, "missing", token));
    EXPECT_EQ(got, "session missing was not claimed: it does not exist");
    co_await settle(*store, "c1");
    EXPECT_FALSE(path_exists(root + "/sessions/c1/claim.accepted"));
    // Settling again, and settling a session that never existed, must both pass quietly, so a
    // caller may repeat it after an interruption.
    co_await settle(*store, "c1");
    co_await settle(*store, "never");
  });
}

TEST_F(StoreFixture, AcceptRefusals) {
  struct Case {
    std::string claim_text;          // written over claim.json; "-" keeps it
    std::vector<std::string> extra;  // other entries
    std::string message;             // after "session <id>"
  };
  // An empty file fails to parse, while valid JSON without a usable digest is treated like a wrong
  // token. The UPPER case fixes that digests compare exactly, in lower case. The last three leave
  // a good claim in place, so the extra entry alone causes the refusal.
  const std::vector<Case> cases = {
      {"", {}, ": unreadable claim file: invalid JSON at byte 0"},
      {"[1]", {}, " was claimed for another run"},
      {R"({"other":"x"})", {}, " was claimed for another run"},
      {"UPPER", {}, " was claimed for another run"},
      {"-", {"halyard_session-cX.jsonl"}, " already has records of its own"},
      {"-", {"inbox.jsonl"}, " already has records of its own"},
      {"-", {"claim.accepted"}, " already has records of its own"},
  };
  run_in_loop([&]() -> Async<void> {
    int n = 0;
    for (const Case& c : cases) {
      const std::string id = "c" + std::to_string(n++);
      SessionClaim made = co_await claim(*store, id);
      const std::string token = *made.token();
      const std::string sdir = root + "/sessions/" + id;
      if (c.claim_text == "UPPER") {
        std::string digest = token_digest(token);
        for (char& ch : digest)
          ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        write_text(sdir + "/claim.json", R"({"sha256":")" + digest + "\"}");
      } else if (c.claim_text != "-") {
        write_text(sdir + "/claim.json", c.claim_text);
      }
      for (const std::string& name : c.extra)
        write_text(sdir + "/" + name, "");
      std::string message = co_await outcome(accept(*store, id, token));
      EXPECT_EQ(message.rfind("session " + id + c.message, 0), 0u) << message;
      // A refusal must not use the claim up: claim.json keeps its name in each case.
      EXPECT_TRUE(path_exists(sdir + "/claim.json"));
    }
    // After a wrong token the right one still works.
    SessionClaim made = co_await claim(*store, "again");
    const std::string token = *made.token();
    std::string wrong = co_await outcome(accept(*store, "again", "x"));
    EXPECT_EQ(wrong, "session again was claimed for another run");
    std::string right = co_await outcome(accept(*store, "again", token));
    EXPECT_EQ(right, "ok");
  });
}

// ---- listings and titles ----

TEST_F(StoreFixture, ListOrderAndListings) {
  // Sets access and modification time by hand, so the expected order does not hang on how fast the
  // test runs or how finely the file system keeps time.
  auto set_mtime = [&](const std::string& id, time_t seconds, long nanoseconds) {
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ::utimensat(AT_FDCWD, log_of(id).c_str(), times, 0);
  };
  run_in_loop([&]() -> Async<void> {
    // The sessions folder does not exist yet, which is an empty list and not an error.
    std::vector<SessionId> none = co_await store->list();
    EXPECT_TRUE(none.empty());
    SessionListings no_rows = co_await store->listings();
    EXPECT_TRUE(no_rows.rows.empty());
    EXPECT_TRUE(no_rows.skipped.empty());

    for (const char* id : {"b", "aa", "a"}) {
      const std::string prompt = std::string("prompt ") + id;
      co_await start(*store, id, prompt);
    }
    std::vector<SessionId> ids = co_await store->list();
    std::string names;
    for (const SessionId& id : ids)
      names += id.value + " ";
    // Made as b, aa, a. The expected order puts shorter names first, where plain byte order would
    // give a, aa, b.
    EXPECT_EQ(names, "a b aa ");

    // Modification times decide the order, nanoseconds within one second.
    set_mtime("a", 1000, 100);
    // Within second 1000, b's 900 ns beat a's 100 ns. aa has the largest nanosecond part, 999, but
    // lies in second 999, so it comes last of the three: nanoseconds count only when the seconds
    // are equal.
    set_mtime("b", 1000, 900);
    set_mtime("aa", 999, 999);
    // The spaces and the line feed around the title are trimmed, so the row is expected to hold
    // "the title".
    write_text(root + "/sessions/b/session-title", "  the title \n");
    // Claim-only directories are hidden; a directory with something else and no log comes last.
    SessionClaim claimed = co_await claim(*store, "claimed");
    ::mkdir((root + "/sessions/titled").c_str(), 0755);
    write_text(root + "/sessions/titled/session-title", "t");
    std::vector<SessionListing> rows = (co_await store->listings()).rows;
    // "claimed" is missing since its folder holds claim bookkeeping alone. "titled" has no log and
    // so no time or prompt, and it follows the stamped rows.
    const std::vector<SessionListing> expected = {
        {SessionId("b"), 1000, "prompt b", "the title"},
        {SessionId("a"), 1000, "prompt a", std::nullopt},
        {SessionId("aa"), 999, "prompt aa", std::nullopt},
        {SessionId("titled"), std::nullopt, "", "t"},
    };
    EXPECT_EQ(rows, expected);
    // Once its log exists, a claimed session is listed even with claim.accepted there.
    co_await accept(*store, "claimed", *claimed.token());
    co_await start(*store, "claimed", "child");
    rows = (co_await store->listings()).rows;
    // Its log was written just now, while the others carry times close to 1970, so it leads the
    // list.
    EXPECT_EQ(rows.front().id.value, "claimed");
    // A blank title keeps its session's row, which says so; the title read alone fails.
    write_text(root + "/sessions/b/session-title", " \n\n ");
    rows = (co_await store->listings()).rows;
    // The three stamped sessions, "titled" and "claimed", which now has a log: the blank title has
    // not cost b its row.
    EXPECT_EQ(rows.size(), 5u);
    for (const SessionListing& row : rows) {
      if (row.id.value != "b") continue;
      EXPECT_EQ(row.title, std::nullopt);
      EXPECT_EQ(row.first_prompt, "prompt b");
      EXPECT_EQ(row.unreadable,
                "cannot read " + root + "/sessions/b/session-title: the title is blank");
    }
    // The same wording reaches the caller in two ways: title() raises it, while a listing keeps it
    // in the row's unreadable field.
    std::string message = co_await outcome(title(*store, "b"));
    EXPECT_EQ(message, "cannot read " + root + "/sessions/b/session-title: the title is blank");
    // A session without a title file has no title, which is not a failure; one with a blank file
    // is.
    std::optional<std::string> no_title = co_await title(*store, "a");
    EXPECT_FALSE(no_title);
  });
}

TEST_F(StoreFixture, PlainFileInSessionsDirIsSkippedAndNamed) {
  run_in_loop([&]() -> Async<void> {
    co_await ensure(root + "/sessions");
    write_text(root + "/sessions/stray", "x");
    std::vector<SessionId> ids = co_await store->list();
    // list() gives the names in the folder without looking at what they are, so the stray file
    // counts. It is listings() that checks the kind and moves it to skipped.
    EXPECT_EQ(ids.size(), 1u);
    SessionListings found = co_await store->listings();
    EXPECT_TRUE(found.rows.empty());
    EXPECT_EQ(found.skipped,
              (std::vector<std::string>{"skipped " + root +
                                        "/sessions/stray: not a session folder (a file)"}));
  });
}

TEST_F(StoreFixture, FirstPrompt) {
  // A header line of a little over 60,000 bytes stands for a long system prompt. The search has to
  // step over it to reach the first event.
  const std::string header =
      std::string(R"({"version":1,"id":"s","system_prompt":")") + std::string(60000, 'p') + "\"}\n";
  auto line = [](int32_t sequence, SessionItem item) {
    std::string text;
    SessionEvent(sequence, std::move(item), 1).write_json(text);
    return text + "\n";
  };
  halyard_protocol::Content image_only;
  // The length is given explicitly: the eight bytes of the PNG signature and four more.
  image_only.parts.push_back(halyard_protocol::ContentPart::image(std::get<halyard_protocol::Image>(
      halyard_protocol::Image::from_bytes(std::string("\x89PNG\r\n\x1a\n0000", 12)))));
  std::string fifty_notices;
  for (int i = 1; i <= 50; ++i)
    fifty_notices += line(i, RuntimeNotice("n"));
  // Its final line feed is cut off in the case below, to show that a last line without one is
  // still read.
  const std::string unterminated = line(1, user("unterminated"));
  struct Case {
    std::string body;
    std::string expected;
  };
  // The blank line in the first case is passed over, while text that is not JSON ends the search,
  // so the prompt after it is not reported. A prompt of two spaces is returned as it stands;
  // "[Image]" replaces blank text only where a part other than text is present.
  const std::vector<Case> cases = {
      {line(1, RuntimeNotice("n")) + "\n" + line(2, user("first")) + line(3, user("second")),
       "first"},
      {line(1, UserMessage(image_only)), "[Image]"},
      {line(1, user("  ")), "  "},
      {fifty_notices + line(51, user("late")), ""},
      {"not json\n" + line(2, user("x")), ""},
      {unterminated.substr(0, unterminated.size() - 1), "unterminated"},
      {"", ""},
  };
  run_in_loop([&]() -> Async<void> {
    const std::string path = dir.path + "/log";
    for (const Case& c : cases) {
      write_text(path, header + c.body);
      std::string prompt = co_await first_prompt(path);
      EXPECT_EQ(prompt, c.expected);
    }
    // This helper returns "" for a log that does not exist; its caller gets no error.
    std::string missing = co_await first_prompt(dir.path + "/none");
    EXPECT_EQ(missing, "");
  });
}

// ---- fork ----

TEST(SessionForkCut, ChoosesTheEndOfAFinishedTurn) {
  // Gives each event the same timestamp and numbers them from 1, so a position in the item list,
  // counted from 1, is also the sequence.
  auto make = [](const std::vector<SessionItem>& items) {
    Session session(SessionId("src"), "sys");
    for (const SessionItem& item : items)
      session = session.append(item, 7);
    return session;
  };
  const SessionItem u = user("q");
  const SessionItem a = AssistantMessage("a");
  const SessionItem t = TurnTerminal::finished("done");
  const SessionItem n = RuntimeNotice("n");
  struct Case {
    std::vector<SessionItem> items;
    std::optional<int32_t> through;
    // The sequence the fork must end at. In u, a, t, u, a the open second turn is cut off and 3
    // remains; in u, a, t, n the notice after the turn is kept, giving 4; in n, u, a the cut falls
    // before the unfinished turn, giving 1. An explicit through must itself be the end of a turn,
    // so 2 is refused.
    int32_t last;  // -1: fails
    std::string message;
  } cases[] = {
      {{u, a, t, u, a}, std::nullopt, 3, ""},
      {{u, a, t, n}, std::nullopt, 4, ""},
      {{n, u, a}, std::nullopt, 1, ""},
      {{}, std::nullopt, -1, "session src has no finished turn to fork from"},
      {{u, a}, std::nullopt, -1, "session src has no finished turn to fork from"},
      {{u, a, t, u, a, t, u, a, t}, 3, 3, ""},
      {{u, a, t, u, a, t}, 2, -1, "no turn of session src ends at sequence 2"},
      {{u, a, t, u, a, t}, 1, -1, "no turn of session src ends at sequence 1"},
      {{u, a, t, u, a, t}, 9, -1, "no turn of session src ends at sequence 9"},
  };
  for (const Case& c : cases) {
    const Session source = make(c.items);
    if (c.last < 0) {
      try {
        source.fork(SessionId("dst"), "new", c.through);
        // Reached only if fork returned without raising, which would otherwise pass unnoticed.
        ADD_FAILURE() << c.message;
      } catch (const SessionError& error) {
        EXPECT_EQ(error.what(), c.message);
      }
      continue;
    }
    const Session forked = source.fork(SessionId("dst"), "new", c.through);
    EXPECT_EQ(forked.last_sequence(), c.last);
    EXPECT_EQ(forked.id().value, "dst");
    EXPECT_EQ(forked.system_prompt(), "new");
    // A fatal check, because the next line reads the first event and needs the list not to be
    // empty.
    ASSERT_EQ(static_cast<int32_t>(forked.events().size()), c.last);
    EXPECT_EQ(forked.events()[0], source.events()[0]);
  }
}

TEST_F(StoreFixture, ForkWritesTitleAndLog) {
  run_in_loop([&]() -> Async<void> {
    Session source = co_await start(*store, "src", "q");
    const SessionItem answer = AssistantMessage("a");
    const SessionItem done = TurnTerminal::finished("done");
    source = co_await add_item(*store, source, answer);
    source = co_await add_item(*store, source, done);
    source = co_await add(*store, source, "open turn");
    write_text(root + "/sessions/src/session-title", "My title\n");
    Session forked = co_await fork(*store, "src", "dst");
    // The source has the prompt at 1, the answer at 2, the end of the turn at 3 and an open turn
    // at 4. The fork stops at 3.
    EXPECT_EQ(forked.last_sequence(), 3);
    // Events are carried over with their original time and not stamped anew at the fork.
    EXPECT_EQ(forked.events()[1].ts, source.events()[1].ts);
    EXPECT_EQ(read_text(log_of("dst")), log::session_file_text(forked));
    // The source's title ends in a line feed; the fork gets the trimmed text.
    EXPECT_EQ(read_text(root + "/sessions/dst/session-title"), "My title");
    // The fork is current for this store: appending needs no reload.
    forked = co_await add(*store, forked, "next");
    EXPECT_EQ(forked.last_sequence(), 4);
    std::string message = co_await outcome(fork(*store, "src", "dst"));
    EXPECT_EQ(message, "session dst already exists");
    // A claimed folder has no log yet but belongs to another run already, so a fork must treat the
    // id as in use.
    co_await claim(*store, "child");
    message = co_await outcome(fork(*store, "src", "child"));
    EXPECT_EQ(message, "session child already exists");
    message = co_await outcome(fork(*store, "src", "a/b"));
    EXPECT_EQ(message, "session id must not contain path separators: a/b");
  });
}

// ---- compaction record, prediction record, report ----

TEST_F(StoreFixture, CompactRecordsASummary) {
  run_in_loop([&]() -> Async<void> {
    Session session = co_await start(*store, "s1", "q");
    for (int i = 0; i < 4; ++i)
      session = co_await add(*store, session, "q");
    // Five prompts are on record. Compacting adds a summary of 1..5 as event 6 and leaves the
    // log's earlier events in place.
    Session compacted = co_await compact(*store, session, 1, 5);
    EXPECT_EQ(compacted.last_sequence(), 6);
    const SessionSummary* summary = compacted.events().back().item.if_summary();
    EXPECT_TRUE(summary && summary->from_sequence == 1 && summary->to_sequence == 5);
    // The summary stands in for the five prompts, so two chat messages remain.
    EXPECT_EQ(compacted.chat_messages().size(), 2u);
    // The range ends at 9 while the session ends at 6. The value is current, so the range alone is
    // the reason for the refusal.
    std::string range = co_await outcome(compact(*store, compacted, 1, 9));
    EXPECT_EQ(range, "summary range 1..9 exceeds last sequence 6");
    // This value still ends at 5, before the summary, so it is refused as an append would be.
    std::string stale = co_await outcome(compact(*store, session, 1, 5));
    EXPECT_EQ(stale, "stale session snapshot for s1");
  });
}

TEST_F(StoreFixture, SavePredictionOnlyForAFinishedCurrentSession) {
  auto record = [](int32_t sequence) {
    return halyard_protocol::PredictionRecord{
        sequence, halyard_protocol::PredictionOutcome{
                      halyard_protocol::PredictionOutcome::Completed{"run the tests", 3, 4}}};
  };
  const std::string path = root + "/sessions/s1/prediction.json";
  run_in_loop([&]() -> Async<void> {
    Session session = co_await start(*store, "s1", "q");
    const SessionItem done = TurnTerminal::finished("done");
    session = co_await add_item(*store, session, done);
    // The record has to name the session's last sequence, which is 2 after the prompt and the end
    // of its turn. Naming 1 is a caller's mistake and raises.
    const halyard_protocol::PredictionRecord wrong = record(1);
    std::string message = co_await outcome(save_prediction(*store, session, wrong));
    EXPECT_EQ(message, "expected a completed prediction for the source session");
    halyard_protocol::PredictionRecord skipped = record(2);
    // The sequence is right this time, so it is the outcome, skipped instead of completed, that is
    // refused.
    skipped.outcome.value = halyard_protocol::PredictionOutcome::Skipped{};
    message = co_await outcome(save_prediction(*store, session, skipped));
    EXPECT_EQ(message, "expected a completed prediction for the source session");
    EXPECT_FALSE(path_exists(path));

    const halyard_protocol::PredictionRecord good = record(2);
    co_await save_prediction(*store, session, good);
    EXPECT_EQ(read_text(path), x::json::to_string(good.to_json()));
    ::unlink(path.c_str());
    // The session moved on: dropped without failing.
    Session moved = co_await add(*store, session, "next");
    // Value and record agree with each other, but the log has moved on to 3. This can happen while
    // a prediction is being made, so it is dropped quietly and not raised as the mistakes above
    // are.
    co_await save_prediction(*store, session, good);
    EXPECT_FALSE(path_exists(path));
    // An aborted last turn: dropped.
    const SessionItem aborted = TurnTerminal::aborted("stop");
    moved = co_await add_item(*store, moved, aborted);
    // The sequence matches the last event, 4, so the missing file below is due to the turn having
    // been aborted.
    const halyard_protocol::PredictionRecord later = record(4);
    co_await save_prediction(*store, moved, later);
    EXPECT_FALSE(path_exists(path));
  });
}

TEST_F(StoreFixture, SaveReport) {
  run_in_loop([&]() -> Async<void> {
    // Saving a report does not make the session's folder; it fails as a write into a missing
    // folder does.
    std::string failed = co_await outcome(save_report(*store, "s1", R"({"a":1})"));
    EXPECT_NE(failed.find("No such file or directory"), std::string::npos) << failed;
    co_await ensure_session(*store, "s1");
    co_await save_report(*store, "s1", R"({"a": [1, 2]})");
    // The spaces of the input are gone because the file holds the serialised value.
    EXPECT_EQ(read_text(root + "/sessions/s1/report.json"), R"({"a":[1,2]})");
  });
}

}  // namespace
}  // namespace agent_session::store

namespace agent_session::store {
namespace {

// The program's own root is refused, before anything is written, where a repository or another
// user could have led it elsewhere; a root of the workspace's owner is the user's own.
TEST(SessionRootRefusal, AMovedOwnRootIsRefusedInOneLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing folders to other users needs root";
  struct Case {
    const char* name;
    std::function<void(const std::string& ws)> make;
    // What the refusal says, or "" where the root is taken.
    std::string said;
  };
  const uid_t other = 47124;
  const std::vector<Case> cases = {
      {"a folder of another user",
       [&](const std::string& ws) {
         // The workspace still belongs to the user running the test, so the folder's owner differs
         // from the workspace's, and this is what gets it refused.
         std::filesystem::create_directory(ws + "/.halyard");
         ASSERT_EQ(::chown((ws + "/.halyard").c_str(), other, other), 0);
       },
       "it belongs to another user (uid 47124)"},
      {"a folder of the workspace's owner",
       [&](const std::string& ws) {
         std::filesystem::create_directory(ws + "/.halyard");
         ASSERT_EQ(::chown((ws + "/.halyard").c_str(), other, other), 0);
         // The same foreign owner as in the case before, but now the workspace is theirs too.
         // Ownership is compared with the workspace, not just with the current user.
         ASSERT_EQ(::chown(ws.c_str(), other, other), 0);
       },
       ""},
      {"a folder every user can write",
       [](const std::string& ws) {
         std::filesystem::create_directory(ws + "/.halyard");
         ASSERT_EQ(::chmod((ws + "/.halyard").c_str(), 0777), 0);
       },
       "every user can write it"},
      {"a folder open to all but sticky, as a file system mounted there is",
       [](const std::string& ws) {
         std::filesystem::create_directory(ws + "/.halyard");
         // Differs from the case above by the sticky bit alone. With it, users cannot rename or
         // remove one another's entries, so a folder open to all is accepted.
         ASSERT_EQ(::chmod((ws + "/.halyard").c_str(), 01777), 0);
       },
       ""},
      {"a sessions folder another user made first in a sticky folder open to all",
       [&](const std::string& ws) {
         // In a sticky folder anyone may still create sessions first, so accepting the root is not
         // enough and the owner of sessions is checked as well.
         std::filesystem::create_directories(ws + "/.halyard/sessions");
         ASSERT_EQ(::chmod((ws + "/.halyard").c_str(), 01777), 0);
         ASSERT_EQ(::chown((ws + "/.halyard/sessions").c_str(), other, other), 0);
       },
       "/.halyard/sessions belongs to another user (uid 47124)"},
      {"a session folder that is a link",
       [](const std::string& ws) {
         std::filesystem::create_directories(ws + "/.halyard/sessions");
         std::filesystem::create_directory(ws + "/elsewhere");
         // The target is relative to the folder holding the link: two steps up from
         // .halyard/sessions is the workspace, so it points to the elsewhere folder made above.
         std::filesystem::create_directory_symlink("../../elsewhere", ws + "/.halyard/sessions/s1");
       },
       "/.halyard/sessions/s1 is a link (to ../../elsewhere)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string ws = dir.path + "/ws";
    std::filesystem::create_directory(ws);
    c.make(ws);
    SessionStore store(ws + "/.halyard");
    std::string failure;
    run_in_loop([&]() -> Async<void> {
      try {
        std::string root = store.root;
        // Prepares the root and then appends, and a refusal from either call is caught. An error
        // of another type is not caught here and fails the test.
        co_await prepare_session_root(std::move(root));
        co_await start(store, "s1", "hi");
      } catch (const SessionStoreError& error) {
        failure = error.what();
      }
    });
    // An empty text means the root must be accepted, so both calls have to finish without a
    // refusal.
    if (c.said.empty()) {
      EXPECT_EQ(failure, "");
      continue;
    }
    EXPECT_NE(failure.find("cannot keep sessions in " + ws + "/.halyard: "), std::string::npos)
        << failure;
    EXPECT_NE(failure.find(c.said), std::string::npos) << failure;
    // The refusal is shown to a user as one line, so it must hold no line feed.
    EXPECT_EQ(failure.find('\n'), std::string::npos) << failure;
    // The refusal has to come before the write: no log may have gone through the link into the
    // other folder.
    EXPECT_FALSE(std::filesystem::exists(ws + "/elsewhere/halyard_session-s1.jsonl"));
  }
}

}  // namespace
}  // namespace agent_session::store
