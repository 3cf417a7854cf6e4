/*
 * Checks how an approval policy is chosen from the command line's state, and how an approval
 * request travels through a desk to an outcome and a pair of events. Most desk tests share one
 * shape: a task asks, a short sleep lets the request open, and the test then settles, cancels or
 * withdraws it. Outcomes land in variables captured by reference, while with_events collects the
 * emitted lines for comparison once the loop has ended. Desks built with the fixed salt "S" number
 * their requests from ap-S-1, which is why the expected ids can be written out.
 */
#include "internal/halyard/execution/approval.h"

#include <gtest/gtest.h>

#include <vector>

#include "async/task_group.h"
#include "halyard_protocol/emit.h"
#include "testing/loop.h"

namespace {

namespace execution = internal::halyard::execution;
using execution::ApprovalOutcome;
using execution::ApprovalPolicy;

// Folds a policy and a refusal into one string, so a single table column can expect either. Only
// ApprovalPolicyError is turned into text; another exception would escape and fail the test.
std::string policy_or_error(const std::optional<std::string>& value, bool from_command_line,
                            bool can_ask, bool delegated) {
  try {
    switch (execution::approval_policy(value, from_command_line, can_ask, delegated)) {
      case ApprovalPolicy::Ask:
        return "ask";
      case ApprovalPolicy::Never:
        return "never";
      case ApprovalPolicy::Always:
        return "always";
    }
  } catch (const execution::ApprovalPolicyError& error) {
    return error.what();
  }
  return "?";
}

TEST(ApprovalPolicy, Values) {
  struct Case {
    std::optional<std::string> value;
    bool from_command_line;
    bool can_ask;
    bool delegated;
    std::string expected;
  };
  const std::string ask_refusal =
      "--approval ask needs a controller to ask: this command reads no commands, so use never "
      "(refuse escalation) or always (grant it unasked)";
  const std::string delegated_refusal =
      "a delegated run (--cancel-on-stdin-eof) refuses every escalation: --approval must be never";
  // The value is trimmed but case-sensitive: " always " is accepted, "ALWAYS" is refused and
  // quoted as given. In a delegated run the source matters: "always" from the command line is
  // refused, but from elsewhere it yields never, and there even "bogus" is not rejected.
  const Case cases[] = {
      {std::nullopt, false, false, false, "never"},
      {" always ", true, false, false, "always"},
      {"never", true, true, false, "never"},
      {"ALWAYS", true, false, false,
       "unknown --approval value: ALWAYS (use ask, never, or always)"},
      {"", true, false, false, "unknown --approval value:  (use ask, never, or always)"},
      {"ask", true, false, false, ask_refusal},
      {"ask", true, true, false, "ask"},
      {"always", true, false, true, delegated_refusal},
      {" never\t", true, false, true, "never"},
      {"always", false, false, true, "never"},
      {"bogus", false, false, true, "never"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy_or_error(c.value, c.from_command_line, c.can_ask, c.delegated), c.expected)
        << c.value.value_or("<none>");
  }
}

// The first three words also appear as the outcome of approval_resolved events in the tests below.
TEST(ApprovalOutcomeWord, Words) {
  EXPECT_EQ(execution::approval_outcome_word(ApprovalOutcome::AllowedOnce), "allowed_once");
  EXPECT_EQ(execution::approval_outcome_word(ApprovalOutcome::Rejected), "rejected");
  EXPECT_EQ(execution::approval_outcome_word(ApprovalOutcome::Cancelled), "cancelled");
  EXPECT_EQ(execution::approval_outcome_word(ApprovalOutcome::Unavailable), "unavailable");
}

// Runs `body` with the event sink open and returns the JSON lines emitted meanwhile.
std::vector<std::string> with_events(std::function<async::Async<void>()> body) {
  std::vector<std::string> lines;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    halyard_protocol::emit::open();
    // Created before the body runs, so the drain already holds the sink when the first event is
    // emitted.
    async::Async<void> drained = halyard_protocol::emit::drain(
        [&](const halyard_protocol::Event& event) -> async::Async<void> {
          std::string line = halyard_protocol::emit::event_line(event);
          // Drops the line's terminator, so expectations can be written as bare JSON.
          line.pop_back();
          lines.push_back(std::move(line));
          co_return;
        });
    co_await body();
    // The sink must be closed before the drain is awaited: an open sink may still bring events, so
    // the drain would not end.
    halyard_protocol::emit::close();
    co_await std::move(drained);
  });
  return lines;
}

