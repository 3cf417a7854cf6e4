// The program's entry as a process: exit statuses, where help and errors go, and which
// subcommands read which settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/process_run.h"

namespace dispatch_test {

namespace {

using testing_support::ProgramOptions;
using testing_support::ProgramRun;

// Each call starts the real program as a fresh process, so no state passes from one case to the
// next except through files or the options given.
ProgramRun halyard(std::vector<std::string> args, ProgramOptions options = {}) {
  return testing_support::run_program(HALYARD_EXE, args, options);
}

// Text without a line feed comes back whole: find gives npos, and substr takes that as "to the
// end".
std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// Help is that of the deepest level named before the flag: in the fork case, "--model x" is read
// at the root first, and the walk still goes on through sessions to fork.
TEST(Dispatch, HelpGoesToStandardOutputWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  const Case cases[] = {
      {{"--help"}, "Usage: halyard [OPTIONS] <COMMAND>\n"},
      {{"-h"}, "Usage: halyard [OPTIONS] <COMMAND>\n"},
      {{"run", "--help"}, "Usage: halyard run [OPTIONS] [TASK]...\n"},
      {{"--model", "x", "sessions", "fork", "-h"}, "Usage: halyard sessions fork [OPTIONS] [ID]\n"},
      {{"setup", "--help"}, "Usage: halyard setup [OPTIONS]\n"},
  };
  for (const Case& c : cases) {
    ProgramRun run = halyard(c.args);
    EXPECT_EQ(run.status, 0);
    // Searched for rather than compared, because the level's description is printed ahead of its
    // usage line.
    EXPECT_NE(run.out.find(c.usage), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
  // The root help is pinned at both ends: the description is its first line and the sessions entry
  // its last, so a subcommand listed after sessions needs a change here.
  ProgramRun root = halyard({"--help"});
  EXPECT_EQ(first_line(root.out),
            "DeepSeek-backed Brindle coding agent (headless automation CLI).");
  EXPECT_TRUE(root.out.ends_with("  sessions  Manage durable sessions.\n")) << root.out;
}

// A usage error is the error line, a blank line, then the help of the level where parsing stopped:
// "sessions" alone shows the usage of sessions, not that of the root.
TEST(Dispatch, UsageErrorsGoToStandardErrorWithTheLevelsHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
    std::string usage;
  };
  const Case cases[] = {
      {{},
       "error: the following required argument was not provided: 'subcommand'",
       "Usage: halyard [OPTIONS] <COMMAND>"},
      {{"--version"}, "error: unexpected argument '--version' found", "Usage: halyard [OPTIONS]"},
      {{"help"}, "error: unrecognized subcommand 'help'", "Usage: halyard [OPTIONS]"},
      {{"sessions"},
       "error: the following required argument was not provided: 'subcommand'",
       "Usage: halyard sessions [OPTIONS] <COMMAND>"},
      {{"run", "--modle", "m"},
       "error: unexpected argument '--modle' found",
       "Usage: halyard run [OPTIONS] [TASK]..."},
  };
  for (const Case& c : cases) {
    ProgramRun run = halyard(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(first_line(run.err), c.first_line);
    // The two line feeds require the usage to start a paragraph of its own, not merely to occur
    // somewhere in the text.
    EXPECT_NE(run.err.find("\n\n" + c.usage), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with(".\n") && !run.err.ends_with("\n\n")) << run.err;
  }
  // A tip appears only when a known option is close: --modle swaps two letters of --model, while
  // nothing resembles --version. The tip stands between the error line and the help.
  EXPECT_EQ(halyard({"--version"}).err.find("tip:"), std::string::npos);
  ProgramRun tip = halyard({"run", "--modle", "m"});
  EXPECT_NE(tip.err.find("\ntip: a similar argument exists: '--model'\n\n"), std::string::npos);
}

TEST(Dispatch, RetrySettingsAreCheckedForRunAndServeOnly) {
  ProgramRun zero = halyard({"run", "--retry-attempts", "0", "task"});
  EXPECT_EQ(zero.status, 1);
  EXPECT_EQ(zero.err, "error: --retry-attempts must be a positive integer, got: 0\n");

  ProgramOptions bad_env;
  bad_env.set_env["HALYARD_RETRY_BACKOFF_MS"] = "soon";
  // The bad value comes from the environment, yet the message names the command-line option.
  ProgramRun serve = halyard({"serve"}, bad_env);
  EXPECT_EQ(serve.err, "error: --retry-backoff-ms must be a positive integer, got: soon\n");

  ProgramOptions word;
  word.set_env["HALYARD_RETRY_ATTEMPTS"] = "word";
  // Only the absence of "retry" is checked, so whatever the command says about the format does not
  // matter here.
  ProgramRun sessions = halyard({"sessions", "list", "--format", "xml"}, word);
  EXPECT_EQ(sessions.err.find("retry"), std::string::npos) << sessions.err;
}

TEST(Dispatch, SessionContradictionOfServe) {
  ProgramRun both = halyard({"serve", "--no-session", "--session", "s1"});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.err, "error: --no-session contradicts --session; pick one behavior\n");
  // A session name of blanks counts as none given, so it cannot contradict --no-session.
  ProgramRun blank = halyard({"serve", "--no-session", "--session", "  "});
  EXPECT_EQ(blank.err.find("contradicts"), std::string::npos) << blank.err;
}

// The error line has nowhere to go here, and that failed write must change neither status: 1 for
// the usage error, 0 for help.
TEST(Dispatch, ClosedStandardErrorStillEndsWithStatusOne) {
  ProgramOptions closed;
  closed.close_stderr = true;
  EXPECT_EQ(halyard({"--version"}, closed).status, 1);
  EXPECT_EQ(halyard({"--help"}, closed).status, 0);
}

}  // namespace

namespace {

// Start-up stays cheap: help loads no TLS library (it is opened on first use only).
TEST(Dispatch, HelpLoadsNoTlsLibrary) {
  // With LD_DEBUG=libs the glibc loader reports on standard error each library it searches for and
  // initialises.
  ProgramOptions debug;
  debug.set_env["LD_DEBUG"] = "libs";
  ProgramRun run = halyard({"--help"}, debug);
  ASSERT_EQ(run.status, 0);
  // Guards the check below: if the loader ignored the variable, standard error would lack "libssl"
  // whatever was loaded, and the test would pass without proving anything.
  ASSERT_NE(run.err.find("calling init"), std::string::npos) << "LD_DEBUG had no effect";
  EXPECT_EQ(run.err.find("libssl"), std::string::npos);
}

}  // namespace

namespace {

TEST(Dispatch, McpConfigurationChecks) {
  // Empty values are passed over, however often the option is repeated, so this equals giving no
  // configuration at all.
  ProgramRun none = halyard({"mcp", "--mcp-config", "", "--mcp-config", ""});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "error: no MCP configuration: pass --mcp-config <file> (or HALYARD_MCP_CONFIG)\n");
  ProgramOptions env;
  env.set_env["HALYARD_MCP_CONFIG"] = "/no/such/mcp.json";
  ProgramRun missing = halyard({"mcp"}, env);
  EXPECT_EQ(missing.status, 1);
  // rfind from position 0 matches only at the start; the system's reason after the colon is left
  // open.
  EXPECT_EQ(missing.err.rfind("error: cannot read /no/such/mcp.json: ", 0), 0u) << missing.err;
  // The test creates no x.json, so the expected line also shows that --dir is checked before the
  // configuration is read. It names the parent that is absent, not the directory asked for.
  ProgramRun bad_dir = halyard({"mcp", "--mcp-config", "x.json", "--dir", "/no/such/parent/dir"});
  EXPECT_EQ(bad_dir.err, "error: parent directory for --dir does not exist: /no/such/parent\n");
}

}  // namespace

namespace {

TEST(Dispatch, NamesThatAreNotUtf8AreRefusedWithOneLine) {
  testing_support::TempDir dir;
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, while a Linux file name may hold them.
  const std::string bad = "s\xff\xfe";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The run cases carry an API key, so that a missing key cannot be the error reported instead.
  const Case cases[] = {
      {{"run", "--session", bad, "--api-key", "x", "task"},
       "error: --session is not valid UTF-8\n"},
      {{"run", "--dir", dir / bad, "--api-key", "x", "task"}, "error: --dir is not valid UTF-8\n"},
      {{"run", "--result-file=" + (dir / bad), "--api-key", "x", "task"},
       "error: --result-file is not valid UTF-8\n"},
      {{"sessions", "show", "--dir", dir.path, bad}, "error: the id argument is not valid UTF-8\n"},
      {{"sessions", "fork", "--dir", dir.path, "--as", bad, "s1"},
       "error: --as is not valid UTF-8\n"},
  };
  testing_support::ProgramOptions options;
  // The program works inside the temporary directory, so a file created under a relative or
  // altered name would show up in the listing at the end.
  options.cwd = dir.path;
  options.unset_env = {"DEEPSEEK", "KIMI", "GLM", "HALYARD_API_URL"};
  for (const Case& c : cases) {
    ProgramRun run = halyard(c.args, options);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  // Nothing was made under another name.
  EXPECT_EQ(testing_support::run_program("/bin/sh", {"-c", "ls -A '" + dir.path + "'"}).out, "");
}

}  // namespace

}  // namespace dispatch_test
