// `halyard sessions ...` as a process over stores made by the session store, and over stores
// halyard made that their user can read but not write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent_session/store.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/loop.h"
#include "testing/plain_user.h"
#include "testing/process_run.h"
#include "testing/run_program.h"
#include "testing/session_listing.h"
#include "testing/session_store.h"
#include "x/json.h"

namespace sessions_command_test {

namespace {

using testing_support::make_session;

using agent_session::Session;
using agent_session::SessionId;
using agent_session::SessionItem;
using testing_support::ProgramRun;

using testing_support::session_items::user;

ProgramRun halyard(std::vector<std::string> args) {
  return testing_support::run_program(HALYARD_EXE, args);
}

TEST(SessionsCommand, ListShowCompactForkOverAStore) {
  testing_support::TempDir dir;
  std::string work = dir / "work";
  make_session(work + "/.halyard", "s1",
               {user("rename the module"), agent_session::AssistantMessage("ok"),
                agent_session::TurnTerminal::finished("done")});

  ProgramRun list = halyard({"sessions", "list", "--dir", work});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with("s1\t")) << list.out;
  EXPECT_TRUE(list.out.ends_with("\trename the module\n")) << list.out;

  ProgramRun json = halyard({"sessions", "list", "--dir", work, "--format", "json"});
  EXPECT_TRUE(json.out.starts_with(R"([{"id":"s1","title":"rename the module","updated_at_ms":)"))
      << json.out;

  ProgramRun show = halyard({"sessions", "show", "s1", "--dir", work});
  EXPECT_TRUE(show.out.starts_with(R"({"version":1,"id":"s1","system_prompt":"sys","events":)"));

  testing_support::write_text(work + "/summary.txt", "what happened");
  ProgramRun compact = halyard({"sessions", "compact", "s1", "--dir", work, "--file", "summary.txt",
                                "--from", "1", "--to", "3"});
  EXPECT_EQ(compact.out, "compacted session s1 events 1..3; last_sequence=4\n") << compact.err;

  ProgramRun fork = halyard({"sessions", "fork", "s1", "--dir", work});
  ASSERT_EQ(fork.status, 0) << fork.err;
  EXPECT_TRUE(fork.out.starts_with("cli-20")) << fork.out;
  std::string id = fork.out.substr(0, fork.out.size() - 1);
  ProgramRun forked = halyard({"sessions", "show", id, "--dir", work});
  EXPECT_NE(forked.out.find(R"("system_prompt":")"), std::string::npos);
  EXPECT_EQ(forked.out.find(R"("system_prompt":"sys")"), std::string::npos);
}

TEST(SessionsCommand, EmptyStoresAndErrors) {
  testing_support::TempDir dir;
  std::string fresh = dir / "fresh";
  ProgramRun list = halyard({"sessions", "list", "--dir", fresh});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "");
  EXPECT_TRUE(testing_support::path_exists(fresh));
  EXPECT_EQ(halyard({"sessions", "list", "--dir", fresh, "--format", "json"}).out, "[]\n");
  ProgramRun missing = halyard({"sessions", "show", "--dir", fresh});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: a session id is required (e.g. `halyard sessions show <id>`)\n");
  ProgramRun root = halyard({"--session-root", " ", "sessions", "list", "--dir", fresh});
  EXPECT_EQ(root.err, "error: --session-root must not be empty\n");
}

// Runs `words`, a launcher's (setpriv, unshare) and then halyard's, with the fake toolchain on the
// PATH and `tmp` as the temporary folder.
ProgramRun run_words(std::vector<std::string> words, const std::string& tmp) {
  testing_support::ProgramOptions options =
      run_test_support::with_fake_toolchain(run_test_support::base_options());
  options.set_env["TMPDIR"] = tmp;
  const std::string program = words.front();
  words.erase(words.begin());
  return testing_support::run_program(program, words, options);
}

// One turn of session `id` in `ws`, run by `launcher` then halyard against a fake of its own in
// `chat_dir`.
ProgramRun run_one_turn(const std::vector<std::string>& launcher, const std::string& ws,
                        const std::string& id, const std::string& prompt,
                        const std::string& chat_dir, const std::string& tmp) {
  fake_chat::Server model(run_test_support::script({run_test_support::text_reply("done")}),
                          chat_dir);
  std::vector<std::string> words = launcher;
  words.push_back(HALYARD_EXE);
  return run_words(
      run_test_support::concat(
          run_test_support::concat(words, {"run", "--dir", ws, "--session", id, prompt}),
          run_test_support::model_args(model)),
      tmp);
}

// A temporary folder every user may reach, its "tmp" open to all, and in it a workspace holding
// a git repository, handed to the plain user when `plain_user` is set.
struct SharedWorkspace {
  testing_support::TempDir dir;
  std::string ws = dir / "ws";
  std::string tmp = dir / "tmp";

