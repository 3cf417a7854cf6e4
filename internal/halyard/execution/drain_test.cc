/*
 * Tests the drains from outside, by running drain_probe as a child process in one of its modes and
 * comparing exit status and output. The drains write to the process's real standard streams, so
 * the shell redirects those to files in a temporary directory, which are read back once the child
 * has ended.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testing/loop.h"

namespace {

struct ProbeRun {
  int status;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ProbeRun run_probe(const std::string& mode) {
  testing_support::TempDir t;
  const std::string command = std::string(HALYARD_BINARY_DIR) +
                              "/internal/halyard/execution/drain_probe " + mode + " >" +
                              (t / "out") + " 2>" + (t / "err");
  const int status = std::system(command.c_str());
  // std::system returns a wait status, not the exit code, so WEXITSTATUS has to extract it.
  return {WEXITSTATUS(status), slurp(t / "out"), slurp(t / "err")};
}

TEST(Drain, JsonLinesInOrder) {
  const ProbeRun run = run_probe("jsonl");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "{\"event\":\"session_started\",\"session\":\"s1\",\"session_root\":\"/root\","
            "\"workspace_root\":null}\n"
            "{\"event\":\"assistant_message\",\"content\":\"looking\"}\n"
            "{\"event\":\"tool_result\",\"tool_call_id\":\"c1\",\"tool_name\":\"edit\","
            "\"is_error\":false,\"content\":\"ok\",\"brief\":\"edit a.bdl\"}\n"
            "{\"event\":\"agent_finished\",\"answer\":\"done\"}\n");
  EXPECT_EQ(run.err, "");
}

TEST(Drain, ManyEventsAllArriveInOrder) {
  const ProbeRun run = run_probe("many");
  std::string expected;
  for (int i = 0; i < 1000; ++i)
    expected += "{\"event\":\"agent_step\",\"step\":" + std::to_string(i) + "}\n";
  EXPECT_EQ(run.out, expected);
}

TEST(Drain, TextProgressOnStderrAnswerOnStdout) {
  const ProbeRun run = run_probe("text");
  EXPECT_EQ(run.status, 0);
  // The tool result shows its brief, "edit a.bdl", and not its content "ok".
  EXPECT_EQ(run.err, "session s1 (/root)\nlooking\n\u00b7 edit a.bdl\n");
  EXPECT_EQ(run.out, "done\n");
}

TEST(Drain, NestedDrainLeavesTheOuterSinkOpen) {
  const ProbeRun run = run_probe("nested");
  EXPECT_EQ(run.status, 0);
  // The third line is the proof: it is emitted after the inner drain has returned, so the sink
  // must still be open then.
  EXPECT_EQ(run.err, "created /outer-before\ncreated /inner\ncreated /outer-after\n");
}

TEST(Drain, BodyFailureIsRaised) {
  const ProbeRun run = run_probe("fails");
  EXPECT_EQ(run.status, 1);
  // Only the ending is fixed, because the event emitted before the failure may or may not be
  // rendered before the drain is cancelled.
  EXPECT_TRUE(run.err.ends_with("error: body failed\n")) << run.err;
}

TEST(Drain, ClosedStandardOutputFailsTheCommand) {
  testing_support::TempDir t;
  // `>&-` starts the probe with standard output closed, so the drain's write fails and that
  // failure must reach the exit status.
  const std::string command = std::string(HALYARD_BINARY_DIR) +
                              "/internal/halyard/execution/drain_probe jsonl >&- 2>" + (t / "err");
  const int status = std::system(command.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(slurp(t / "err").starts_with("error: ")) << slurp(t / "err");
}

}  // namespace
