// A session root that cannot hold sessions stops `run` and `serve` with one line naming the root
// and the reason, before the model is asked: the real program on a workspace whose ".halyard" is
// read-only, a regular file, or a link to a missing directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/run_program.h"

namespace session_root_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::TempDir;

// Runs the program with `args` where `dir` is read-only: for root, which writes through any mode
// bits, in a mount namespace of its own where `dir` is a read-only bind mount of itself; for
// anyone else, with the directory's modes 0555.
ProgramRun halyard_with_read_only(const std::string& dir, const std::vector<std::string>& args,
                                  const ProgramOptions& options) {
  if (::geteuid() != 0) {
    fs::permissions(dir, fs::perms(0555), fs::perm_options::replace);
    return halyard(args, options);
  }
  // $0 is the directory, the rest the program and its arguments.
  const std::string bind_read_only =
      "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"";
  const std::vector<std::string> words = {"-m", "--propagation", "private", "/bin/sh",
                                          "-c", bind_read_only,  dir,       HALYARD_EXE};
  return testing_support::run_program("/usr/bin/unshare", concat(words, args), options);
}

TEST(SessionRootCommand, AnUnusableRootIsNamedWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> make;
    // What the user reads after the root's path.
    std::string reason;
    bool read_only = false;
  };
  const std::string read_only_reason =
      ::geteuid() == 0 ? "Read-only file system"
                       : "Permission denied; its modes (0555) do not let its owner write it";
  const std::vector<Case> cases = {
      {"a read-only directory", [](const std::string& root) { fs::create_directory(root); },
       read_only_reason, true},
      {"a regular file", [](const std::string& root) { std::ofstream(root) << "notes\n"; },
       "it is not a directory"},
      {"a link to a missing directory",
       [](const std::string& root) { fs::create_directory_symlink(root + "-gone", root); },
       "it is a link to a missing directory"},
  };
  const std::vector<std::string> model = {"--api-key", "k", "--api-url", "http://127.0.0.1:9/x"};
  const std::vector<std::pair<const char*, std::vector<std::string>>> commands = {
      {"run", concat(concat({"run", "--session", "s1"}, model), {"go"})},
      {"serve", concat({"serve", "--session", "s1"}, model)},
  };
  for (const Case& c : cases) {
    for (const auto& [command, words] : commands) {
      SCOPED_TRACE(std::string(c.name) + ", " + command);
      TempDir temp;
      const std::string ws = fs::canonical(temp.path).string() + "/ws";
      fs::create_directory(ws);
      const std::string root = ws + "/.halyard";
      c.make(root);
      ProgramOptions options = base_options();
      options.stdin_text = R"({"command":"prompt","text":"go"})"
                           "\n";
      const std::vector<std::string> args =
          concat({words[0], "--dir", ws}, std::vector(words.begin() + 1, words.end()));
      ProgramRun run =
          c.read_only ? halyard_with_read_only(root, args, options) : halyard(args, options);
      EXPECT_EQ(run.status, 1);
      // A run announces its session on standard error first, as it always does.
      const std::string announced =
          std::string(command) == "run" ? "session s1 (" + root + ")\n" : "";
      EXPECT_EQ(run.err,
                announced + "error: cannot keep sessions in " + root + ": " + c.reason + "\n");
      EXPECT_EQ(run.out, "");
    }
  }
}

}  // namespace

}  // namespace session_root_command_test