  explicit SharedWorkspace(bool plain_user) {
    testing_support::commit_starter_repository(ws);
    std::filesystem::create_directories(tmp);
    ::chmod(dir.path.c_str(), 0755);
    ::chmod(tmp.c_str(), 01777);
    if (plain_user && !testing_support::hand_to_plain_user(ws))
      ADD_FAILURE() << "cannot hand the workspace to the plain user";
  }
};

// A store its user can read but not write, as the user or the world left it.
enum class ReadOnly {
  // chmod 444 of the session's lock file alone, as a restore or sync tool can leave it.
  lock_file,
  // chmod -R a-w of the session's folder, or of the whole session root: an archive.
  session_folder,
  session_root,
  // A store of another local user's, which this one may read; or all of it but the lock file,
  // which its owner alone may read (chmod 600).
  other_users,
  other_users_private_lock,
  // The workspace on a read-only mount.
  read_only_mount,
};

struct ReadOnlyCase {
  const char* name;
  ReadOnly state;
  bool as_plain_user;
};

// In a private mount namespace, "$1" bound read-only over itself; then the rest of the words run.
constexpr const char* read_only_mount_script =
    "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" || exit 97\n"
    "shift\n"
    "exec \"$@\"\n";

// The store's owner: the row's user, or for another user's store the other one of root and the
// plain user.
bool store_of_plain_user(const ReadOnlyCase& c) {
  const bool others =
      c.state == ReadOnly::other_users || c.state == ReadOnly::other_users_private_lock;
  return c.as_plain_user != others;
}

struct ReadOnlyWorld {
  const ReadOnlyCase& c;
  SharedWorkspace shared{store_of_plain_user(c)};
  testing_support::TempDir& dir = shared.dir;
  std::string ws = shared.ws;
  std::string session_dir = ws + "/.halyard/sessions/s1";
  std::string lock = session_dir + "/session.lock";
  std::string log = session_dir + "/halyard_session-s1.jsonl";

  explicit ReadOnlyWorld(const ReadOnlyCase& c) : c(c) {
    const ProgramRun opened = run_one_turn(
        store_of_plain_user(c) ? testing_support::plain_user_words() : std::vector<std::string>{},
        ws, "s1", "the opening turn", dir / "chat-0", shared.tmp);
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_TRUE(testing_support::path_exists(lock)) << opened.err;
    const std::string chmod =
        c.state == ReadOnly::lock_file                  ? "chmod 444 '" + lock + "'"
        : c.state == ReadOnly::session_folder           ? "chmod -R a-w '" + session_dir + "'"
        : c.state == ReadOnly::session_root             ? "chmod -R a-w '" + ws + "/.halyard'"
        : c.state == ReadOnly::other_users_private_lock ? "chmod 600 '" + lock + "'"
                                                        : "true";
    EXPECT_EQ(std::system(chmod.c_str()), 0) << chmod;
  }

  // halyard with `args` as root or as the plain user, in the row's view of the workspace.
  ProgramRun halyard_as(bool plain_user, bool read_only_view,
                        const std::vector<std::string>& args) const {
    std::vector<std::string> words;
    if (read_only_view)
      words = {"/usr/bin/unshare",
               "-m",
               "--propagation",
               "private",
               "/bin/sh",
               "-c",
               read_only_mount_script,
               "sh",
               ws};
    if (plain_user) words = run_test_support::concat(words, testing_support::plain_user_words());
    words.push_back(HALYARD_EXE);
    return run_words(run_test_support::concat(words, args), shared.tmp);
  }

  ProgramRun halyard_here(const std::vector<std::string>& args) const {
    return halyard_as(c.as_plain_user, c.state == ReadOnly::read_only_mount, args);
  }

