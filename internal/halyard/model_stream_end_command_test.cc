// A model service, or a proxy in front of it, that keeps the stream open after "[DONE]": the
// real program takes its answer at "[DONE]" and closes the connection, so a turn of several
// model steps takes no longer than against a service that ends its bodies.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/git.h"
#include "testing/run_program.h"
#include "x/json.h"

namespace model_stream_end_command_test {

namespace {

using namespace run_test_support;
using testing_support::StartedProgram;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

// How long the held service keeps each body open after "[DONE]" unless the client closes it.
constexpr int kHoldMs = 60'000;
// The longest a five-step turn may take before the test gives up on it: generous for a loaded
// machine, well below five holds.
constexpr auto kRunDeadline = std::chrono::seconds(120);

// Four tool calls that each write a file, then the answer; each reply ends as `end` says.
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
    value["held_ms"] = kHoldMs;
    if (trickle_ms) value["trickle_ms"] = *trickle_ms;
    reply = x::json::to_string(value);
  }
  return script(replies);
}

struct TimedRun {
  std::optional<ProgramRun> run;  // none when the deadline passed first
  Clock::duration took{};
};

// Runs the program and waits for its end, at most kRunDeadline.
TimedRun timed_halyard(const std::vector<std::string>& args, const ProgramOptions& options) {
  TimedRun timed;
  Clock::time_point start = Clock::now();
  StartedProgram program(HALYARD_EXE, args, options);
  timed.run = program.wait_within(kRunDeadline);
  timed.took = Clock::now() - start;
  return timed;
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
  std::optional<Clock::duration> closing;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_chat::Server server(five_step_script(c.trickle_ms, c.held), dir.path);
    std::string ws = project(dir, std::string("ws-") + (c.held ? c.trickle_ms ? "t" : "s" : "c"));
    TimedRun timed = timed_halyard(
        concat({"run", "--dir", ws}, concat(model_args(server), {"write", "four", "files"})),
        base_options());
    ASSERT_TRUE(timed.run) << "the turn did not end within the deadline";
    EXPECT_EQ(timed.run->status, 0) << timed.run->err;
    EXPECT_EQ(timed.run->out, "done\n");
    EXPECT_EQ(server.requests().size(), 5u);
    for (int step = 1; step <= 4; ++step) {
      EXPECT_EQ(read_file(ws + "/step" + std::to_string(step) + ".txt"), "written\n");
    }
    if (!c.held) {
      closing = timed.took;
      continue;
    }
    // The program, not the service, ended every exchange, each right at its "[DONE]": reading
    // on for a second after each would add five.
    std::vector<int64_t> closes = server.client_closes("tail");
    EXPECT_EQ(closes.size(), 5u);
    int64_t kept_open_ms = 0;
    for (int64_t ms : closes)
      kept_open_ms += ms;
    EXPECT_LT(kept_open_ms, 2500);
    // So the turn takes what it takes against bodies that end; the room is for the noise between
    // two runs of the same turn on a loaded machine.
    ASSERT_TRUE(closing);
    EXPECT_LT(timed.took, *closing + std::chrono::milliseconds(4000))
        << "against bodies that end: "
        << std::chrono::duration_cast<std::chrono::milliseconds>(*closing).count() << " ms; here: "
        << std::chrono::duration_cast<std::chrono::milliseconds>(timed.took).count() << " ms";
  }
}

}  // namespace

}  // namespace model_stream_end_command_test
