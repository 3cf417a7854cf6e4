// halyard's per-user state folder, which holds the locks of its state, may turn out unusable
// under a run: a home bound read-only after the first run made the folder (a container's
// read-only volume, a service's read-only home), the folder removed while a run waits for its
// model, or, for a user without a usable home, /tmp/halyard-<uid> made first by another user. A
// durable `halyard run` must then go on with its locks on the store's own files and say so once,
// never fail with a raw error naming another file; and a run that starts a subagent where the
// folder was refused says so once too. Each row runs in a private mount namespace whose password
// database gives the user a home of the test's own, as root and as a plain user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/git.h"
#include "testing/plain_user.h"
#include "testing/run_program.h"
#include "testing/subagent_replies.h"

namespace state_folder_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::TempDir;

constexpr const char* unprotected_line = "halyard's locks cannot be kept out of reach";
constexpr uid_t other_user_id = testing_support::plain_user_id + 1;

// In a private mount namespace: the password database of "$d/passwd" bound over /etc/passwd,
// then, by the mode, the home "$d/home" bound read-only, or the folder "$d/planted" bound over
// the fallback state folder $3; then the rest of the words run.
constexpr const char* namespace_script =
    "d=\"$1\"; mode=\"$2\"; fallback=\"$3\"; shift 3\n"
    "mount --bind \"$d/passwd\" /etc/passwd || exit 97\n"
    "case \"$mode\" in\n"
    "  ro) mount --bind \"$d/home\" \"$d/home\" && mount -o remount,bind,ro \"$d/home\" || "
    "exit 98 ;;\n"
    "  planted) mount --bind \"$d/planted\" \"$fallback\" || exit 99 ;;\n"
    "esac\n"
    "exec \"$@\"\n";

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// A test's own world: a workspace and a home, both the user's, and a password database that
// gives the user that home (or `home_entry` where given).
struct World {
  bool as_plain_user;
  TempDir dir;
  std::string ws = dir / "ws";
  std::string home = dir / "home";
  std::string state = home + "/.local/state/halyard";
  uid_t uid = as_plain_user ? testing_support::plain_user_id : 0;

  World(bool as_plain_user, const std::string& home_entry = "") : as_plain_user(as_plain_user) {
    testing_support::commit_starter_repository(ws);
    for (const char* folder : {"home", "tmp", "xdg"})
      fs::create_directories(dir / folder);
    write_passwd(home_entry.empty() ? home : home_entry);
    if (as_plain_user && !testing_support::hand_to_plain_user(dir.path))
      ADD_FAILURE() << "cannot hand the world to the plain user";
  }

  void write_passwd(const std::string& entry_home) const {
    std::ifstream in("/etc/passwd");
    std::ostringstream kept;
    const std::string own = ":x:" + std::to_string(uid) + ":";
    for (std::string line; std::getline(in, line);) {
      if (line.find(own) == std::string::npos) kept << line << "\n";
    }
    const std::string id = std::to_string(uid);
    kept << (uid == 0 ? "root" : "plain") << ":x:" << id << ":" << id << "::" << entry_home
         << ":/bin/sh\n";
    testing_support::write_text(dir / "passwd", kept.str());
  }

  std::string fallback() const { return "/tmp/halyard-" + std::to_string(uid); }

  // The program and arguments that run halyard with `args` in the namespace, in `mode`.
  std::pair<std::string, std::vector<std::string>> command(const std::vector<std::string>& args,
                                                           const std::string& mode) const {
    std::vector<std::string> words = {"-m", "--propagation",  "private", "/bin/sh",
                                      "-c", namespace_script, "sh",      dir.path,
                                      mode, fallback()};
    if (as_plain_user) words = concat(words, testing_support::plain_user_words());
    words.push_back(HALYARD_EXE);
    return {"/usr/bin/unshare", concat(words, args)};
  }

  ProgramOptions options() const {
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["HOME"] = home;
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["XDG_STATE_HOME"] = dir / "xdg";
    return options;
  }

  std::vector<std::string> run_args(const std::string& session, const fake_chat::Server& server,
                                    const std::string& task) const {
    return concat({"run", "--dir", ws, "--session", session, task}, model_args(server));
  }
};

enum class Spoil {
  // The home is bound read-only after a first run made the state folder.
  read_only_home,
  // The state folder is removed while the run waits for its model.
  removed_while_waiting,
};

struct Case {
  const char* name;
  Spoil spoil;
  bool as_plain_user;
};

}  // namespace