  // Whether the row's user can write the store: root can, but not through a read-only mount.
  bool writable() const {
    if (c.state == ReadOnly::read_only_mount) return false;
    const bool root = !c.as_plain_user && ::geteuid() == 0;
    return root || c.state == ReadOnly::lock_file;
  }

  // The true cause a run that cannot write the store names.
  std::string cause() const {
    switch (c.state) {
      case ReadOnly::session_folder:
        return "its modes (0444) do not let its owner write it";
      case ReadOnly::session_root:
        return "its modes (0555) do not let its owner write it";
      case ReadOnly::other_users:
      case ReadOnly::other_users_private_lock:
        return "it belongs to another user (uid 0)";
      default:
        return "Read-only file system";
    }
  }
};

// Every read of a session (`sessions list`, `sessions show`, the read before a resume) works on a
// store its user can read but cannot write, as root and as a plain user; a resume goes on where
// it can write what it must (the lock file alone read-only stays so), and otherwise fails in one
// line with the true cause. The modes stay as the user left them.
TEST(SessionsCommand, AStoreItsUserCannotWriteIsShownListedAndResumed) {
  std::vector<ReadOnlyCase> cases;
  for (const bool plain : {false, true}) {
    if (plain && testing_support::plain_user_unavailable()) continue;
    cases.push_back({"the lock file read-only", ReadOnly::lock_file, plain});
    cases.push_back({"the session folder read-only", ReadOnly::session_folder, plain});
    cases.push_back({"the session root read-only", ReadOnly::session_root, plain});
    cases.push_back({"another user's store", ReadOnly::other_users, plain});
    cases.push_back(
        {"another user's store, its lock file private", ReadOnly::other_users_private_lock, plain});
    cases.push_back({"a read-only mount", ReadOnly::read_only_mount, plain});
  }
  if (const std::optional<std::string> why = testing_support::plain_user_unavailable())
    std::fprintf(stderr, "left out the rows as a plain user: %s\n", why->c_str());
  for (const ReadOnlyCase& c : cases) {
    // A mount, and a store of another user's, need root to be made.
    if (c.state >= ReadOnly::other_users && ::geteuid() != 0) {
      std::fprintf(stderr, "left out \"%s\": the test does not run as root\n", c.name);
      continue;
    }
    SCOPED_TRACE(std::string(c.name) + (c.as_plain_user ? ", as a plain user" : ", as root"));
    ReadOnlyWorld world(c);
    const int lock_mode = testing_support::mode_of(world.lock);
    const int folder_mode = testing_support::mode_of(world.session_dir);

    const ProgramRun list = world.halyard_here({"sessions", "list", "--dir", world.ws});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(list.out.starts_with("s1\t")) << list.out << list.err;
    const ProgramRun show = world.halyard_here({"sessions", "show", "s1", "--dir", world.ws});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_NE(show.out.find("the opening turn"), std::string::npos) << show.err;

    fake_chat::Server model(
        run_test_support::script({run_test_support::text_reply("reply of the resumed turn")}),
        world.dir / "chat-1");
    const ProgramRun resumed = world.halyard_here(
        run_test_support::concat({"run", "--dir", world.ws, "--session", "s1", "the resumed turn"},
                                 run_test_support::model_args(model)));
    const std::string now = testing_support::read_whole(world.log);
    if (world.writable()) {
      EXPECT_EQ(resumed.status, 0) << resumed.err;
      EXPECT_NE(resumed.out.find("reply of the resumed turn"), std::string::npos)
          << resumed.out << resumed.err;
      EXPECT_NE(now.find("the resumed turn"), std::string::npos) << resumed.err;
    } else {
      EXPECT_EQ(resumed.status, 1) << resumed.out;
      EXPECT_EQ(now.find("the resumed turn"), std::string::npos) << resumed.err;
      const size_t error = resumed.err.find("error: ");
      ASSERT_NE(error, std::string::npos) << resumed.err;
      EXPECT_EQ(resumed.err.find('\n', error), resumed.err.size() - 1) << resumed.err;
      EXPECT_NE(resumed.err.find(world.cause(), error), std::string::npos) << resumed.err;
    }
    for (const ProgramRun* run : {&list, &show, &resumed}) {
      for (const char* raw : {"OSError", "@fs.", "it is not this user's"})
        EXPECT_EQ(run->err.find(raw), std::string::npos) << run->err;
    }
    EXPECT_EQ(testing_support::mode_of(world.lock), lock_mode);
    EXPECT_EQ(testing_support::mode_of(world.session_dir), folder_mode);
  }
}

// What the user closed with chmod 000 in a store of three sessions: one session's folder, its log
// or its title file, or the sessions folder of the whole store.
enum class Closed { session_folder, log, title, sessions_folder };

// Who lists: root, root without capabilities (bound by modes as any user), or the plain user.
enum class Lister { root, root_without_capabilities, plain_user };

struct ClosedCase {
  const char* name;
  Closed closed;
  Lister lister;
};

struct ClosedWorld {
  const ClosedCase& c;
  SharedWorkspace shared{c.lister == Lister::plain_user};
  std::string ws = shared.ws;
  std::string sessions = ws + "/.halyard/sessions";
  std::string b = sessions + "/b";
  std::string b_log = b + "/halyard_session-b.jsonl";
  std::string b_title = b + "/session-title";

