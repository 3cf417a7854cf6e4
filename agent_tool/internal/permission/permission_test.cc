#include "agent_tool/internal/permission/permission.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "agent_tool/internal/error.h"
#include "testing/loop.h"

namespace agent_tool::internal::permission {
namespace {

using agent_runtime::ApprovalChannel;
using agent_runtime::ApprovalOutcome;
using agent_runtime::ApprovalRequest;
using testing_support::run_in_loop;
using testing_support::TempDir;
using x::json::Json;

void put(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A channel that records what it was asked, whether the permit was free meanwhile, runs a
// change of the caller's and answers `outcome`.
struct FakeDesk {
  ApprovalOutcome outcome = ApprovalOutcome::AllowedOnce;
  std::function<void()> meanwhile;
  std::vector<ApprovalRequest> requests;
  std::vector<int32_t> free_permits;
  FileStateMap* map = nullptr;

  ApprovalChannel channel() {
    return ApprovalChannel{[this](ApprovalRequest request) -> async::Async<ApprovalOutcome> {
      requests.push_back(std::move(request));
      free_permits.push_back(map->free_permits());
      if (meanwhile) meanwhile();
      co_return outcome;
    }};
  }
};

struct Call {
  std::vector<std::string> targets;
  std::string path;
  std::optional<std::string> reason;
  bool with_channel = true;
  std::optional<std::string> scope_root;
};

struct Answer {
  std::optional<WriteScope> scope;
  std::string failure;  // empty when authorize returned
};

Answer run_authorize(const Call& call, FakeDesk& desk) {
  Answer answer;
  FileStateMap map;
  desk.map = &map;
  run_in_loop([&]() -> async::Async<void> {
    std::optional<WriteScope> scope;
    if (call.scope_root) {
      auto made = co_await WriteScope::create(*call.scope_root);
      scope = std::get<WriteScope>(std::move(made));
    }
    std::optional<ApprovalChannel> channel;
    if (call.with_channel) channel = desk.channel();
    auto body = [&](AccessPermit& permit) -> async::Async<void> {
      try {
        auto asking = authorize(call.targets, call.path, "write",
                                Json::object({{"path", call.path}, {"content", "x"}}), map, permit,
                                scope, channel, call.reason);
        answer.scope = co_await std::move(asking);
      } catch (const std::exception& error) {
        answer.failure = error::failure_message(one_line(error));
      }
    };
    co_await map.with_access(body);
  });
  EXPECT_EQ(map.free_permits(), 1);
  return answer;
}

TEST(WriteApprovalTest, NothingToApprove) {
  TempDir dir;
  put(dir / "a.txt", "a");
  FakeDesk desk;
  Answer none = run_authorize({{dir / "a.txt"}, dir / "a.txt", {}, true, {}}, desk);
  EXPECT_EQ(none.failure, "");
  EXPECT_FALSE(none.scope.has_value());
  Answer inside = run_authorize({{dir / "a.txt"}, dir / "a.txt", {}, true, dir.path}, desk);
  EXPECT_EQ(inside.failure, "");
  ASSERT_TRUE(inside.scope.has_value());
  EXPECT_TRUE(inside.scope->grants().empty());
  EXPECT_TRUE(desk.requests.empty());
}

TEST(WriteApprovalTest, NoChannel) {
  TempDir dir;
  put(dir / "a.bdl", "a");
  FakeDesk desk;
  Answer answer = run_authorize(
      {{dir / "a.bdl"}, dir / "a.bdl", "overwrite existing source file", false, {}}, desk);
  EXPECT_EQ(answer.failure,
            "overwrite existing source file; operation requires approval, but this session has "
            "no approval channel");
}

TEST(WriteApprovalTest, Outcomes) {
  struct Case {
    ApprovalOutcome outcome;
    std::string failure;
  } cases[] = {
      {ApprovalOutcome::AllowedOnce, ""},
      {ApprovalOutcome::Rejected,
       "operation approval rejected; no changes made. Do not retry without new user "
       "instructions"},
      {ApprovalOutcome::Cancelled, "operation approval cancelled; no changes made"},
      {ApprovalOutcome::Unavailable, "operation approval unavailable; no changes made"},
  };
  TempDir dir;
  put(dir / "a.bdl", "a");
  for (const Case& c : cases) {
    SCOPED_TRACE(agent_runtime::to_string(c.outcome));
    FakeDesk desk;
    desk.outcome = c.outcome;
    Answer answer = run_authorize(
        {{dir / "a.bdl"}, dir / "a.bdl", "overwrite existing source file", true, {}}, desk);
    EXPECT_EQ(answer.failure, c.failure);
    ASSERT_EQ(desk.requests.size(), 1u);
    EXPECT_EQ(desk.requests[0].tool_name, "write");
    EXPECT_EQ(desk.requests[0].detail, dir / "a.bdl" + " (overwrite existing source file)");
    EXPECT_EQ(desk.requests[0].body,
              "{\n  \"path\": \"" + dir / "a.bdl" + "\",\n  \"content\": \"x\"\n}");
    // The permit was given up while the user was asked.
    EXPECT_EQ(desk.free_permits, std::vector<int32_t>{1});
  }
}

TEST(WriteApprovalTest, TargetChangedWhileAsking) {
  TempDir dir;
  put(dir / "a.bdl", "a");
  ::mkdir((dir / "d").c_str(), 0755);
  put(dir / "d/x", "1");
  ::mkfifo((dir / "pipe").c_str(), 0644);
  struct Case {
    const char* name;
    std::string target;
    bool scoped;
    std::function<void()> change;
    std::string failure;
  } cases[] = {
      {"file content", dir / "a.bdl", false, [&] { put(dir / "a.bdl", "b"); },
       "target changed while awaiting approval; reconsider and request approval again"},
      {"file replaced by the same bytes", dir / "a.bdl", false,
       [&] {
         ::unlink((dir / "a.bdl").c_str());
         put(dir / "a.bdl", "b");
       },
       ""},
      {"missing file created (scoped)", dir / "new.bdl", true, [&] { put(dir / "new.bdl", ""); },
       "target changed while awaiting approval; reconsider and request approval again"},
      {"directory entry's content", dir / "d", false, [&] { put(dir / "d/x", "2"); }, ""},
      {"directory entry added", dir / "d", false, [&] { put(dir / "d/y", ""); },
       "target changed while awaiting approval; reconsider and request approval again"},
      {"named pipe", dir / "pipe", false, nullptr,
       "unsupported filesystem target: " + dir / "pipe"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesk desk;
    desk.meanwhile = c.change;
    std::optional<std::string> root;
    if (c.scoped) root = dir.path;
    Answer answer = run_authorize({{c.target}, c.target, "reason", true, root}, desk);
    EXPECT_EQ(answer.failure, c.failure);
    if (std::string(c.name) == "named pipe") {
      EXPECT_TRUE(desk.requests.empty());
    }
  }
}

TEST(WriteApprovalTest, ScopeRefusalsAndGrants) {
  TempDir dir;
  TempDir outside;
  ::mkdir((dir / "root").c_str(), 0755);
  put(outside / "o.txt", "o");
  const std::string root = dir / "root";
  char real_outside[PATH_MAX];
  ASSERT_NE(::realpath(outside.path.c_str(), real_outside), nullptr);
  char real_root[PATH_MAX];
  ASSERT_NE(::realpath(root.c_str(), real_root), nullptr);
  const std::string target = outside / "o.txt";

  FakeDesk desk;
  Answer answer = run_authorize({{target}, target, "my reason", true, root}, desk);
  EXPECT_EQ(answer.failure, "");
  ASSERT_EQ(desk.requests.size(), 1u);
  EXPECT_EQ(desk.requests[0].detail, target + " (my reason; write blocked: " + target +
                                         ": path resolves outside the writable root " + real_root +
                                         " (through a symlink or ..))");
  ASSERT_TRUE(answer.scope.has_value());
  std::optional<std::string> denied;
  run_in_loop([&]() -> async::Async<void> {
    std::string checked = target;
    denied = co_await answer.scope->deny_reason(std::move(checked));
  });
  EXPECT_FALSE(denied.has_value()) << *denied;

  FakeDesk silent;
  Answer no_channel = run_authorize({{target}, target, {}, false, root}, silent);
  EXPECT_EQ(no_channel.failure,
            "write blocked: " + target + ": path resolves outside the writable root " + real_root +
                " (through a symlink or ..); operation requires approval, but this session has no "
                "approval channel");

  Answer backslash = run_authorize({{root + "/a\\b"}, root + "/a\\b", "r", true, root}, silent);
  EXPECT_EQ(backslash.failure,
            "invalid write target: path contains a backslash, which this platform treats as a "
            "filename byte; confined writes refuse it");
  EXPECT_TRUE(silent.requests.empty());
}

TEST(WriteApprovalTest, IndentedJson) {
  EXPECT_EQ(indented_json(Json::object()), "{}");
  EXPECT_EQ(indented_json(Json::object({{"a", Json::array()},
                                        {"b", Json::array({1, "x"})},
                                        {"c", Json::object({{"d", nullptr}})}})),
            "{\n  \"a\": [],\n  \"b\": [\n    1,\n    \"x\"\n  ],\n  \"c\": {\n    \"d\": null\n  "
            "}\n}");
}

TEST(WriteApprovalTest, StreamedDigest) {
  TempDir dir;
  std::string big(200 * 1024 + 7, 'q');
  put(dir / "big", big);
  ::symlink((dir / "big").c_str(), (dir / "link").c_str());
  std::optional<std::string> followed, unfollowed, direct;
  run_in_loop([&]() -> async::Async<void> {
    direct = co_await regular_file_digest(dir / "big", false);
    followed = co_await regular_file_digest(dir / "link", true);
    unfollowed = co_await regular_file_digest(dir / "link", false);
  });
  EXPECT_EQ(direct, content_digest(big));
  EXPECT_EQ(followed, content_digest(big));
  EXPECT_FALSE(unfollowed.has_value());
}

}  // namespace
}  // namespace agent_tool::internal::permission