agent_runtime::ApprovalRequest request(std::string tool) {
  return {std::move(tool), "overwrite src/a.bdl", std::nullopt};
}

TEST(ApprovalDesk, SettledRequestsInAnyOrder) {
  // Sized up front because each task writes its own slot by index, whichever finishes first.
  std::vector<ApprovalOutcome> outcomes(2);
  const std::vector<std::string> events = with_events([&]() -> async::Async<void> {
    auto desk = std::make_shared<execution::ApprovalDesk>("S");
    co_await async::with_task_group([&](async::TaskGroup<>& group) -> async::Async<void> {
      // Spawn order decides the ids: this ask becomes ap-S-1 and the next one ap-S-2.
      group.spawn_bg(
          [&]() -> async::Async<void> { outcomes[0] = co_await desk->ask(request("write")); });
      group.spawn_bg([&]() -> async::Async<void> {
        agent_runtime::ApprovalRequest with_body{"remove", "3 files", std::string("a\nb")};
        outcomes[1] = co_await desk->ask(std::move(with_body));
      });
      // Gives both tasks a turn to open their requests; without it there would be nothing to count
      // or settle yet.
      co_await async::sleep(1);
      EXPECT_EQ(desk->open_requests(), 2u);
      // Settling runs against the order of asking. ap-S-9 matches no request and changes nothing,
      // and the second answer for ap-S-1 comes too late: its outcome stays AllowedOnce and no
      // fifth event appears.
      desk->settle("ap-S-2", false);
      desk->settle("ap-S-9", true);
      desk->settle("ap-S-1", true);
      desk->settle("ap-S-1", false);
    });
    EXPECT_EQ(desk->open_requests(), 0u);
    // Settling after the asks have returned is ignored too, and emits nothing.
    desk->settle("ap-S-1", true);
  });
  EXPECT_EQ(outcomes[0], ApprovalOutcome::AllowedOnce);
  EXPECT_EQ(outcomes[1], ApprovalOutcome::Rejected);
  EXPECT_EQ(
      events,
      (std::vector<std::string>{
          R"({"event":"approval_requested","id":"ap-S-1","tool_name":"write","detail":"overwrite src/a.bdl","body":null})",
          R"({"event":"approval_requested","id":"ap-S-2","tool_name":"remove","detail":"3 files","body":"a\nb"})",
          R"({"event":"approval_resolved","id":"ap-S-2","outcome":"rejected"})",
          R"({"event":"approval_resolved","id":"ap-S-1","outcome":"allowed_once"})",
      }));
}

TEST(ApprovalDesk, CancelledAskIsResolvedAsCancelled) {
  const std::vector<std::string> events = with_events([&]() -> async::Async<void> {
    auto desk = std::make_shared<execution::ApprovalDesk>("S");
    co_await async::with_task_group([&](async::TaskGroup<>& group) -> async::Async<void> {
      // Uses spawn rather than spawn_bg because the test needs the task's handle to cancel this
      // one ask.
      async::Task<ApprovalOutcome> asking =
          group.spawn([&]() { return desk->ask(request("write")); }, false, true);
      co_await async::sleep(1);
      asking.cancel();
    });
    // A cancelled ask takes its request off the desk, so the late settle below finds nothing and
    // the event count stays at two.
    EXPECT_EQ(desk->open_requests(), 0u);
    desk->settle("ap-S-1", true);
  });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], R"({"event":"approval_resolved","id":"ap-S-1","outcome":"cancelled"})");
}

TEST(ApprovalDesk, WithdrawAllCancelsOpenAndLaterAsks) {
  // Both start at a value the test does not expect, so an ask that never stored its outcome would
  // be noticed.
  ApprovalOutcome first = ApprovalOutcome::AllowedOnce;
  ApprovalOutcome later = ApprovalOutcome::AllowedOnce;
  const std::vector<std::string> events = with_events([&]() -> async::Async<void> {
    auto desk = std::make_shared<execution::ApprovalDesk>("S");
    co_await async::with_task_group([&](async::TaskGroup<>& group) -> async::Async<void> {
      group.spawn_bg([&]() -> async::Async<void> { first = co_await desk->ask(request("write")); });
      co_await async::sleep(1);
      desk->withdraw_all();
    });
    // Returns without anyone settling it, because withdraw_all has closed the desk. Were the
    // request opened instead, this await would have nobody to end it.
    later = co_await desk->ask(request("write"));
    EXPECT_TRUE(desk->closed());
  });
  EXPECT_EQ(first, ApprovalOutcome::Cancelled);
  EXPECT_EQ(later, ApprovalOutcome::Cancelled);
  EXPECT_EQ(events.size(), 2u) << "no events for the ask on the closed desk";
}

