// A model service, or a proxy in front of it, that keeps the stream open after "[DONE]": the
// real program takes its answer at "[DONE]" and closes the connection itself, so a turn of
// several model steps ends though the service never ends a body. How soon after "[DONE]" it
// closes is measured by BM_RunStreamEnd_Ours in bench/run_bench.cc.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/git.h"
#include "testing/process_run.h"
#include "testing/run_program.h"
#include "x/json.h"

namespace model_stream_end_command_test {

namespace {

using namespace run_test_support;
using testing_support::StartedProgram;
using testing_support::TempDir;

// How long the test waits for a turn before it takes the program to hang: the turn takes seconds
// under the sanitizers on a loaded machine, and against bodies that stay open it never ends
// unless the program ends each exchange itself.
constexpr auto kHangDeadline = std::chrono::seconds(300);

// Four tool calls that each write a file, then the answer. A held reply's body stays open after
// "[DONE]" until the client closes it, however long that takes.
std::string five_step_script(const std::optional<int>& trickle_ms, bool held) {
  std::vector<std::string> replies;
  for (int step = 1; step <= 4; ++step) {
    std::string name = "step" + std::to_string(step) + ".txt";
    replies.push_back(tool_reply(std::string("c").append(std::to_string(step)), "write",
                                 Json::object({{"path", name}, {"content", "written\n"}})));
  }
  replies.push_back(text_reply("done"));
  if (!held) return script(replies);
  for (std::string& reply : replies) {
    Json value = x::json::parse(reply);
    value["end"] = "done_held";
    value["held_until"] = "tail";
    if (trickle_ms) value["trickle_ms"] = *trickle_ms;
    reply = x::json::to_string(value);
  }
  return script(replies);
}

// A workspace under git with one commit, as a user's project is.
std::string project(const TempDir& dir, const std::string& name) {
  std::string ws = dir / name;
  ::mkdir(ws.c_str(), 0755);
  testing_support::write_text(ws + "/README", "project\n");
  testing_support::git(ws, {"init", "-q"});
  testing_support::git(ws, {"add", "README"});
  testing_support::git(ws, {"commit", "-qm", "start"});
  return ws;
}

TEST(ModelStreamEndCommand, AFiveStepTurnIsNotHeldUpByBodiesKeptOpenAfterDone) {
  TempDir dir;
  struct Case {
    const char* name;
    bool held;
    std::optional<int> trickle_ms;
  };
  const Case cases[] = {
      {"bodies that end at [DONE]", false, std::nullopt},
      {"bodies held open in silence", true, std::nullopt},
      {"bodies held open with a comment line every 20 ms", true, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_chat::Server server(five_step_script(c.trickle_ms, c.held), dir.path);
    std::string ws = project(dir, std::string("ws-") + (c.held ? c.trickle_ms ? "t" : "s" : "c"));
    StartedProgram program(
        HALYARD_EXE,
        concat({"run", "--dir", ws}, concat(model_args(server), {"write", "four", "files"})),
        base_options());
    std::optional<ProgramRun> run = program.wait_within(kHangDeadline);
    ASSERT_TRUE(run) << "the turn never ended";
    EXPECT_EQ(run->status, 0) << run->err;
    EXPECT_EQ(run->out, "done\n");
    EXPECT_EQ(server.requests().size(), 5u);
    for (int step = 1; step <= 4; ++step) {
      EXPECT_EQ(read_file(ws + "/step" + std::to_string(step) + ".txt"), "written\n");
    }
    // The program, not the service, ended every exchange: each body was still held open when
    // the program closed it. The fake notes the last close as it sees it, which may come after
    // the program has ended.
    if (c.held) {
      testing_support::within(testing_support::run_limit,
                              [&] { return server.client_closes("tail").size() >= 5u; });
      EXPECT_EQ(server.client_closes("tail").size(), 5u);
    }
  }
}

}  // namespace

}  // namespace model_stream_end_command_test
