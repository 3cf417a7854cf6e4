// The script tool inside a turn: the model runs a program and reads its output next step.
#include <gtest/gtest.h>

#include "agent_tool/bdlx/bdlx.h"
#include "testing/agent_turns.h"
#include "testing/fake_toolchain.h"

namespace agent {
namespace {

using testing::calls_reply;
using testing::items;
using testing::text_reply;
using testing::Turn;

// Runs the script tool with a fake toolchain in place of a real one, and follows the program's
// output from the tool result into the next model request.
TEST(BdlxTurn, TheModelReadsTheProgramsOutput) {
  agent_tool::internal::auto_check::testing::FakeToolchain fake;
  // Puts a file under ws, the directory that is handed to the tool as its workspace root.
  fake.write("ws/.keep", "");
  agent_tool::bdlx::BdlxSetup setup;
  setup.workspace_root = fake.dir.path + "/ws";
  Turn turn;
  turn.definitions = {agent_tool::bdlx::definition(std::move(setup))};
  turn.run(
      {calls_reply(
           {{"c1", "bdlx",
             R"({"description":"Say hello","source":"fn main { println(\"hello from the script\") }"})"}}),
       text_reply("done")});
  // One request asks for the script and one follows its result. This has to hold before the body
  // at index 1 is read.
  ASSERT_EQ(turn.requests.size(), 2u) << turn.error;
  const std::string second = x::json::to_string(turn.request_body(1));
  EXPECT_NE(second.find("hello from the script"), std::string::npos) << second;
  EXPECT_EQ(items(turn.result).back(), "terminal:finished:done");
}

}  // namespace
}  // namespace agent