TEST(ApprovalChannel, ByPolicy) {
  auto desk = std::make_shared<execution::ApprovalDesk>("S");
  // Never yields no channel at all, so a caller has to test the optional before asking.
  EXPECT_FALSE(execution::approval_channel(ApprovalPolicy::Never, desk));
  std::vector<ApprovalOutcome> outcomes;
  const std::vector<std::string> events = with_events([&]() -> async::Async<void> {
    // This channel grants each request without a settle call, yet still goes through the desk for
    // ids and events. Two asks give four events, requested and resolved in turn, so the
    // resolutions sit at indexes 1 and 3.
    std::optional<agent_runtime::ApprovalChannel> always =
        execution::approval_channel(ApprovalPolicy::Always, desk);
    outcomes.push_back(co_await always->ask(request("write")));
    outcomes.push_back(co_await always->ask(request("remove")));
  });
  EXPECT_EQ(outcomes, (std::vector<ApprovalOutcome>{ApprovalOutcome::AllowedOnce,
                                                    ApprovalOutcome::AllowedOnce}));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], R"({"event":"approval_resolved","id":"ap-S-1","outcome":"allowed_once"})");
  EXPECT_EQ(events[3], R"({"event":"approval_resolved","id":"ap-S-2","outcome":"allowed_once"})");
  EXPECT_EQ(desk->open_requests(), 0u);
}

TEST(ApprovalChannel, AskWaitsForTheDeskAndKeepsItAlive) {
  std::vector<ApprovalOutcome> outcomes;
  const std::vector<std::string> events = with_events([&]() -> async::Async<void> {
    auto desk = std::make_shared<execution::ApprovalDesk>("S");
    std::optional<agent_runtime::ApprovalChannel> channel =
        execution::approval_channel(ApprovalPolicy::Ask, desk);
    co_await async::with_task_group([&](async::TaskGroup<>& group) -> async::Async<void> {
      group.spawn_bg([&]() -> async::Async<void> {
        outcomes.push_back(co_await channel->ask(request("remove")));
      });
      co_await async::sleep(1);
      desk->settle("ap-S-1", true);
    });
    co_await async::with_task_group([&](async::TaskGroup<>& group) -> async::Async<void> {
      group.spawn([&]() { return channel->ask(request("write")); }, false, true);
      // The spawned function reaches `channel` by reference, so it must have run before the reset
      // below; this sleep gives it that turn.
      co_await async::sleep(1);
      // The waiting ask holds the desk: dropping every other reference frees nothing under it.
      channel.reset();
      desk.reset();
      co_await async::sleep(1);
      // Nobody can settle ap-S-2 any more, so the group is ended by cancelling the waiting ask.
      // That gives the cancelled event but adds no outcome, hence the single entry expected in
      // `outcomes`.
      group.return_immediately();
    });
  });
  EXPECT_EQ(outcomes, std::vector<ApprovalOutcome>{ApprovalOutcome::AllowedOnce});
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], R"({"event":"approval_resolved","id":"ap-S-1","outcome":"allowed_once"})");
  EXPECT_EQ(events[3], R"({"event":"approval_resolved","id":"ap-S-2","outcome":"cancelled"})");
}

TEST(ApprovalDesk, CreatedWithASalt) {
  testing_support::run_in_loop([]() -> async::Async<void> {
    std::shared_ptr<execution::ApprovalDesk> desk = co_await execution::ApprovalDesk::create(42);
    const std::string id = desk->next_id();
    // Only the shape is checked, because the middle part is not fixed here. "ap-" and "-1" take 5
    // characters, so a size above 8 leaves at least 4 for the middle.
    EXPECT_TRUE(id.starts_with("ap-")) << id;
    EXPECT_TRUE(id.ends_with("-1")) << id;
    EXPECT_GT(id.size(), 8u);
  });
}

}  // namespace
