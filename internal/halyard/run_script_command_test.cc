// scripts/run.sh keeps standard output for halyard: `bash scripts/run.sh run ... > answer.txt`
// holds the answer alone, and a serve started through it opens its stream with its own first
// line, whatever the installer and the build print. The real script runs here with stand-ins for
// the package query and cmake, which print what the real ones print on a build with nothing to do
// and put this build's program where the Release build would.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/run_program.h"

namespace run_script_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::TempDir;

// Prints what cmake prints on standard output for a build with nothing to do, and puts this
// build's program where the Release build would.
constexpr const char* fake_cmake = R"(#!/bin/sh
echo '-- Configuring done'
if [ "$1" = --build ]; then
  echo '[0/2] Re-checking globbed directories...'
  echo '[1/1] cd archive && cmake -E copy halyard bin/halyard'
  mkdir -p build/release/archive/bin
  ln -sf "$HALYARD_TEST_PROGRAM" build/release/archive/bin/halyard
fi
)";

// A copy of the scripts the command runs, and a bin directory of stand-ins for PATH.
struct ScriptTree {
  TempDir dir;
  std::string root = dir / "tree";
  std::string bin = dir / "bin";

  ScriptTree() {
    fs::create_directories(root + "/scripts");
    fs::create_directories(bin);
    for (const char* script : {"run.sh", "deps.sh", "demo.sh"}) {
      fs::copy_file(std::string(HALYARD_SOURCE_DIR) + "/scripts/" + script,
                    root + "/scripts/" + script);
    }
    testing_support::write_text(bin + "/dpkg-query", "#!/bin/sh\nprintf 'install ok installed'\n",
                                0755);
    testing_support::write_text(bin + "/cmake", fake_cmake, 0755);
  }

  ProgramOptions options() const {
    ProgramOptions options = base_options();
    const char* path = getenv("PATH");
    options.set_env["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
    options.set_env["TMPDIR"] = dir.path;
    options.set_env["HALYARD_TEST_PROGRAM"] = HALYARD_EXE;
    return options;
  }
};

TEST(RunScriptCommand, StandardOutputHoldsOnlyWhatHalyardWrites) {
  ScriptTree tree;
  ProgramRun help = halyard({"--help"}, base_options());
  ASSERT_EQ(help.status, 0) << help.err;

  std::string ws = tree.dir / "ws";
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  fake_chat::Server server(script({text_reply("hi from the model")}), tree.dir.path);
  std::string prompt_line = R"({"command":"prompt","text":"say hi"})"
                            "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_text;
    std::string out;  // the whole standard output; "" for a serve's events
  };
  const std::vector<Case> cases = {
      {"a command that only prints", {"--help"}, "", help.out},
      {"a run whose answer is redirected",
       concat(concat({"run", "--dir", ws}, model_args(server)), {"say hi"}), "",
       "hi from the model\n"},
      {"a serve's event stream", concat({"serve", "--dir", ws}, model_args(server)), prompt_line,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramOptions options = tree.options();
    options.stdin_text = c.stdin_text;
    ProgramRun run = testing_support::run_program(
        "/bin/bash", concat({tree.root + "/scripts/run.sh"}, c.args), options);
    EXPECT_EQ(run.status, 0) << run.err;
    if (!c.out.empty()) {
      EXPECT_EQ(run.out, c.out);
    } else {
      // Every line is one of the serve's events, from the first on.
      ASSERT_FALSE(run.out.empty()) << run.err;
      std::istringstream lines(run.out);
      for (std::string line; std::getline(lines, line);) {
        Json event = x::json::parse(line);
        EXPECT_TRUE(event.find("event") != nullptr) << line;
      }
    }
    // The build's lines are still shown, on standard error.
    EXPECT_NE(run.err.find("[0/2] Re-checking globbed directories..."), std::string::npos)
        << run.err;
  }
}

}  // namespace

}  // namespace run_script_command_test