  explicit ClosedWorld(const ClosedCase& c) : c(c) {
    const bool plain = c.lister == Lister::plain_user;
    const std::vector<std::string> owner =
        plain ? testing_support::plain_user_words() : std::vector<std::string>{};
    for (const char* id : {"a", "b", "a3"}) {
      const ProgramRun made = run_one_turn(owner, ws, id, std::string("the prompt of ") + id,
                                           shared.dir / ("chat-" + std::string(id)), shared.tmp);
      EXPECT_EQ(made.status, 0) << made.err;
    }
    testing_support::write_text(b_title, "the title of b\n");
    if (plain && !testing_support::hand_to_plain_user(b_title))
      ADD_FAILURE() << "cannot hand the title to the plain user";
    EXPECT_EQ(::chmod(closed().c_str(), 0), 0) << closed();
  }

  const std::string& closed() const {
    switch (c.closed) {
      case Closed::session_folder:
        return b;
      case Closed::log:
        return b_log;
      case Closed::title:
        return b_title;
      default:
        return sessions;
    }
  }

  ProgramRun halyard_here(const std::vector<std::string>& args) const {
    std::vector<std::string> words;
    if (c.lister == Lister::plain_user) words = testing_support::plain_user_words();
    if (c.lister == Lister::root_without_capabilities)
      words = {"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-all"};
    words.push_back(HALYARD_EXE);
    return run_words(run_test_support::concat(words, args), shared.tmp);
  }

  // Whether the lister is bound by the modes the user set.
  bool bound() const { return c.lister != Lister::root; }

  // The file of b the listing is refused first, and what refuses it (as far as the lister's
  // modes tell, the plain user's).
  std::string refused() const { return c.closed == Closed::title ? b_title : b_log; }
  std::string cause() const {
    return c.closed == Closed::session_folder
               ? ": the modes of its folder " + b + " (0000) do not let its owner into it"
               : ": its modes (0000) do not let its owner read it";
  }
};

using testing_support::session_json_row;
using testing_support::session_text_row;

// Lists the store of one row as its lister, as text and as JSON, and shows another session.
void check_closed_row(const ClosedCase& c) {
  ClosedWorld world(c);
  const ProgramRun text = world.halyard_here({"sessions", "list", "--dir", world.ws});
  const ProgramRun json =
      world.halyard_here({"sessions", "list", "--dir", world.ws, "--format", "json"});
  const ProgramRun show = world.halyard_here({"sessions", "show", "a", "--dir", world.ws});
  EXPECT_EQ(testing_support::mode_of(world.closed()), 0);

  if (c.closed == Closed::sessions_folder) {
    if (!world.bound()) {
      EXPECT_EQ(text.status, 0) << text.err;
      EXPECT_EQ(session_text_row(text.out, "b").size(), 3u) << text.out;
      return;
    }
    for (const ProgramRun* run : {&text, &json}) {
      EXPECT_EQ(run->status, 1) << run->out;
      EXPECT_EQ(run->out, "");
      EXPECT_TRUE(
          run->err.starts_with("error: cannot list " + world.sessions + " (Permission denied)"))
          << run->err;
      EXPECT_EQ(run->err.find('\n'), run->err.size() - 1) << run->err;
    }
    return;
  }

  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("the prompt of a"), std::string::npos) << show.err;
  for (const ProgramRun* run : {&text, &json}) {
    EXPECT_EQ(run->status, 0) << run->err;
    if (!world.bound()) {
      EXPECT_EQ(run->err, "");
      continue;
    }
    // One line naming the file refused; the plain user's names its cause too.
    const std::string named = "warning: cannot read " + world.refused() + " (Permission denied)";
    EXPECT_TRUE(run->err.starts_with(named)) << run->err;
    EXPECT_EQ(run->err.find('\n'), run->err.size() - 1) << run->err;
    if (c.lister == Lister::plain_user) {
      EXPECT_EQ(run->err, named + world.cause() + "\n");
    }
    for (const char* raw : {"OSError", "@fs.", "error: "})
      EXPECT_EQ(run->err.find(raw), std::string::npos) << run->err;
  }

