/*
 * Exercises the sandbox availability check, the notice given without a probe, and the building of
 * confined commands, mostly against small shell scripts standing in for the sandbox program. A
 * test picks the program with `set_sandbox_program_for_testing`, runs the coroutine under test in
 * a loop, then compares the answer with the calls the script logged or the profile text it can
 * read back. That choice of program is shared by the whole process, so tests that change it put
 * `kHelper` back at the end. The remaining tests are plain tables over quoting and the reading of
 * refusals.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent_tool/agent_tool.h"
#include "agent_tool/internal/sandbox/capability.h"
#include "platform/landlock.h"
#include "testing/loop.h"

namespace agent_tool::internal::sandbox {
namespace {

const std::string kHelper = std::string(HALYARD_BINARY_DIR) + "/halyard-sandbox";

// A file that cannot be opened gives an empty string, which lets callers treat a missing call log
// as one with no calls.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A stand-in sandbox program: a shell script that logs each call and then runs `body`.
std::string fake_program(const std::string& dir, const std::string& body) {
  const std::string path = dir + "/fake-sandbox";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the script can be run. The log line comes first in the script, so a call counts even when
  // `body` exits at once.
  std::ofstream(path) << "#!/bin/sh\necho call >> '" << dir << "/calls'\n" << body << "\n";
  chmod(path.c_str(), 0755);
  return path;
}

// Each run appends one line, so the line breaks are the number of starts; with no log file the
// answer is 0.
int calls(const std::string& dir) {
  const std::string log = read(dir + "/calls");
  return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
}

// Probe directories of this process left in /tmp.
int probe_dirs_left() {
  // The dot after the process id keeps process 12 from counting the directories of process 123, as
  // tests may run side by side and share /tmp.
  const std::string prefix = "halyard-sandbox-probe-." + std::to_string(getpid()) + ".";
  int count = 0;
  DIR* dir = opendir("/tmp");
  while (dirent* entry = readdir(dir)) {
    if (std::string(entry->d_name).starts_with(prefix)) ++count;
  }
  closedir(dir);
  return count;
}

// Runs the check to its end in a loop. A failure the check raises passes through to the caller,
// which is what `checked` relies on.
bool available() {
  bool answer = false;
  testing_support::run_in_loop(
      [&]() -> async::Async<void> { answer = co_await sandbox_exec_available(); });
  return answer;
}

// "true" or "false" as the check answered, or "fails: " and the failure it raised.
std::string checked() {
  try {
    return available() ? "true" : "false";
  } catch (const SandboxStartError& error) {
    return std::string("fails: ") + error.what();
  }
}

// Only a sandbox program that is not there answers false; one that does not start or does not
// confine fails the check, and the next check runs it again.
TEST(SandboxProbeTest, Answers) {
  testing_support::TempDir tmp;
  struct Case {
    const char* name;
    std::string body;  // empty: no program at all
    std::string first;
    int calls;
    std::string second;  // the next check's answer
    // Total over both checks, not the second alone. The set-up that fails once gives 1 + 2 = 3,
    // since its second check passes the baseline and goes on to the write test. The accepted
    // program stays at 2 because the answer "true" is kept.
    int calls_after;
  } cases[] = {
      {"no sandbox program", "", "false", 0, "false", 0},
      {"a program that confines nothing", "shift 2; exec \"$@\"",
       "fails: " + tmp / "1/fake-sandbox let through a write its profile forbids", 2,
       "fails: " + tmp / "1/fake-sandbox let through a write its profile forbids", 4},
      {"a failing baseline", "exit 1", "fails: " + tmp / "2/fake-sandbox exited with status 1", 1,
       "fails: " + tmp / "2/fake-sandbox exited with status 1", 2},
      {"a set-up that fails for now",
       "if [ ! -e \"$0.failed\" ]; then touch \"$0.failed\"; echo 'halyard-sandbox: cannot "
       "create a Landlock ruleset: Cannot allocate memory'; exit 71; fi; [ \"$5\" = : ]",
       "fails: halyard-sandbox: cannot create a Landlock ruleset: Cannot allocate memory", 1,
       "true", 3},
      {"a refused write that was written anyway",
       "shift 2; \"$@\"; [ \"$3\" = : ] && exit 0; exit 3",
       "fails: " + tmp / "4/fake-sandbox let through a write its profile forbids", 2,
       "fails: " + tmp / "4/fake-sandbox let through a write its profile forbids", 4},
      {"a write test whose set-up fails",
       "[ \"$5\" = : ] && exit 0; echo 'halyard-sandbox: cannot drop capabilities'; exit 71",
       "fails: halyard-sandbox: cannot drop capabilities", 2,
       "fails: halyard-sandbox: cannot drop capabilities", 4},
      {"a program that refuses the write", "[ \"$5\" = : ] && exit 0; exit 1", "true", 2, "true",
       2},
      // The write test cannot start at all: the program removes itself after the baseline. The
      // next check finds no program.
      {"a write test that cannot run", "rm -f \"$0\"; exit 0",
       "fails: " + tmp / "7/fake-sandbox could not be started", 1, "false", 1},
  };
  for (const Case& c : cases) {
    // The index of the row names its directory. Rows spell that index out in their expected
    // messages, as in "1/fake-sandbox", so inserting a row means renumbering those after it.
    const std::string dir = tmp / std::to_string(&c - cases);
    mkdir(dir.c_str(), 0755);
    // Choosing a program must also drop a kept answer: the row before the last ends with a kept
    // "true", and the last one expects a fresh failure.
    set_sandbox_program_for_testing(c.body.empty() ? dir + "/missing" : fake_program(dir, c.body));
    // Compares only the beginning, so a failure may carry further detail after the expected text.
    EXPECT_EQ(checked().substr(0, c.first.size()), c.first) << c.name;
    EXPECT_EQ(calls(dir), c.calls) << c.name;
    EXPECT_EQ(checked().substr(0, c.second.size()), c.second) << c.name;
    EXPECT_EQ(calls(dir), c.calls_after) << c.name;
    // The probe's directory has to be gone after failed checks as well as good ones.
    EXPECT_EQ(probe_dirs_left(), 0) << c.name;
  }
  set_sandbox_program_for_testing(kHelper);
}

TEST(SandboxProbeTest, TheSandboxProgramWorksWhereLandlockDoes) {
  set_sandbox_program_for_testing(kHelper);
  // With the real program the answer must follow the kernel: true exactly when Landlock has ABI 1
  // or later.
  EXPECT_EQ(available(), platform::landlock_abi_version() >= 1);
  EXPECT_EQ(probe_dirs_left(), 0);
}

// The check a child's start makes starts no program: it rules the sandbox out where that shows
// without the program (missing, no Landlock within the cap), says where it cannot start or
// confines less, and leaves the rest to the probe.
TEST(SandboxProbeTest, TheCheckWithoutProbeStartsNothing) {
  testing_support::TempDir tmp;
  const int kernel = platform::landlock_abi_version();
  struct Case {
    const char* name;
    bool program;  // a stand-in program that would log a call
    const char* cap;
    const char* reason;  // empty: no notice
    bool absent;         // the sandbox is ruled out for the process
  } cases[] = {
      {"no sandbox program", false, "", "is missing", true},
      {"Landlock capped away", true, "0", "Landlock is not available on this system", true},
      {"a cap that is not a number", true, "two",
       "cannot start here (halyard-sandbox: HALYARD_SANDBOX_LANDLOCK_ABI is not a number: two), "
       "so every script of a child run fails",
       false},
      {"Landlock ABI 1", true, "1",
       "ABI 1, ABI 6 confines fully), so the scripts of child runs can still signal the user's "
       "other processes",
       false},
      {"Landlock ABI 4", true, "4",
       "ABI 4, ABI 6 confines fully), so the scripts of child runs can still signal the user's "
       "other processes",
       false},
      {"a usable machine", true, "",
       kernel < 1   ? "Landlock is not available on this system"
       : kernel < 6 ? "this kernel's Landlock is ABI "
                    : "",
       kernel < 1},
  };
  for (const Case& c : cases) {
    // A cap can only be tested on a kernel that reaches it: with ABI 3 the row for ABI 4 is
    // skipped and the row for ABI 1 runs. Reading one digit is enough for the caps in the table,
    // and "two" is not a digit, so its row runs everywhere.
    if (kernel < 6 && c.cap[0] != '\0' && std::isdigit(c.cap[0]) && c.cap[0] - '0' > kernel)
      continue;
    const std::string dir = tmp / std::to_string(&c - cases);
    mkdir(dir.c_str(), 0755);
    set_sandbox_program_for_testing(c.program ? fake_program(dir, "exit 1") : dir + "/missing");
    setenv("HALYARD_SANDBOX_LANDLOCK_ABI", c.cap, 1);
    std::optional<std::string> notice;
    testing_support::run_in_loop(
        [&]() -> async::Async<void> { notice = co_await sandbox_notice_without_probe(); });
    // Asked while the cap is still set, and only where the sandbox was ruled out. In the other
    // rows this check could start the program and spoil the empty log.
    const std::string later = c.absent ? checked() : "";
    // Cleared before the assertions, because a failing `ASSERT_TRUE` leaves the test at once and
    // would let the cap reach later tests.
    unsetenv("HALYARD_SANDBOX_LANDLOCK_ABI");
    if (*c.reason == '\0') {
      // The message is built only when the expectation fails, which is when `notice` holds a value
      // to dereference.
      EXPECT_FALSE(notice) << c.name << ": " << *notice;
    } else {
      ASSERT_TRUE(notice) << c.name;
      EXPECT_NE(notice->find(c.reason), std::string::npos) << c.name << ": " << *notice;
    }
    // What was ruled out is kept: the probe does not start the program either.
    if (c.absent) {
      EXPECT_EQ(later, "false") << c.name;
    }
    EXPECT_EQ(read(dir + "/calls"), "") << c.name;
  }
  set_sandbox_program_for_testing(kHelper);
}

// A single quote cannot stand inside single quotes, so it closes the string, adds an escaped quote
// and opens it again. An empty string becomes two quotes, so it still counts as an argument, and
// double quotes need no change.
TEST(SandboxProbeTest, ShellQuote) {
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("a b\"c"), "'a b\"c'");
}

// Only the sandbox program's own way of refusing its set-up reads as one: status 71 with its one
// line as the whole output.
TEST(SandboxProbeTest, ASetUpRefusalIsTheSandboxsLineAlone) {
  struct Case {
    const char* name;
    int32_t status;
    std::string output;
    // Without the line break when it is a refusal; `nullopt` when the output must be taken as the
    // command's own.
    std::optional<std::string> refusal;
  };
  // The rows vary status and text separately: the right line with status 1, the right prefix with
  // status 127, and status 71 with a script's text or none all have to be turned down.
  const std::vector<Case> cases = {
      {"its line", 71, "halyard-sandbox: cannot drop capabilities\n",
       "halyard-sandbox: cannot drop capabilities"},
      {"its line without a line break", 71, "halyard-sandbox: cannot drop capabilities",
       "halyard-sandbox: cannot drop capabilities"},
      {"another status", 1, "halyard-sandbox: cannot drop capabilities\n", std::nullopt},
      {"a program it could not run", 127, "halyard-sandbox: tarn: No such file or directory\n",
       std::nullopt},
      {"more than its line", 71, "halyard-sandbox: cannot drop capabilities\nand more\n",
       std::nullopt},
      {"output of a script", 71, "build failed\n", std::nullopt},
      {"no output", 71, "", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sandbox_setup_refusal(c.status, c.output), c.refusal) << c.name;
}

// Gives each test a workspace at `base`/ws with one source folder, and `base`/run for profile
// files outside it.
class SandboxCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    char resolved[PATH_MAX];
    // Profiles name resolved paths, and the tests compare them letter by letter with text built
    // from `base`, so links in the temporary path have to be resolved first.
    base = realpath(tmp.path.c_str(), resolved);
    ASSERT_EQ(system(("mkdir -p " + base + "/ws/src " + base + "/run").c_str()), 0);
    std::ofstream(base + "/ws/src/a.bdl") << "x";
  }
  void TearDown() override { set_sandbox_program_for_testing(kHelper); }

  // A sandbox program the probe accepts, so that commands are made whatever the kernel.
  void usable_program() {
    // Passes the baseline `:` and turns down any other script without running it, so the probe's
    // forbidden write does not happen and the answer is true.
    set_sandbox_program_for_testing(fake_program(base, "[ \"$5\" = : ] && exit 0; exit 1"));
  }

  // Returns the message of the failure raised, or an empty string when there was none. An empty
  // string does not mean a command was made: `made` is empty when the sandbox is unavailable, and
  // keeps its former value when creation fails.
  std::string create(std::optional<std::string> subtree, std::optional<SandboxedCommand>& made,
                     const std::string& profile_path, SandboxCommandLine line = Shell{"true"}) {
    std::string failure;
    testing_support::run_in_loop([&]() -> async::Async<void> {
      std::string root = base + "/ws";
      std::string path = profile_path;
      std::optional<std::string> writable = subtree;
      SandboxCommandLine command = line;
      try {
        made = co_await SandboxedCommand::create_if_available(std::move(root), std::move(command),
                                                              std::move(path), std::move(writable));
      } catch (const agent_tool::Failure& error) {
        failure = error.message();
      }
    });
    return failure;
  }

  testing_support::TempDir tmp;
  std::string base;
};

// A missing sandbox is no failure: no command comes back and no profile file is written. Wrong
// arguments are reported all the same, so a caller's mistake shows on machines without a sandbox
// too.
TEST_F(SandboxCommandTest, UnavailableSandboxMakesNoCommand) {
  set_sandbox_program_for_testing(base + "/missing");
  std::optional<SandboxedCommand> made;
  EXPECT_EQ(create(std::nullopt, made, base + "/run/p.sb"), "");
  EXPECT_FALSE(made);
  EXPECT_NE(access((base + "/run/p.sb").c_str(), F_OK), 0);
  EXPECT_EQ(create(base + "/ws/", made, base + "/run/p.sb"),
            "writable_subtree covers the workspace root");
  std::optional<SandboxedCommand> worker;
  std::string failure;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    SandboxCommandLine line = Shell{"true"};
    // Left empty on purpose, as a worker profile without a denied root must be refused.
    std::vector<std::string> roots;
    std::string root = "/repo/w";
    std::string admin = "/repo/.git/w";
    try {
      worker = co_await SandboxedCommand::create_worker_if_available(
          std::move(line), std::move(roots), std::move(root), std::move(admin));
    } catch (const agent_tool::Failure& error) {
      failure = error.message();
    }
  });
  EXPECT_EQ(failure, "worker profile needs at least one denied root");
}

TEST_F(SandboxCommandTest, WritableSubtrees) {
  usable_program();
  std::optional<SandboxedCommand> made;
  // `base` is the parent of the workspace, so it covers the root just as the root itself does.
  EXPECT_EQ(create(base, made, base + "/run/p.sb"), "writable_subtree covers the workspace root");
  EXPECT_EQ(create(base + "/ws/src", made, base + "/run/p.sb"), "");
  ASSERT_TRUE(made);
  EXPECT_NE(read(base + "/run/p.sb").find("(allow file-write* (subpath \"" + base + "/ws/src\"))"),
            std::string::npos);
  // A subtree that does not exist yet keeps its text.
  EXPECT_EQ(create(base + "/later//", made, base + "/run/p.sb"), "");
  const std::string text = read(base + "/run/p.sb");
  // Trailing slashes are dropped, so "later//" is written as "later". The denial of the profile
  // file itself stands after the allow rule and ends the text.
  EXPECT_NE(text.find("(allow file-write* (subpath \"" + base +
                      "/later\"))\n\n(deny file-write* (literal \"" + base + "/run/p.sb\"))\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("(deny file-write* (literal \"" + base + "/run/p.sb\"))\n"));
}

// The profile path is given through a link, yet both the argument and the denial must name the
// file behind it; a rule for the link's own path would not name the real file.
TEST_F(SandboxCommandTest, ProfileFileThroughALinkDeniesItsTarget) {
  usable_program();
  ASSERT_EQ(symlink((base + "/run").c_str(), (base + "/link").c_str()), 0);
  std::optional<SandboxedCommand> made;
  EXPECT_EQ(create(std::nullopt, made, base + "/link/p.sb",
                   Program{"tarnrun", {"--policy", "policy.json", "s.wasm"}}),
            "");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->program, base + "/fake-sandbox");
  // A `Program` is passed on argument by argument with no shell between, while a `Shell` line
  // becomes `sh`, `-c` and its text.
  EXPECT_EQ(made->args(), (std::vector<std::string>{"-f", base + "/run/p.sb", "tarnrun", "--policy",
                                                    "policy.json", "s.wasm"}));
  EXPECT_TRUE(read(base + "/run/p.sb").ends_with("(literal \"" + base + "/run/p.sb\"))\n"));
  EXPECT_EQ(made->denial_subjects, (std::vector<std::string>{base + "/ws/src", "src"}));
  EXPECT_EQ(made->denial_feedback, source_write_denial_feedback);
  // `args()` hands out its own copy, so clearing one leaves the command with its six arguments.
  std::vector<std::string> copy = made->args();
  copy.clear();
  EXPECT_EQ(made->args().size(), 6u);
  // Here the first subject is followed by a slash and a file name, not directly by the colon.
  EXPECT_TRUE(made->output_reports_denial("cp: " + base + "/ws/src/x: Operation not permitted"));
}

TEST_F(SandboxCommandTest, WorkerCommandLines) {
  usable_program();
  std::optional<SandboxedCommand> shell;
  std::optional<SandboxedCommand> program;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    // Makes the same worker command twice, once from a shell line and once from a program, so that
    // any difference comes from the command line alone.
    for (int i = 0; i < 2; ++i) {
      SandboxCommandLine line =
          i == 0 ? SandboxCommandLine{Shell{"make"}} : SandboxCommandLine{Program{"tarn", {"run"}}};
      std::vector<std::string> roots = {"/repo"};
      std::string root = "/repo/.worktrees/w1";
      std::string admin = "/repo/.git/worktrees/w1";
      (i == 0 ? shell : program) = co_await SandboxedCommand::create_worker_if_available(
          std::move(line), std::move(roots), std::move(root), std::move(admin));
    }
  });
  ASSERT_TRUE(shell && program);
  // The profile, one rule a submodule folder, may be longer than one argument: it is handed over
  // on a sealed file.
  ASSERT_TRUE(shell->handover && program->handover);
  EXPECT_TRUE(shell->handover->sealed_file);
  EXPECT_EQ(shell->handover->variable, "HALYARD_SANDBOX_PROFILE_FD");
  EXPECT_TRUE(shell->handover->bytes.starts_with("(version 1)\n")) << shell->handover->bytes;
  // The profile depends on the roots and the admin folder, not on the command it confines.
  EXPECT_EQ(program->handover->bytes, shell->handover->bytes);
  EXPECT_EQ(shell->args(),
            (std::vector<std::string>{"-h", "HALYARD_SANDBOX_PROFILE_FD", "sh", "-c", "make"}));
  EXPECT_EQ(program->args(),
            (std::vector<std::string>{"-h", "HALYARD_SANDBOX_PROFILE_FD", "tarn", "run"}));
  EXPECT_EQ(shell->denial_feedback, worker_write_denial_feedback);
  // The third way to pass a profile: `-p` takes its text, `-f` a file and `-h` the name of the
  // variable for the handover.
  EXPECT_EQ(sandbox_exec_args("P", "c"), (std::vector<std::string>{"-p", "P", "sh", "-c", "c"}));
}

}  // namespace
}  // namespace agent_tool::internal::sandbox