TEST(StateFolderCommand, ALockFolderThatCannotHoldALockNeverFailsARun) {
  if (std::optional<std::string> why = testing_support::plain_user_unavailable())
    GTEST_SKIP() << why.value();
  const std::vector<Case> cases = {
      {"read-only home after a first run, as root", Spoil::read_only_home, false},
      {"read-only home after a first run, as a plain user", Spoil::read_only_home, true},
      {"state folder removed while the run waits, as root", Spoil::removed_while_waiting, false},
      {"state folder removed while the run waits, as a plain user", Spoil::removed_while_waiting,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world(c.as_plain_user);
    if (c.spoil == Spoil::read_only_home) {
      fake_chat::Server first_server(script({text_reply("first done")}), world.dir / "chat-1");
      auto [program, args] = world.command(world.run_args("first", first_server, "one"), "rw");
      const ProgramRun first = testing_support::run_program(program, args, world.options());
      ASSERT_EQ(first.status, 0) << first.err;
      ASSERT_TRUE(fs::is_directory(world.state + "/locks")) << first.err;
    }
    fake_chat::Server server(script({fake_chat::held(text_reply("finished"), "hold")}),
                             world.dir / "chat");
    auto [program, args] = world.command(world.run_args("second", server, "two"),
                                         c.spoil == Spoil::read_only_home ? "ro" : "rw");
    testing_support::StartedProgram run(program, args, world.options());
    ASSERT_TRUE(testing_support::within(testing_support::run_limit, [&] {
      return server.arrived("hold") || run.ended();
    })) << "the run never asked its model";
    if (c.spoil == Spoil::removed_while_waiting) {
      ASSERT_TRUE(fs::is_directory(world.state + "/locks"));
      fs::remove_all(world.state);
    }
    server.release("hold");
    const std::optional<ProgramRun> ended = run.wait_within(testing_support::run_limit);
    ASSERT_TRUE(ended) << "the run still goes on";
    EXPECT_EQ(ended->status, 0) << ended->err;
    EXPECT_NE(ended->out.find("finished"), std::string::npos) << ended->out;
    EXPECT_EQ(ended->err.find("OSError"), std::string::npos) << ended->err;
    // Said once, naming the folder that could not hold the lock.
    EXPECT_EQ(count_of(ended->err, unprotected_line), 1u) << ended->err;
    EXPECT_NE(ended->err.find(world.state + "/locks cannot hold a lock"), std::string::npos)
        << ended->err;
    // The session was kept whole.
    const std::string log = testing_support::read_whole(
        world.ws + "/.halyard/sessions/second/halyard_session-second.jsonl");
    EXPECT_NE(log.find("finished"), std::string::npos) << log;
  }
}

// For a user without a usable home, another local user made the fallback state folder first,
// open to all: halyard refuses it, and a run that starts a subagent says so once.
TEST(StateFolderCommand, ARefusedStateFolderIsSaidOnceWhenASubagentStarts) {
  if (std::optional<std::string> why = testing_support::plain_user_unavailable())
    GTEST_SKIP() << why.value();
  for (const bool as_plain_user : {true, false}) {
    SCOPED_TRACE(as_plain_user ? "as a plain user" : "as root");
    World world(as_plain_user, "/nonexistent-home-of-a-test");
    // The folder the other user made, bound in the namespace over the fallback's place, which
    // must be there as a folder: made as halyard makes it where it is missing.
    const std::string planted = world.dir / "planted";
    fs::create_directory(planted);
    ASSERT_EQ(::chown(planted.c_str(), other_user_id, other_user_id), 0);
    ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
    if (!fs::exists(world.fallback())) {
      const std::string make = "/usr/bin/setpriv --reuid=" + std::to_string(world.uid) +
                               " --regid=" + std::to_string(world.uid) +
                               " --clear-groups mkdir -p -m 0700 " + world.fallback();
      ASSERT_EQ(std::system(make.c_str()), 0);
    }
    const testing_support::subagent_replies::ChildOfKind kid =
        testing_support::subagent_replies::children_of_each_kind("HEAD").front();
    fake_chat::Server server(
        testing_support::subagent_replies::routed(
            testing_support::subagent_replies::start_each_and_wait({kid}, "done"),
            {{kid.prompt, {tool_reply("r-explore", kid.report_tool, kid.report)}}}),
        world.dir / "chat");
    auto [program, args] = world.command(world.run_args("parent", server, "explore"), "planted");
    const ProgramRun ran = testing_support::run_program(program, args, world.options());
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("done"), std::string::npos) << ran.out;
    EXPECT_EQ(count_of(ran.err, unprotected_line), 1u) << ran.err;
    EXPECT_NE(ran.err.find(world.fallback() + " is another user's"), std::string::npos) << ran.err;
    // Nothing of halyard's went into the other user's folder.
    EXPECT_TRUE(fs::is_empty(planted));
  }
}

}  // namespace state_folder_command_test
