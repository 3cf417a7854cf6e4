// Paths the user names on the command line or in the environment that the program cannot use
// are refused before the model is asked anything, each with one line naming the option and the
// path.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/git.h"
#include "testing/run_program.h"
#include "x/json.h"

namespace run_paths_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::TempDir;

// Every case runs the real program with one unusable path and checks four things: exit status 1,
// the exact line on standard error, empty standard output, and a model server that received no
// request.
TEST(RunPathsCommand, UnusablePathsAreRefusedBeforeTheModelIsAsked) {
  struct Case {
    const char* name;
    const char* command;  // "run" or "serve"
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Compared for equality after the substitution, so an extra warning or a second error line
    // fails the case.
    std::string line;  // the whole standard error; "{dir}" is the test's directory
  };
  TempDir dir;
  std::string ws = dir / "ws";
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  testing_support::git(ws, {"init", "-q"});
  testing_support::write_text(dir / "afile", "a file\n");
  ASSERT_EQ(::mkdir((dir / "adir").c_str(), 0755), 0);
  // Creating a symlink does not need its target. Nothing creates gone.md, so opening dangling.md
  // follows the link and fails with "No such file or directory", though the link itself exists.
  fs::create_symlink(dir / "gone.md", dir / "dangling.md");
  const std::vector<Case> cases = {
      {"a result file in a directory that does not exist",
       "run",
       {"--result-file", dir / "none/r.json"},
       {},
       "error: --result-file's directory does not exist: {dir}/none\n"},
      {"a result file under a regular file",
       "run",
       {"--result-file", dir / "afile/r.json"},
       {},
       "error: --result-file's directory is not a directory: {dir}/afile\n"},
      {"a prompt file that does not exist",
       "run",
       {"--system-prompt-file", dir / "missing.md"},
       {},
       "error: --system-prompt-file {dir}/missing.md cannot be read: No such file or "
       "directory\n"},
      {"a prompt file that is a directory",
       "run",
       {"--system-prompt-file", dir / "adir"},
       {},
       "error: --system-prompt-file {dir}/adir cannot be read: Is a directory\n"},
      {"an addendum that is a dangling link",
       "run",
       {"--system-prompt-addendum-file", dir / "dangling.md"},
       {},
       "error: --system-prompt-addendum-file {dir}/dangling.md cannot be read: No such file or "
       "directory\n"},
      {"a prompt file from the environment",
       "run",
       {},
       {{"HALYARD_SYSTEM_PROMPT_FILE", dir / "missing.md"}},
       "error: --system-prompt-file {dir}/missing.md cannot be read: No such file or "
       "directory\n"},
      {"an addendum from the environment, relative to the workspace",
       "run",
       {},
       {{"HALYARD_SYSTEM_PROMPT_ADDENDUM_FILE", "notes.md"}},
       "error: --system-prompt-addendum-file {dir}/ws/notes.md cannot be read: No such file or "
       "directory\n"},
      {"a serve's prompt file that does not exist",
       "serve",
       {"--system-prompt-file", dir / "missing.md"},
       {},
       "error: --system-prompt-file {dir}/missing.md cannot be read: No such file or "
       "directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps requests() limited to that case's run.
    fake_chat::Server server(script({text_reply("never asked")}), dir.path);
    ProgramOptions options = base_options();
    // base_options() clears the prompt file variable but not this one, so a value inherited from
    // the machine could add its own error. The addendum case also sets it through set_env, which
    // has to win over this list.
    options.unset_env.push_back("HALYARD_SYSTEM_PROMPT_ADDENDUM_FILE");
    options.set_env = c.env;
    // A serve takes its prompt from standard input, a run from its last argument. Both are given a
    // real prompt, so a path that was wrongly accepted would lead to a model request.
    if (std::string(c.command) == "serve") {
      options.stdin_text = R"({"command":"prompt","text":"hello"})"
                           "\n";
    }
    std::vector<std::string> args = concat({c.command, "--dir", ws}, c.args);
    args = concat(args, model_args(server));
    if (std::string(c.command) == "run") args.push_back("hello");
    ProgramRun run = halyard(args, options);
    std::string line = c.line;
    // Replaces only the first "{dir}", five characters long, so each expected line must hold it
    // exactly once. Without it, find() returns npos and replace() throws std::out_of_range.
    line.replace(line.find("{dir}"), 5, dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, line);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(server.requests().empty());
  }
  // Nothing was left behind: no result file, no session.
  EXPECT_FALSE(fs::exists(dir / "afile/r.json"));
  // All cases share this workspace, so one check after the loop covers every run.
  EXPECT_FALSE(fs::exists(ws + "/.halyard/sessions")) << "a refused run opened a session";
}

}  // namespace

}  // namespace run_paths_command_test
