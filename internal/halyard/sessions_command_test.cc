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
#include "testing/session_store.h"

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

struct ReadOnlyWorld {
  const ReadOnlyCase& c;
  testing_support::TempDir dir;
  std::string ws = dir / "ws";
  std::string session_dir = ws + "/.halyard/sessions/s1";
  std::string lock = session_dir + "/session.lock";
  std::string log = session_dir + "/halyard_session-s1.jsonl";

  explicit ReadOnlyWorld(const ReadOnlyCase& c) : c(c) {
    testing_support::commit_starter_repository(ws);
    std::filesystem::create_directories(dir / "tmp");
    ::chmod(dir.path.c_str(), 0755);
    ::chmod((dir / "tmp").c_str(), 01777);
    // The store's owner: the row's user, or for another user's store the other one of root and
    // the plain user.
    const bool others =
        c.state == ReadOnly::other_users || c.state == ReadOnly::other_users_private_lock;
    const bool store_of_plain_user = c.as_plain_user != others;
    if (store_of_plain_user && !testing_support::hand_to_plain_user(ws))
      ADD_FAILURE() << "cannot hand the workspace to the plain user";
    fake_chat::Server opening(run_test_support::script({run_test_support::text_reply("opened")}),
                              dir / "chat-0");
    const ProgramRun opened = halyard_as(
        store_of_plain_user, false,
        run_test_support::concat({"run", "--dir", ws, "--session", "s1", "the opening turn"},
                                 run_test_support::model_args(opening)));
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
      words = {"-m", "--propagation", "private", "/bin/sh", "-c", read_only_mount_script, "sh", ws};
    if (plain_user) words = run_test_support::concat(words, testing_support::plain_user_words());
    words.push_back(HALYARD_EXE);
    words = run_test_support::concat(words, args);
    testing_support::ProgramOptions options =
        run_test_support::with_fake_toolchain(run_test_support::base_options());
    options.set_env["TMPDIR"] = dir / "tmp";
    const std::string program = read_only_view ? "/usr/bin/unshare" : words.front();
    if (!read_only_view) words.erase(words.begin());
    return testing_support::run_program(program, words, options);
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

}  // namespace

}  // namespace sessions_command_test