  // The text rows: the readable sessions whole; b with what could be read of it.
  for (const char* id : {"a", "a3"}) {
    const std::vector<std::string> row = session_text_row(text.out, id);
    ASSERT_EQ(row.size(), 3u) << text.out;
    EXPECT_EQ(row[1].size(), std::string("2024-01-01 00:00").size()) << text.out;
    EXPECT_EQ(row[2], std::string("the prompt of ") + id);
  }
  const std::vector<std::string> b = session_text_row(text.out, "b");
  ASSERT_EQ(b.size(), 3u) << text.out;
  const bool no_folder = world.bound() && c.closed == Closed::session_folder;
  const bool no_title = world.bound() && c.closed != Closed::log;
  EXPECT_EQ(b[1] == "-", no_folder) << text.out;
  EXPECT_EQ(b[2], no_folder ? "-" : no_title ? "the prompt of b" : "the title of b") << text.out;

  // The JSON rows: the same, with null for the time of a session whose folder is closed.
  const x::json::Json rows = x::json::parse(json.out);
  ASSERT_TRUE(rows.is_array()) << json.out;
  EXPECT_EQ(rows.size(), 3u) << json.out;
  for (const char* id : {"a", "a3", "b"}) {
    const x::json::Json row = session_json_row(rows, id);
    ASSERT_TRUE(row.is_object()) << json.out;
    const std::string title = std::string(id) != "b" ? std::string("the prompt of ") + id
                              : no_folder            ? ""
                              : no_title             ? "the prompt of b"
                                                     : "the title of b";
    EXPECT_EQ(row.at("title").as_string(), title) << json.out;
    EXPECT_EQ(row.at("updated_at_ms").is_null(), no_folder && std::string(id) == "b") << json.out;
  }
}

// One session of three closed with chmod 000 (its folder, its log, its title file): `sessions
// list`, as text and as JSON, still lists all three and exits 0, and names on standard error, in
// one line, the session it cannot read and why; its row holds what could be read. `sessions show`
// of another session works. A store whose sessions folder is closed fails the listing in one
// line. Root with its capabilities is not bound by the modes and lists everything as before.
TEST(SessionsCommand, ASessionItsUserClosedIsNamedAndTheRestListed) {
  // Every row but the plain user's is root's, with or without its capabilities.
  if (::geteuid() != 0) GTEST_SKIP() << "the test does not run as root";
  std::vector<ClosedCase> cases;
  std::vector<Lister> listers = {Lister::root, Lister::root_without_capabilities};
  if (!testing_support::plain_user_unavailable()) listers.push_back(Lister::plain_user);
  for (const Lister lister : listers) {
    cases.push_back({"b's folder closed", Closed::session_folder, lister});
    cases.push_back({"b's log closed", Closed::log, lister});
    cases.push_back({"b's title closed", Closed::title, lister});
    cases.push_back({"the sessions folder closed", Closed::sessions_folder, lister});
  }
  if (const std::optional<std::string> why = testing_support::plain_user_unavailable())
    std::fprintf(stderr, "left out the rows as a plain user: %s\n", why->c_str());
  for (const ClosedCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.lister == Lister::root ? ", as root"
                                        : c.lister == Lister::plain_user
                                            ? ", as a plain user"
                                            : ", as root without capabilities"));
    check_closed_row(c);
  }
}

}  // namespace

}  // namespace sessions_command_test
