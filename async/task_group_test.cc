/*
 * Checks how a task group ends: which value, error or cancellation the scope reports, and in what
 * order children and deferred actions wind down. Scopes run inside run_body_in_loop; most tests
 * turn the end into text with outcome and append to a log captured by reference, then compare both
 * once the loop is over. A sleep of 10000 is a wait meant to end by cancellation, while pause
 * gives other coroutines a turn. The death tests use groups that have already terminated, which
 * aborts the process.
 */
#include "async/task_group.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "async/internal/coroutine.h"
#include "async/internal/event_loop.h"
#include "testing/loop.h"

namespace async {
namespace {

using internal::coroutine::Coroutine;
using internal::coroutine::current_coroutine;
using internal::coroutine::pause;
using internal::event_loop::sleep;

using testing_support::run_body_in_loop;

struct Boom : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The outcome of an awaited computation as text: its value, "E:<what>" or "Cancelled".
template <class A>
Async<std::string> outcome(A computation) {
  try {
    if constexpr (std::is_void_v<AwaitResult<A>>) {
      co_await std::move(computation);
      co_return "ok";
    } else {
      co_return std::to_string(co_await std::move(computation));
    }
  } catch (const Cancelled&) {
    // The cancellation ends here as plain text, so the awaiting coroutine goes on normally.
    // WaitedTaskAlreadyCancelled takes the other handler and reads "E:WaitedTaskAlreadyCancelled",
    // which tells a cancelled child from a cancelled waiter.
    co_return "Cancelled";
  } catch (const std::exception& error) {
    co_return std::string("E:") + error.what();
  }
}

TEST(TaskGroupTest, BodyValueAndNoWaitChildrenCancelled) {
  std::string log;
  std::string result;
  run_body_in_loop([&]() -> Async<void> {
    result = co_await outcome(with_task_group<int>([&](TaskGroup<int>& group) -> Async<int> {
      group.spawn_bg(
          [&]() -> Async<void> {
            try {
              co_await sleep(10000);
            } catch (const Cancelled&) {
              log += "bg cancelled;";
              throw;
            }
          },
          true);
      // The 1 is the body itself; a no_wait child is not counted.
      EXPECT_EQ(group.waited_count, 1);
      co_await pause();
      // The return takes waited_count to 0, which makes the group Done and cancels the background
      // child. The Cancelled it rethrows is not a failure to run_child, so the 7 stands.
      co_return 7;
    }));
  });
  EXPECT_EQ(result, "7");
  EXPECT_EQ(log, "bg cancelled;");
}

TEST(TaskGroupTest, FailureCancelsSiblingsAndLaterFailureReplaces) {
  std::string log;
  std::string result;
  run_body_in_loop([&]() -> Async<void> {
    result = co_await outcome(with_task_group<int>([&](TaskGroup<int>& group) -> Async<int> {
      group.spawn_bg([&]() -> Async<void> {
        try {
          co_await sleep(10000);
        } catch (const Cancelled&) {
          log += "sibling cancelled;";
        }
        // Answering the cancellation with another error replaces the recorded one.
        throw Boom("second");
      });
      group.spawn_bg([&]() -> Async<void> {
        co_await pause();
        // This failure finds the group Running, so it records "first" and cancels the sibling and
        // the body. The body leaves its sleep by Cancelled, which records nothing; the sibling
        // throws "second", and child_ended overwrites the error with it.
        throw Boom("first");
      });
      co_await sleep(10000);
      log += "unreached;";
      co_return 1;
    }));
  });
  EXPECT_EQ(result, "E:second");
  EXPECT_EQ(log, "sibling cancelled;");
}

TEST(TaskGroupTest, AllowFailureLeavesGroupAlone) {
  std::string result;
  std::string waited;
  run_body_in_loop([&]() -> Async<void> {
    result = co_await outcome(with_task_group<int>([&](TaskGroup<int>& group) -> Async<int> {
      auto task = group.spawn([]() -> Async<int> { throw Boom("child"); }, false, true);
      waited = co_await outcome(task.wait());
      // The child has ended by now and waited_count is down from 2 to 1, the body. Its error
      // reached only the waiter, through the task, and did not make the group Failed.
      EXPECT_EQ(group.state, GroupState::Running);
      co_return 3;
    }));
  });
  EXPECT_EQ(result, "3");
  EXPECT_EQ(waited, "E:child");
}

TEST(TaskGroupTest, CallerCancelledWhileWaiting) {
  struct Case {
    const char* label;
    bool child_answers_with_error;
    std::string expected;
  };
  const Case cases[] = {
      {"children cancelled, scope raises Cancelled", false, "Cancelled"},
      {"a child answers with an error: that error", true, "E:late"},
  };
  for (const Case& c : cases) {
    std::string result;
    std::string log;
    run_body_in_loop([&]() -> Async<void> {
      // The scope runs in a coroutine of its own, so that cancelling it hits the caller inside
      // with_task_group and not the coroutine that drives the test.
      Coroutine caller = internal::coroutine::spawn([&]() -> Async<void> {
        result = co_await outcome(with_task_group<int>([&](TaskGroup<int>& group) -> Async<int> {
          group.add_defer([&]() -> Async<void> {
            log += "defer;";
            co_return;
          });
          group.spawn_bg([&]() -> Async<void> {
            try {
              co_await sleep(10000);
            } catch (const Cancelled&) {
              log += "child;";
            }
            // A child that swallows the cancellation and returns leaves the state at Cancelled, so
            // the scope raises Cancelled. A throw here sets Failed instead, and the scope raises
            // "late". The deferred action runs after either end, hence "child;defer;".
            if (c.child_answers_with_error) throw Boom("late");
          });
          co_await sleep(10000);
          co_return 1;
        }));
      });
      // Gives the caller time to open the scope and the body and child time to reach their sleeps.
      co_await sleep(5);
      caller.cancel();
    });
    EXPECT_EQ(result, c.expected) << c.label;
    EXPECT_EQ(log, "child;defer;") << c.label;
  }
}

TEST(TaskGroupTest, CallerCancelledAfterDoneStillGetsTheValue) {
  std::string result;
  run_body_in_loop([&]() -> Async<void> {
    Coroutine caller = internal::coroutine::spawn([&]() -> Async<void> {
      result = co_await outcome(with_task_group<int>([&](TaskGroup<int>& group) -> Async<int> {
        group.spawn_bg(
            [&]() -> Async<void> {
              try {
                co_await sleep(10000);
              } catch (const Cancelled&) {
              }
              // Winding down for a while, shielded, after the group became Done.
              co_await internal::coroutine::protect_from_cancel([] { return sleep(20); });
            },
            true);
        // The group is Done as soon as this returns, but the child stays in the list for its
        // shielded 20. The cancellation arriving at 5 meets a state other than Running, so it is
        // not turned into Cancelled, and the caller still waits for the child and gets 8.
        co_return 8;
      }));
    });
    co_await sleep(5);
    caller.cancel();
    co_await caller.wait();
  });
  EXPECT_EQ(result, "8");
}

TEST(TaskGroupTest, AlreadyCancelledCallerStillStartsTheBody) {
  std::string log;
  std::string result;
  run_body_in_loop([&]() -> Async<void> {
    current_coroutine().cancel();
    result = co_await outcome(with_task_group<int>([&](TaskGroup<int>& group) -> Async<int> {
      log += "body;";
      // The already cancelled caller learns of it at its first suspension, before the body has had
      // a turn, so the state has left Running when the body starts.
      EXPECT_EQ(group.state, GroupState::Cancelled);
      // The 5 is stored in the group's result, but the state decides how the scope ends, so the
      // value is not returned.
      co_return 5;  // never suspends, still Cancelled
    }));
  });
  EXPECT_EQ(log, "body;");
  EXPECT_EQ(result, "Cancelled");
}

TEST(TaskGroupTest, DefersRunLastAddedFirstAndFirstFailureCounts) {
  std::string log;
  std::string result;
  run_body_in_loop([&]() -> Async<void> {
    result = co_await outcome(with_task_group<int>([&](TaskGroup<int>& group) -> Async<int> {
      for (char name : std::string("ABC")) {
        // The name is captured by value because the action runs after the loop variable is gone.
        group.add_defer([&log, name]() -> Async<void> {
          co_await pause();
          log += name;
          // C runs first and turns the Done group into Failed with its error. B throws as well,
          // but the group is no longer Done, so its error is dropped; A still runs. That gives
          // "CBA" and "E:C".
          if (name != 'A') throw Boom(std::string(1, name));
        });
      }
      co_return 1;
    }));
  });
  EXPECT_EQ(log, "CBA");
  EXPECT_EQ(result, "E:C");
}

TEST(TaskGroupTest, EarlyReturn) {
  std::string log;
  std::string result;
  run_body_in_loop([&]() -> Async<void> {
    result = co_await outcome(with_task_group<int>([&](TaskGroup<int>& group) -> Async<int> {
      group.spawn_bg([&]() -> Async<void> {
        co_await pause();
        try {
          // Records 42, makes the group Done and cancels every child, this one included, so the
          // call itself raises Cancelled here. The body meets its own cancellation only on a later
          // turn, which fixes the order of the log.
          group.return_immediately(42);
        } catch (const Cancelled&) {
          log += "returner cancelled;";
          throw;
        }
      });
      try {
        co_await sleep(10000);
      } catch (const Cancelled&) {
        log += "body cancelled;";
      }
      co_return 0;  // dropped: an early value is recorded
    }));
  });
  EXPECT_EQ(result, "42");
  EXPECT_EQ(log, "returner cancelled;body cancelled;");
}

TEST(TaskGroupTest, EarlyReturnShieldedAndOptionalResult) {
  std::string result;
  run_body_in_loop([&]() -> Async<void> {
    // The result type is itself an optional, so the group holds an optional inside an optional. An
    // early std::nullopt fills the outer one and counts as a recorded value, which is why neither
    // 9 nor 5 can replace it.
    auto value = co_await with_task_group<std::optional<int>>(
        [&](TaskGroup<std::optional<int>>& group) -> Async<std::optional<int>> {
          co_await internal::coroutine::protect_from_cancel([&]() -> Async<void> {
            group.return_immediately(std::nullopt);  // returns normally while shielded
            group.return_immediately(9);             // the first value stays
            result = "returned;";
            co_return;
          });
          // The first suspension outside the shield, where the body meets the cancellation that
          // the early return caused.
          co_await pause();
          result += "unreached";
          co_return 5;
        });
    EXPECT_FALSE(value.has_value());
  });
  EXPECT_EQ(result, "returned;");
}

TEST(TaskGroupTest, TaskWait) {
  run_body_in_loop([&]() -> Async<void> {
    co_await with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
      auto value = group.spawn([]() -> Async<int> {
        co_await pause();
        co_return 11;
      });
      // allow_failure is set so that this error stays with the task; otherwise it would cancel the
      // body and the other tasks.
      auto failing = group.spawn([]() -> Async<int> { throw Boom("f"); }, false, true);
      auto cancelled = group.spawn([]() -> Async<int> {
        co_await pause();
        co_return 0;
      });
      auto never_suspends = group.spawn([]() -> Async<int> { co_return 12; });
      // Both tasks are cancelled before their first turn. The first meets Cancelled at its pause,
      // while the second has no suspension point and still delivers 12.
      cancelled.cancel();
      never_suspends.cancel();
      EXPECT_EQ(co_await value.wait(), 11);
      EXPECT_EQ(co_await value.wait(), 11);
      EXPECT_EQ(co_await outcome(failing.wait()), "E:f");
      EXPECT_EQ(co_await outcome(cancelled.wait()), "E:WaitedTaskAlreadyCancelled");
      EXPECT_EQ(co_await never_suspends.wait(), 12);
      // A finished task answers without suspending, even to a cancelled waiter.
      current_coroutine().cancel();
      EXPECT_EQ(co_await value.wait(), 11);
    });
  });
}

