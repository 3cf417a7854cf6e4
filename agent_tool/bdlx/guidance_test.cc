/*
 * Runs refusal_guidance in an event loop and checks which advice comes back. No sandbox is passed,
 * so the tests exercise the policy detector alone: plain text for the choice of advice, and
 * written log files for chunk borders and the two scan windows of a large log.
 */
#include "agent_tool/bdlx/guidance.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/loop.h"

namespace agent_tool::bdlx {
namespace {

namespace sandbox = ::agent_tool::internal::sandbox;
using async::Async;
using testing_support::run_in_loop;
using testing_support::TempDir;

std::optional<std::string> guidance(std::optional<std::string> log, std::string text,
                                    std::optional<std::int64_t> status, bool escalation = false,
                                    bool policy = true) {
  std::optional<std::string> result;
  run_in_loop([&]() -> Async<void> {
    result = co_await refusal_guidance(std::nullopt, log, text, status, escalation, policy);
  });
  return result;
}

TEST(BdlxGuidance, PolicyRefusals) {
  const std::string refusal = "Sandbox policy blocked spawn: ls";
  EXPECT_FALSE(guidance(std::nullopt, refusal, 0));
  // A run without an exit status is not a success, so the refusal is still reported.
  EXPECT_EQ(guidance(std::nullopt, refusal, std::nullopt), sandbox::policy_refusal_feedback);
  EXPECT_EQ(guidance(std::nullopt, refusal, 1, true), sandbox::policy_refusal_with_escalation);
  // With the policy flag off and no sandbox there is no detector left to run.
  EXPECT_FALSE(guidance(std::nullopt, refusal, 1, false, false));
  EXPECT_FALSE(guidance(std::nullopt, "plain failure", 1));
  // The text holds the refusal, but the log takes its place and cannot be opened, so nothing is
  // found.
  EXPECT_FALSE(guidance(std::string("/nonexistent/output.log"), refusal, 1));
}

TEST(BdlxGuidance, LogScanWindowsAndChunks) {
  TempDir dir;
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  // A marker split across two 64 KiB reads inside one line is still seen.
  const std::string marker = "Sandbox policy blocked write: /x";
  // The first read ends ten bytes into the marker, after "Sandbox po". The 65536 units carried are
  // one below the limit, so the line is kept whole and the second read completes it.
  std::string split(65536 - 10, 'a');
  split += marker + "\n";
  EXPECT_TRUE(guidance(write("split.log", split), "", 1));
  // A marker broken by a line feed is not.
  EXPECT_FALSE(guidance(write("broken.log", "Sandbox policy\n blocked write: /x\n"), "", 1));
  // A 40 MiB log is read only at its first and last 16 MiB.
  std::string big(40u << 20, 'b');
  // Gives the marker a line of its own at 20 MiB, between the windows of 0 to 16 and 24 to 40 MiB.
  big[(20u << 20) - 1] = '\n';
  big.replace(20u << 20, marker.size(), marker);
  EXPECT_FALSE(guidance(write("middle.log", big), "", 1));
  std::string tail(40u << 20, 'b');
  // The tail window holds no newline, so the marker has to be found in the carried text of an
  // overlong line and not in a finished one.
  tail.replace(tail.size() - marker.size() - 1, marker.size(), marker);
  EXPECT_TRUE(guidance(write("tail.log", tail), "", 1));
}

}  // namespace
}  // namespace agent_tool::bdlx
