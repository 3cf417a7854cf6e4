// Refusals and warnings as the user reads them on a terminal. A real durable `halyard run`, as a
// plain user and as root without capabilities (whom modes bind), in a project whose user closed a
// place of halyard's state before the run: the worktree registry's lock (chmod 000 of
// .git/halyard/lock) when the model starts a worker, and the session's jobs folder (chmod 000)
// when the model runs a script. The line on standard error names the place, the error and what
// refuses it, whole, as the model reads it: no cut before the cause, no raw error form. And a
// warning said at a child's start that names a folder whose name holds an escape sequence and a
// line feed: the name is escaped, so the line can neither move the cursor nor forge another.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/git.h"
#include "testing/plain_user.h"
#include "testing/run_program.h"
#include "testing/subagent_replies.h"
#include "testing/subagent_world.h"
#include "x/json.h"

namespace terminal_lines_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::TempDir;
using testing_support::subagent_replies::line_starting;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::start_child;
using testing_support::subagent_replies::start_worker;
using testing_support::subagent_replies::wait_for_child;

void no_raw_error(const std::string& seen) {
  for (const char* raw : {"OSError(", "Failure(", "@fs.", "\xe2\x80\xa6"})
    EXPECT_EQ(seen.find(raw), std::string::npos) << raw << " in: " << seen;
}

// Who runs halyard: the plain user, or root with every capability dropped.
enum class Who { plain_user, root_without_capabilities };

std::string who_name(Who who) {
  return who == Who::plain_user ? "as a plain user" : "as root without capabilities";
}

std::optional<std::string> unavailable(Who who) {
  if (who == Who::plain_user) return testing_support::plain_user_unavailable();
  if (::geteuid() != 0) return "the test does not run as root";
  return std::nullopt;
}

// Runs `row` as each user whom modes bind that this machine can run as; says which it cannot.
void as_each_bound_user(const std::function<void(Who)>& row) {
  for (Who who : {Who::plain_user, Who::root_without_capabilities}) {
    SCOPED_TRACE(who_name(who));
    if (const std::optional<std::string> why = unavailable(who)) {
      std::printf("skipped %s: %s\n", who_name(who).c_str(), why->c_str());
      continue;
    }
    row(who);
  }
}

// A project whose folder names are long, as a real checkout's often are, so that a refusal naming
// a place in it runs well past a progress line's 200 characters; a temporary folder, home and
// state folder of the run's own beside it.
struct World {
  TempDir dir;
  std::string ws = dir / ("a-workspace-whose-folder-name-is-long-as-real-ones-often-are/"
                          "and-a-project-below-it-with-a-name-just-as-long-as-that");
  Who who;

  explicit World(Who who) : who(who) {
    testing_support::commit_starter_repository(ws);
    for (const char* folder : {"tmp", "home", "state"})
      fs::create_directories(dir / folder);
  }

  // Hands the world to the plain user where it runs as one; after the test's own changes.
  void hand_over() const {
    if (who == Who::plain_user && !testing_support::hand_to_plain_user(dir.path))
      ADD_FAILURE() << "cannot hand the world to the plain user";
  }

  // halyard with `words` on the workspace, as the world's user, with `more` in its environment.
  ProgramRun run(const std::vector<std::string>& words,
                 const std::map<std::string, std::string>& more = {}) const {
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["HOME"] = dir / "home";
    options.set_env["XDG_STATE_HOME"] = dir / "state";
    options.set_env.insert(more.begin(), more.end());
    std::string program = HALYARD_EXE;
    std::vector<std::string> args = concat(words, {"--dir", ws});
    if (who == Who::plain_user) {
      testing_support::run_as_plain_user(program, args);
    } else {
      args.insert(args.begin(), {"--inh-caps=-all", "--bounding-set=-all", program});
      program = "/usr/bin/setpriv";
    }
    return testing_support::StartedProgram(program, args, options).wait();
  }
};

}  // namespace

// The user closed the worktree registry's lock; the model starts a worker. The refusal, with the
// lock's path and its modes as the cause, reaches the user's terminal whole.
TEST(TerminalLinesCommand, ARefusedRepositoryLockReachesTheUserWhole) {
  as_each_bound_user([](Who who) {
    World world(who);
    const std::string lock = world.ws + "/.git/halyard/lock";
    fs::create_directories(world.ws + "/.git/halyard");
    agent_subagent::test_world::write_text(lock, "");
    world.hand_over();
    fs::permissions(lock, fs::perms::none);
    fake_chat::Server server(script({start_worker("c1"), text_reply("parent done")}),
                             world.dir / "chat");
    const ProgramRun ran =
        world.run(concat({"run", "--session", "parent", "add notes"}, model_args(server)));
    EXPECT_EQ(ran.status, 0) << ran.err;

    const std::string refusal = "could not lock the repository: cannot write " + lock +
                                " (Permission denied): its modes (0000) do not let its owner "
                                "write it";
    const std::string answer = tool_answer(server, "c1");
    EXPECT_NE(answer.find(refusal), std::string::npos) << answer;
    const std::string said = line_starting(ran.err, "tool error: ");
    EXPECT_TRUE(said.ends_with(refusal)) << ran.err;
    EXPECT_GT(said.size(), 300u) << said;
    for (const std::string* seen : {&answer, &ran.err})
      no_raw_error(*seen);
  });
}