TEST(TaskGroupTest, WaiterInGroupOfFailingTaskSeesCancellation) {
  std::string waited;
  run_body_in_loop([&]() -> Async<void> {
    auto result =
        co_await outcome(with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
          auto task = group.spawn([]() -> Async<int> {
            co_await pause();
            throw Boom("task");
          });
          // child_ended runs before the task's coroutine finishes, so the failure cancels the
          // waiting body before the task's error can reach it. The waiter sees "Cancelled", while
          // the scope raises "task".
          waited = co_await outcome(task.wait());
        }));
    EXPECT_EQ(result, "E:task");
  });
  EXPECT_EQ(waited, "Cancelled");
}

TEST(TaskGroupTest, SpawnIntoEndingGroupStartsCancelled) {
  std::string log;
  run_body_in_loop([&]() -> Async<void> {
    co_await with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
      group.spawn_bg(
          [&]() -> Async<void> {
            try {
              co_await sleep(10000);
            } catch (const Cancelled&) {
            }
            // The group is Done and still has this child: the spawn is accepted, cancelled.
            Coroutine late = group.spawn_coroutine(
                [&]() -> Async<void> {
                  // A child that starts cancelled still runs up to its first suspension, so this
                  // entry is logged and the one after the pause is not.
                  log += "late runs;";
                  co_await pause();
                  log += "unreached";
                },
                false, false);
            EXPECT_TRUE(late.cancelled());
            // The body's end had brought the count to 0; the late child is a waited one and raises
            // it to 1 again.
            EXPECT_EQ(group.waited_count, 1);
          },
          true);
      co_return;
    });
  });
  EXPECT_EQ(log, "late runs;");
}

