/*
 * Checks which inputs count as content, which ones wake a waiting turn, and how the queue behaves
 * around an external source, a failing source and a closed queue. Tests of plain queueing call
 * AgentRuntime directly, while those that await run inside run_in_loop. The wake-up test depends
 * on the exact order of its pauses, because it tells a missed wake-up from a wrong one by the
 * order of log entries.
 */
#include "agent_runtime/agent_runtime.h"

#include <gtest/gtest.h>

#include "async/coroutine.h"
#include "async/task_group.h"
#include "testing/loop.h"

namespace agent_runtime {
namespace {

using async::pause;
using halyard_protocol::Content;
using halyard_protocol::ContentPart;

halyard_protocol::Image tiny_png() {
  static const char png[] =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJg"
      "gg==";
  // std::get throws if the decode gave anything but an Image, so a damaged literal fails the test
  // that uses it.
  return std::get<halyard_protocol::Image>(halyard_protocol::Image::from_base64("image/png", png));
}

TEST(SteerInput, HasContent) {
  struct Case {
    const char* name;
    SteerInput input;
    bool expected;
  };
  const Case cases[] = {
      {"blank prompt", SteerInput::prompt(Content::text_only(" \n\t")), false},
      {"empty prompt", SteerInput::prompt(Content{}), false},
      {"text prompt", SteerInput::prompt(Content::text_only("go")), true},
      {"image only", SteerInput::prompt(Content{{ContentPart::image(tiny_png())}}), true},
      {"blank notice", SteerInput::notice("  "), false},
      {"notice", SteerInput::notice("job done"), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.input.has_content(), c.expected) << c.name;
}

TEST(AgentRuntime, QueueWakesOnlyForPromptsOrForced) {
  struct Case {
    const char* name;
    SteerInput input;
    bool force;
    bool wakes;
  };
  // A wake needs both a request and content: the blank prompt asks but has no content, the plain
  // notice has content but doesn't ask, and the forced blank notice asks in vain.
  const Case cases[] = {
      {"blank prompt", SteerInput::prompt(Content::text_only(" ")), false, false},
      {"image prompt", SteerInput::prompt(Content{{ContentPart::image(tiny_png())}}), false, true},
      {"notice", SteerInput::notice("n"), false, false},
      {"forced notice", SteerInput::notice("n"), true, true},
      {"forced blank", SteerInput::notice(""), true, false},
  };
  for (const auto& c : cases) {
    AgentRuntime runtime("/ws");
    runtime.queue_steer(c.input, c.force);
    EXPECT_EQ(runtime.user_input_ready, c.wakes) << c.name;
    // Blank inputs are queued too, so each case drains exactly one, whether it woke or not.
    EXPECT_EQ(runtime.drain_steers().size(), 1u) << c.name;
    EXPECT_FALSE(runtime.user_input_ready);
  }
}

TEST(AgentRuntime, PendingSteersPullsExternalAndDropsEmpty) {
  int pulls = 0;
  AgentRuntime runtime("/ws", std::nullopt, [&]() -> async::Async<std::vector<SteerInput>> {
    ++pulls;
    co_return std::vector<SteerInput>{SteerInput::prompt(Content::text_only("p1")),
                                      SteerInput::notice(" "),
                                      SteerInput::prompt(Content::text_only("p2"))};
  });
  // The two inputs queued here come before the three pulled ones. Of the five, the empty prompt
  // and the blank notice are dropped, which leaves "queued", "p1" and "p2" in that order.
  runtime.queue_steer(SteerInput::notice("queued"));
  runtime.queue_steer(SteerInput::prompt(Content::text_only("")));
  std::vector<SteerInput> taken;
  testing_support::run_in_loop(
      [&]() -> async::Async<void> { taken = co_await runtime.pending_steers(); });
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].if_notice()->text, "queued");
  EXPECT_EQ(taken[1].if_prompt()->content.text(), "p1");
  EXPECT_EQ(taken[2].if_prompt()->content.text(), "p2");
  EXPECT_EQ(pulls, 1);
  // Taking the inputs clears the flag that the pulled prompts set.
  EXPECT_FALSE(runtime.user_input_ready);
}

TEST(AgentRuntime, FailingExternalSourceIsDroppedOnce) {
  int calls = 0;
  AgentRuntime runtime("/ws", std::nullopt, [&]() -> async::Async<std::vector<SteerInput>> {
    ++calls;
    throw std::runtime_error("mailbox gone");
    // Never reached, but co_return is what makes this lambda a coroutine rather than a plain
    // function that throws.
    co_return std::vector<SteerInput>{};
  });
  runtime.queue_steer(SteerInput::prompt(Content::text_only("hi")));
  testing_support::run_in_loop([&]() -> async::Async<void> {
    auto first = co_await runtime.pending_steers();
    EXPECT_EQ(first.size(), 1u);
    // The first call took the queued prompt despite the failure and dropped the source, so this
    // one finds an empty queue and leaves calls at 1.
    auto second = co_await runtime.pending_steers();
    EXPECT_TRUE(second.empty());
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(runtime.take_external_input_failure(), "mailbox gone");
  EXPECT_FALSE(runtime.take_external_input_failure().has_value());
}

TEST(AgentRuntime, WaitForUserInput) {
  AgentRuntime runtime("/ws");
  std::vector<std::string> log;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    runtime.queue_steer(SteerInput::prompt(Content::text_only("early")));
    co_await runtime.wait_for_user_input();  // queued before the wait: returns at once
    log.push_back("early seen");
    // Lowers the flag that "early" raised; otherwise the task spawned below would pass its wait at
    // once and log "woken" first.
    auto taken = co_await runtime.pending_steers();
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> async::Async<void> {
      group.spawn([&]() -> async::Async<void> {
        co_await runtime.wait_for_user_input();
        log.push_back("woken");
      });
      // Gives the spawned task a turn to reach its wait before the notice is queued.
      co_await pause();
      runtime.queue_steer(SteerInput::notice("job ended"));
      // A task wrongly woken by the notice would run here, and "woken" would come before the next
      // log entry.
      co_await pause();
      log.push_back("notice did not wake");
      runtime.queue_steer(SteerInput::prompt(Content::text_only("late")));
    });
  });
  EXPECT_EQ(log, (std::vector<std::string>{"early seen", "notice did not wake", "woken"}));
}

TEST(AgentRuntime, ClosedQueueIgnoresPuts) {
  AgentRuntime runtime("/ws");
  runtime.queue_steer(SteerInput::notice("kept"));
  // Closing stops later puts but leaves queued elements in place, so "kept" can still be drained.
  runtime.steers.close();
  runtime.queue_steer(SteerInput::notice("lost"));
  auto drained = runtime.drain_steers();
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0].if_notice()->text, "kept");
}

TEST(ApprovalOutcome, Words) {
  EXPECT_EQ(to_string(ApprovalOutcome::AllowedOnce), "allowed_once");
  EXPECT_EQ(to_string(ApprovalOutcome::Rejected), "rejected");
  EXPECT_EQ(to_string(ApprovalOutcome::Cancelled), "cancelled");
  EXPECT_EQ(to_string(ApprovalOutcome::Unavailable), "unavailable");
}

}  // namespace
}  // namespace agent_runtime
