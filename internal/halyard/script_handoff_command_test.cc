// A script call that outlives its inline window, as the scripted model of the process tests sees
// it: the real program in its default mode (a durable session) against the scripted chat fake and
// the fake toolchain. The fake waits for the job and reads its output before its next reply, so
// no process test's checks hang on how fast a loaded machine runs a script.
#include <gtest/gtest.h>

#include <string>

#include "testing/files.h"
#include "testing/run_program.h"
#include "x/json.h"

namespace script_handoff_command_test {

namespace {

using fake_chat::script;
using fake_chat::text_reply;
using fake_chat::tool_reply;
using halyard_run::base_options;
using halyard_run::concat;
using halyard_run::model_args;
using halyard_run::tool_answer;
using halyard_run::with_fake_toolchain;
using testing_support::ProgramRun;
using testing_support::TempDir;
using x::json::Json;

// Longer than the inline window on any machine: the call always moves to the background.
constexpr const char* slow_script =
    "//@ print started\n//@ sleep 6\n//@ print finished\n//@ exit 3\nfn main {}\n";

}  // namespace

TEST(ScriptHandoffCommand, TheModelSeesTheWholeOutputOfAScriptThatMovedToTheBackground) {
  TempDir dir;
  const std::string ws = dir / "ws";
  testing_support::write_text(ws + "/a.txt", "a\n");
  fake_chat::Server server(
      script({tool_reply("c1", "bdlx",
                         Json::object({{"description", "slow"}, {"source", slow_script}})),
              // The next call reads what the job left: it runs once the job has ended.
              tool_reply("c2", "bdlx",
                         Json::object({{"description", "quick"}, {"source", "//@ print quick\n"}})),
              text_reply("done")}),
      dir.path);
  const ProgramRun run = halyard_run::halyard(
      concat({"run", "--dir", ws}, concat(model_args(server), {"run", "the", "scripts"})),
      with_fake_toolchain(base_options()));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "done\n");
  const std::string slow = tool_answer(server, "c1");
  EXPECT_NE(slow.find("moved to the background as job"), std::string::npos) << slow;
  EXPECT_NE(slow.find("started\nfinished\n"), std::string::npos) << slow;
  EXPECT_NE(slow.find(" exit=3 "), std::string::npos) << slow;
  EXPECT_NE(tool_answer(server, "c2").find("quick\n"), std::string::npos);
}

}  // namespace script_handoff_command_test