TEST(TaskGroupDeathTest, TerminatedGroupMisuse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // abort_with_line prints to standard output, while a death test matches standard error, so
  // descriptor 1 is first pointed at descriptor 2.
  auto use_after_end = [](bool spawn) {
    ::dup2(2, 1);
    run_body_in_loop([spawn]() -> Async<void> {
      co_await with_task_group<void>([spawn](TaskGroup<void>& group) -> Async<void> {
        // Deferred actions run when the group is Done and its children list is empty, the state in
        // which both a spawn and a further deferred action abort.
        group.add_defer([&group, spawn]() -> Async<void> {
          if (spawn) {
            group.spawn_bg([]() -> Async<void> { co_return; });
          } else {
            group.add_defer([]() -> Async<void> { co_return; });
          }
          co_return;
        });
        co_return;
      });
    });
  };
  EXPECT_DEATH(use_after_end(true), "trying to spawn from a terminated task group");
  EXPECT_DEATH(use_after_end(false), "trying to attach defer to a terminated task group");
}

TEST(TaskGroupDeathTest, GroupKeptAfterItsScope) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum class Use { Spawn, Defer, EarlyReturn };
  auto use_kept = [](Use use) {
    ::dup2(2, 1);
    // Declared outside the loop body so that the group outlives its scope, with its state and
    // result still readable at the end.
    std::shared_ptr<TaskGroup<int>> kept;
    int value = 0;
    run_body_in_loop([&]() -> Async<void> {
      value = co_await with_task_group<int>([&](TaskGroup<int>& group) -> Async<int> {
        kept = group.keep();
        co_return 5;
      });
      switch (use) {
        case Use::Spawn:
          kept->spawn_bg([]() -> Async<void> { co_return; });
          break;
        case Use::Defer:
          kept->add_defer([]() -> Async<void> { co_return; });
          break;
        case Use::EarlyReturn:
          // The group already holds 5 and is Done, so the 9 is dropped and nothing is cancelled;
          // the caller is not cancelled either, so the call returns. Exit code 7 is then reached
          // only if the value, the state and the stored result are all unchanged.
          kept->return_immediately(9);
          break;
      }
    });
    // An early return on a terminated group changes nothing anybody reads.
    if (value == 5 && kept->state == GroupState::Done && *kept->result == 5) std::exit(7);
  };
  EXPECT_DEATH(use_kept(Use::Spawn), "trying to spawn from a terminated task group");
  EXPECT_DEATH(use_kept(Use::Defer), "trying to attach defer to a terminated task group");
  EXPECT_EXIT(use_kept(Use::EarlyReturn), testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace async
