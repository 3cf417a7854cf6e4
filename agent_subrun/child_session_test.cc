/*
 * Runs child claims against a session store on disk in a temporary directory, covering the ordinal
 * a claim settles on, the token the child presents and the errors that come through. Each test
 * sets `subrun_ids` before its first claim, because that counter belongs to the process and would
 * otherwise carry ordinals over from earlier tests. The checks look at returned values as well as
 * the files a claim leaves under `sessions`.
 */
#include "agent_subrun/child_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_session/store.h"
#include "async/os_error.h"
#include "testing/loop.h"

namespace {

namespace fs = std::filesystem;
using agent_subrun::ChildClaim;
using agent_subrun::ChildSession;
using testing_support::run_in_loop;
using testing_support::TempDir;

ChildClaim claim(const ChildSession& children) {
  ChildClaim claimed;
  // The lambda writes to a local by reference, which works because `run_in_loop` finishes the
  // coroutine before returning; the error test also relies on exceptions coming out of it.
  run_in_loop([&]() -> async::Async<void> { claimed = co_await children.claim(); });
  return claimed;
}

TEST(ChildSession, ClaimsTheFirstFreeOrdinal) {
  struct Case {
    const char* name;
    int32_t next;
    int32_t handed_out;                 // the process counter before the claim
    std::vector<std::string> existing;  // session directories already stored
    std::vector<std::string> expected;  // the sessions of consecutive claims
  };
  // In the taken-id case, 5 is already stored, so the claim lists the children of P and finds 9 as
  // the highest one counted; max(5, 9) + 1 gives 10. The next claim starts from the counter, now
  // 10, and gets 11.
  const std::vector<Case> cases = {
      {"the first claim of a process", 1, 0, {}, {"P-sr-1"}},
      {"next lifts the first ordinal", 5, 0, {}, {"P-sr-5"}},
      {"consecutive claims on one value", 1, 0, {}, {"P-sr-1", "P-sr-2", "P-sr-3"}},
      {"an ordinal the process handed out elsewhere", 1, 3, {}, {"P-sr-4"}},
      {"a taken id moves past the highest stored child",
       5,
       0,
       {"P-sr-5", "P-sr-9", "P-sr-7-sr-20", "Q-sr-30", "P-sr-1234567890", "P-sr-x"},
       {"P-sr-10", "P-sr-11"}},
      {"a child's own children", 1, 0, {"P-sr-1-sr-1"}, {"P-sr-1-sr-2"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string root = dir / "root";
    for (const std::string& id : c.existing)
      fs::create_directories(root + "/sessions/" + id);
    agent_subrun::subrun_ids = c.handed_out;
    // Cutting at the last "-sr-" keeps nested parents whole: "P-sr-1-sr-2" yields "P-sr-1", not
    // "P".
    std::string parent = c.expected.front().substr(0, c.expected.front().rfind("-sr-"));
    ChildSession children{root, parent, c.next};
    for (const std::string& expected : c.expected) {
      ChildClaim claimed = claim(children);
      EXPECT_EQ(claimed.session, expected) << c.name;
      EXPECT_EQ(claimed.label, expected.substr(expected.rfind("-sr-") + 1)) << c.name;
      EXPECT_EQ(claimed.token.size(), 32u) << c.name;
      EXPECT_TRUE(fs::exists(root + "/sessions/" + expected + "/claim.json")) << c.name;
    }
    EXPECT_EQ(children.next, c.next) << c.name << ": a claim leaves the value as it was";
    // The retry must jump from 5 straight to 10; trying 6 on the way would have left its directory
    // behind.
    if (c.next == 5 && !c.existing.empty()) {
      EXPECT_FALSE(fs::exists(root + "/sessions/P-sr-6")) << c.name;
    }
  }
}

TEST(ChildSession, TheChildAcceptsWithTheToken) {
  TempDir dir;
  agent_subrun::subrun_ids = 0;
  ChildSession children{dir / "root", "P", 1};
  ChildClaim first = claim(children);
  ChildClaim second = claim(children);
  EXPECT_NE(first.token, second.token);
  run_in_loop([&]() -> async::Async<void> {
    agent_session::store::SessionStore store(dir / "root");
    co_await store.accept_claim(agent_session::SessionId(first.session), first.token);
  });
  EXPECT_TRUE(fs::exists(dir / "root/sessions/P-sr-1/claim.accepted"));
  EXPECT_TRUE(fs::exists(dir / "root/sessions/P-sr-2/claim.json"));
}

TEST(ChildSession, RaisesWhatTheStoreRaises) {
  TempDir dir;
  agent_subrun::subrun_ids = 0;
  // The slash makes the session id invalid. The counter has already advanced by then, so the claim
  // further down tries ordinal 2.
  ChildSession children{dir / "root", "a/b", 1};
  EXPECT_THROW(claim(children), agent_session::store::SessionIdError);
  // A file where the sessions directory belongs.
  fs::create_directories(dir / "root");
  { std::ofstream(dir / "root/sessions") << "x"; }
  ChildSession blocked{dir / "root", "P", 1};
  EXPECT_THROW(claim(blocked), async::os_error::OSError);
}

}  // namespace
