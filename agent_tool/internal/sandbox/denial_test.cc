#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "x/utf.h"

namespace agent_tool::internal::sandbox {
namespace {

TEST(SandboxDenialTest, SourceWriteDenials) {
  struct Case {
    const char* line;
    std::vector<std::string> subjects;
    bool denied;
  } cases[] = {
      {"cp: /ws/app/src/main.bdl: Operation not permitted", {}, true},
      {"PermissionError: [Errno 1] Operation not permitted: '/ws/app/tarn.pkg.json'", {}, true},
      {"mv: rename src to old: Operation not permitted", {"/ws/app/src", "src"}, false},
      {"mv: rename src/ to old/: Operation not permitted", {"/ws/app/src", "src"}, true},
      {"rm: /repo/.git/index: Operation not permitted", {"/repo", "repo"}, true},
      {"rm: /repository/x: Operation not permitted", {"/repo"}, false},
      {"mylib/x: Operation not permitted", {"lib"}, false},
      {"a.lib/x: Operation not permitted", {"lib"}, false},
      {"src/lib/x: Operation not permitted", {"lib"}, true},
      {" lib/x: Permission denied", {"lib"}, true},
      {"lib/x: Permission denied", {"lib"}, true},
      {"mylib/x lib/y: Permission denied", {"lib"}, true},
      {"touch: cannot touch 'x.txt': Operation not permitted", {"lib"}, false},
      {"error: /ws/app/src/a.bdl could not be parsed", {}, false},
      {"sh: 1: cannot create src/a.bdl: Permission denied", {}, true},
      {"{\"path\":\"/ws/app/src/a.bdl\\\"\": Operation not permitted}", {}, true},
      {"write `tarn.mod` failed: operation not permitted", {}, true},
      {"Permission denied: /ws/app/src", {"/ws/app/src"}, true},
      {"Operation not permitted: src", {"src"}, true},
      {"sh: 1: cannot create /ws/app/notes.txt: Read-only file system", {"/ws/app", "app"}, true},
      {"OSError: [Errno 30] Read-only file system: '/ws/app/x'", {"/ws/app"}, true},
      {"Read-only file system: /ws/app", {"/ws/app"}, true},
      {"mount: /mnt: Read-only file system", {"/ws/app", "app"}, false},
      {"", {"src"}, false},
      {"Operation not permitted", {"", "src"}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(source_write_denied_in_text(c.line, c.subjects), c.denied) << c.line;
}

TEST(SandboxDenialTest, EachLineIsJudgedAlone) {
  EXPECT_FALSE(source_write_denied_in_text("Operation not permitted\n/ws/app/src/a.bdl:", {}));
  EXPECT_TRUE(source_write_denied_in_text("ok\r\nrm: a.bdl: Operation not permitted\r\n", {}));
}

TEST(SandboxDenialTest, PolicyRefusal) {
  EXPECT_TRUE(output_reports_policy_refusal("x Sandbox policy blocked spawn of curl"));
  EXPECT_TRUE(output_reports_policy_refusal("@process.spawn(): Permission denied (curl)"));
  EXPECT_FALSE(output_reports_policy_refusal("Sandbox policy blocked"));
  EXPECT_FALSE(output_reports_policy_refusal("sandbox policy blocked x"));
}

TEST(SandboxDenialTest, GuidanceTexts) {
  EXPECT_EQ(x::utf::utf16_length(policy_refusal_feedback), 346u);
  EXPECT_EQ(x::utf::utf16_length(policy_refusal_escalation), 296u);
  EXPECT_EQ(policy_refusal_with_escalation,
            policy_refusal_feedback + "\n\n" + policy_refusal_escalation);
  EXPECT_EQ(x::utf::utf16_length(source_write_denial_feedback), 606u);
  EXPECT_EQ(x::utf::utf16_length(worker_write_denial_feedback), 508u);
  EXPECT_EQ(
      std::count(source_write_denial_feedback.begin(), source_write_denial_feedback.end(), '\n'),
      7);
  EXPECT_EQ(
      std::count(worker_write_denial_feedback.begin(), worker_write_denial_feedback.end(), '\n'),
      6);
}

}  // namespace
}  // namespace agent_tool::internal::sandbox