// The user closed the session's jobs folder; the model runs a script. The refusal names the
// folder the run would make, the error and what refuses it.
TEST(TerminalLinesCommand, AClosedJobsFolderIsNamedWithItsCause) {
  as_each_bound_user([](Who who) {
    World world(who);
    const std::string jobs = world.ws + "/.halyard/sessions/parent/jobs";
    world.hand_over();
    fake_chat::Server server(script({text_reply("made"), shell_script_call("k1", "echo ran"),
                                     text_reply("parent done")}),
                             world.dir / "chat");
    const ProgramRun made =
        world.run(concat({"run", "--session", "parent", "begin"}, model_args(server)));
    ASSERT_EQ(made.status, 0) << made.err;
    fs::create_directories(jobs);
    world.hand_over();
    fs::permissions(jobs, fs::perms::none);
    const ProgramRun ran =
        world.run(concat({"run", "--session", "parent", "run a script"}, model_args(server)));
    fs::permissions(jobs, fs::perms::owner_all);
    EXPECT_EQ(ran.status, 0) << ran.err;

    const std::string opening =
        "bdlx: could not create a working directory for the background job: cannot write " + jobs +
        "/halyard-jobs-";
    const std::string cause = " (Permission denied): the modes of its folder " + jobs +
                              " (0000) do not let its owner make files in it";
    const std::string answer = tool_answer(server, "k1");
    EXPECT_TRUE(answer.starts_with(opening)) << answer;
    EXPECT_NE(answer.find(cause), std::string::npos) << answer;
    const std::string said = line_starting(ran.err, "tool error: ");
    EXPECT_NE(said.find(opening), std::string::npos) << ran.err;
    EXPECT_TRUE(said.ends_with(cause)) << ran.err;
    for (const std::string* seen : {&answer, &ran.err})
      no_raw_error(*seen);
  });
}

// The run keeps its record of halyard's state places in a folder the user named with an escape
// sequence and a line feed (HALYARD_TEST_STATE_HOME); the warning said at the child's start names
// it as --format json would, in one line.
TEST(TerminalLinesCommand, AWarningNamesAFolderEscaped) {
  World world(Who::root_without_capabilities);
  const std::string state = world.dir / "state\x1b]0;title\x07\x1b[2J\nwarning: forged";
  fs::create_directories(state);
  const x::json::Json answer =
      x::json::parse(R"({"schema_version":1,"answer":"in main","citations":[]})");
  fake_chat::Server server(
      routed({start_child("c1", "explore", "look"), wait_for_child("c2", "explore", "look"),
              text_reply("parent done")},
             {{"You are Skerry in explore mode", {tool_reply("a", "submit_answer", answer)}}}),
      world.dir / "chat");
  const ProgramRun ran =
      world.run(concat({"run", "--session", "parent", "look"}, model_args(server)),
                {{"HALYARD_TEST_STATE_HOME", state}});
  EXPECT_EQ(ran.status, 0) << ran.err;
  const std::string named =
      world.dir.path + "/state\\u001b]0;title\\u0007\\u001b[2J\\nwarning: forged";
  EXPECT_NE(ran.err.find("\nwarning: HALYARD_TEST_STATE_HOME is set, so this run keeps the record "
                         "of halyard's state places in " +
                         named + "/halyard alone, "),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(ran.err.find("\nwarning: forged"), std::string::npos) << ran.err;
  EXPECT_EQ(ran.err.find('\x1b'), std::string::npos) << ran.err;
  EXPECT_EQ(ran.err.find('\x07'), std::string::npos) << ran.err;
}

// The model's answer, which may quote what a repository holds, goes to standard output with its
// lines and tabs and without what would act on the terminal or show it in another order than it
// reads: no escape or control character, no bidirectional control. The session keeps it whole.
TEST(TerminalLinesCommand, TheAnswerKeepsItsLinesAndNothingThatActsOnTheTerminal) {
  const std::optional<std::string> why = unavailable(Who::plain_user);
  if (why) GTEST_SKIP() << *why;
  World world(Who::plain_user);
  world.hand_over();
  const std::string answer =
      "done:\tall \x1b[31mred\x1b[0m\r\nrun \xe2\x80\xae'txt.exe'\xe2\x80\xac and "
      "\xe2\x81\xa6isolated\xe2\x81\xa9 \xc2\x9b"
      "2J\nend \xd8\x9c\xe2\x80\x8fmark";
  fake_chat::Server server(script({text_reply(answer)}), world.dir / "chat");
  const ProgramRun ran =
      world.run(concat({"run", "--session", "parent", "answer"}, model_args(server)));
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "done:\tall [31mred[0m\nrun 'txt.exe' and isolated 2J\nend mark\n");
  const ProgramRun shown = world.run({"sessions", "show", "parent"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find(x::json::to_string(x::json::Json(answer))), std::string::npos)
      << shown.out;
}

}  // namespace terminal_lines_command_test
