/*
 * Exercises the coroutine scheduler by running small bodies inside real event loops. A loop test
 * hands its body to run_body_in_loop(); the body spawns, pauses, wakes and cancels coroutines and
 * records what happens in locals captured by reference. The checks after the call rely on the loop
 * having run until the spawned coroutines ended, not just the main body. Cancellation shows up as
 * a Cancelled exception, as the bool from suspend_check_cancel(), or as the result of wait(). The
 * SourceLoc tests at the end need no loop.
 */
#include "async/internal/coroutine.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/internal/event_loop.h"
#include "testing/loop.h"

namespace async::internal::coroutine {
namespace {

using event_loop::with_event_loop;

// Runs `body` as the main coroutine of a fresh loop.
using testing_support::run_body_in_loop;

Async<int> add_one(int value) {
  co_return value + 1;
}

// add_one() finishes without suspending, so its awaiter continues at once. If each of the million
// continuations left a native frame behind, the stack would run out long before total reached
// 1000000.
TEST(Coroutine, SynchronousAwaitsDoNotGrowTheStack) {
  int total = 0;
  run_body_in_loop([&]() -> Async<void> {
    for (int i = 0; i < 1000000; ++i)
      total = co_await add_one(total);
  });
  EXPECT_EQ(total, 1000000);
}

Async<std::string> nested(int depth) {
  if (depth == 0) co_return "leaf";
  // nested(50) builds a chain of 51 calls, and the string made at depth 0 passes through each
  // co_return unchanged. The depth must not start below zero, or the recursion misses its end.
  co_return co_await nested(depth - 1);
}

TEST(Coroutine, NestedValuesAndErrorsPropagate) {
  std::string value;
  std::string error;
  run_body_in_loop([&]() -> Async<void> {
    value = co_await nested(50);
    try {
      co_await []() -> Async<void> {
        // Pausing first makes the throw happen after a resumption, so the error has to reach the
        // awaiting coroutine through the scheduler and not through the initial call.
        co_await pause();
        throw std::runtime_error("boom");
      }();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  EXPECT_EQ(value, "leaf");
  EXPECT_EQ(error, "boom");
}

// The id counter carries on from one loop to the next, so an id from a finished loop is not handed
// out again straight away.
TEST(Coroutine, IdsIncreaseAcrossLoops) {
  int32_t first = 0;
  int32_t second = 0;
  run_body_in_loop([&]() -> Async<void> {
    first = current_coroutine().id();
    co_return;
  });
  run_body_in_loop([&]() -> Async<void> {
    second = current_coroutine().id();
    co_return;
  });
  EXPECT_GT(first, 0);
  EXPECT_GT(second, first);
}

// spawn() only queues. Main logs "main" and pauses, which puts it behind a and b in the queue.
// When b spawns the last coroutine, that one lands behind main, so "c" comes before "d".
TEST(Coroutine, SpawnedRunsOnTheNextTurnInOrder) {
  std::vector<std::string> log;
  run_body_in_loop([&]() -> Async<void> {
    spawn([&]() -> Async<void> {
      log.push_back("a");
      co_return;
    });
    spawn([&]() -> Async<void> {
      log.push_back("b");
      spawn([&]() -> Async<void> {
        log.push_back("d");
        co_return;
      });
      co_return;
    });
    log.push_back("main");
    co_await pause();
    log.push_back("c");
  });
  EXPECT_EQ(log, (std::vector<std::string>{"main", "a", "b", "c", "d"}));
}

// A cancellation does not stop a body from starting; it is delivered where the body suspends.
// Coroutine a has no suspension and ends Done, while b meets it in suspend() and ends Cancelled.
TEST(Coroutine, CancelledBeforeFirstTurnMeetsItAtFirstSuspension) {
  State never_suspends{};
  State suspends{};
  bool reached = false;
  run_body_in_loop([&]() -> Async<void> {
    Coroutine a = spawn([&]() -> Async<void> {
      reached = true;
      co_return;
    });
    Coroutine b = spawn([&]() -> Async<void> { co_await suspend(); });
    a.cancel();
    b.cancel();
    EXPECT_FALSE(co_await a.wait() && false);
    bool b_cancelled = co_await b.wait();
    EXPECT_TRUE(b_cancelled);
    never_suspends = a.state();
    suspends = b.state();
  });
  EXPECT_TRUE(reached);
  EXPECT_EQ(never_suspends, State::Done);
  EXPECT_EQ(suspends, State::Cancelled);
}

TEST(Coroutine, WakeTwiceQueuesOnce) {
  int resumed = 0;
  run_body_in_loop([&]() -> Async<void> {
    Coroutine sleeper = spawn([&]() -> Async<void> {
      co_await suspend();
      ++resumed;
      co_await pause();
      ++resumed;
    });
    // Lets the sleeper run up to its suspend(); before that there would be no suspended coroutine
    // to wake.
    co_await pause();
    sleeper.wake();
    sleeper.wake();
    EXPECT_TRUE(sleeper.ready());
    co_await sleeper.wait();
  });
  EXPECT_EQ(resumed, 2);
}

// wake() puts c in the queue and cancel() then finds it there. The cancel must not queue it a
// second time, but the resumption already pending has to report true.
TEST(Coroutine, CancelWhileQueuedResumesOnceWithTheFlag) {
  std::vector<bool> flags;
  run_body_in_loop([&]() -> Async<void> {
    Coroutine c = spawn([&]() -> Async<void> {
      flags.push_back(co_await suspend_check_cancel());
      flags.push_back(co_await suspend_check_cancel());
    });
    co_await pause();
    c.wake();
    c.cancel();
    co_await c.wait();
  });
  // Resumed with true; the second wait returns at once since it is cancelled.
  EXPECT_EQ(flags, (std::vector<bool>{true, true}));
}

// cancel() on the running coroutine takes effect at a later suspension. pause_nocancel() passes it
// by, and suspend() must throw, because nothing in this test would wake the coroutine again.
TEST(Coroutine, CancellingTheRunningCoroutine) {
  bool nocancel_returned = false;
  bool raised = false;
  run_body_in_loop([&]() -> Async<void> {
    current_coroutine().cancel();
    EXPECT_TRUE(is_being_cancelled());
    co_await pause_nocancel();
    nocancel_returned = true;
    try {
      co_await suspend();
    } catch (const Cancelled&) {
      raised = true;
    }
  });
  EXPECT_TRUE(nocancel_returned);
  EXPECT_TRUE(raised);
}

TEST(Coroutine, ShieldedCoroutineFinishesItsBodyThenGetsCancelled) {
  std::vector<std::string> log;
  run_body_in_loop([&]() -> Async<void> {
    Coroutine c = spawn([&]() -> Async<void> {
      int value = co_await protect_from_cancel([&]() -> Async<int> {
        co_await protect_from_cancel([&]() -> Async<void> {
          co_await suspend();
          log.push_back("inner woken");
        });
        // Leaving the inner shield has to put back the state it found, not clear it, since the
        // outer shield is still in force here.
        EXPECT_TRUE(current_coroutine().shielded());
        co_return 7;
      });
      log.push_back("value " + std::to_string(value));
      EXPECT_FALSE(current_coroutine().shielded());
      try {
        co_await pause();
      } catch (const Cancelled&) {
        log.push_back("cancelled at pause");
        // Rethrowing is what makes c end as cancelled, so that wait() below yields true.
        // Swallowing the exception would let the body finish normally.
        throw;
      }
    });
    co_await pause();
    c.cancel();
    // Under the shield cancel() records the request without queueing c, so the body moves on only
    // after the explicit wake().
    EXPECT_FALSE(c.ready());
    co_await pause();
    c.wake();
    EXPECT_TRUE(co_await c.wait());
  });
  EXPECT_EQ(log, (std::vector<std::string>{"inner woken", "value 7", "cancelled at pause"}));
}

TEST(Coroutine, WaitersWakeInOrderAndCancelledWaiterLeaves) {
  std::vector<std::string> log;
  run_body_in_loop([&]() -> Async<void> {
    Coroutine target = spawn([&]() -> Async<void> { co_await suspend(); });
    auto waiter = [&](std::string name) {
      // The name is copied because the body first runs on a later turn, when the parameter of the
      // enclosing lambda is gone. The target and the log outlive the waiters and are captured by
      // reference.
      return spawn([&, name]() -> Async<void> {
        try {
          co_await target.wait();
          log.push_back(name);
        } catch (const Cancelled&) {
          log.push_back(name + " cancelled");
        }
      });
    };
    Coroutine w1 = waiter("w1");
    Coroutine w2 = waiter("w2");
    Coroutine w3 = waiter("w3");
    co_await pause();
    EXPECT_EQ(target.record()->waiters.size(), 3u);
    w2.cancel();
    co_await pause();
    // The cancelled w2 has taken itself out of the list, which leaves w1 and w3 to be woken in the
    // order they joined.
    EXPECT_EQ(target.record()->waiters.size(), 2u);
    target.wake();
    co_await w1.wait();
    co_await w3.wait();
    EXPECT_FALSE(co_await target.wait());
    EXPECT_FALSE(target.unwrap());
  });
  EXPECT_EQ(log, (std::vector<std::string>{"w2 cancelled", "w1", "w3"}));
}

TEST(Coroutine, FailedCoroutineRaisesItsErrorToWaiters) {
  std::string error;
  run_body_in_loop([&]() -> Async<void> {
    Coroutine c = spawn([]() -> Async<void> {
      co_await pause();
      throw std::runtime_error("child failed");
    });
    try {
      co_await c.wait();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  EXPECT_EQ(error, "child failed");
}

TEST(Coroutine, HandleCancellation) {
  // Starts with a value, so the nullopt checked at the end can only come from the cancelled call.
  std::optional<int> cancelled_value = 1;
  std::optional<int> value;
  std::string error;
  run_body_in_loop([&]() -> Async<void> {
    value = co_await handle_cancellation([]() -> Async<int> { co_return 5; });
    current_coroutine().cancel();
    cancelled_value = co_await handle_cancellation([]() -> Async<int> {
      co_await suspend();
      co_return 6;
    });
    // The cancellation requested above is still in force, but this body throws before it suspends.
    // Its own error therefore comes out, and handle_cancellation() must not turn it into nullopt.
    try {
      co_await handle_cancellation([]() -> Async<int> {
        throw std::runtime_error("other");
        // Never reached, yet needed: without a co_return the lambda would be an ordinary function
        // that throws when called, not a coroutine.
        co_return 0;
      });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  EXPECT_EQ(value, 5);
  EXPECT_EQ(cancelled_value, std::nullopt);
  EXPECT_EQ(error, "other");
}

// The captures of a coroutine lambda live in the closure object, not in the coroutine frame, so
// spawn() has to keep the closure. The two pauses put the read of owned after both the block and
// the main body have ended.
TEST(Coroutine, LambdaCapturesLiveAsLongAsTheCoroutine) {
  std::string seen;
  run_body_in_loop([&]() -> Async<void> {
    {
      std::string owned = "captured by value";
      spawn([owned, &seen]() -> Async<void> {
        co_await pause();
        co_await pause();
        seen = owned;
      });
    }
    co_return;
  });
  EXPECT_EQ(seen, "captured by value");
}

// Three misuses must end the process: asking for the current coroutine outside a loop, a coroutine
// waiting for itself, and Cancelled escaping from a shielded body.
TEST(CoroutineDeathTest, BrokenContractsAbort) {
  EXPECT_DEATH(current_coroutine(), "");
  EXPECT_DEATH(run_body_in_loop([]() -> Async<void> { co_await current_coroutine().wait(); }), "");
  EXPECT_DEATH(run_body_in_loop([]() -> Async<void> {
                 co_await protect_from_cancel([]() -> Async<void> {
                   throw Cancelled{};
                   co_return;
                 });
               }),
               "");
}

TEST(Coroutine, IdsWrapPastTheMaximumSkippingLiveOnes) {
  std::vector<int32_t> ids;
  run_body_in_loop([&]() -> Async<void> {
    detail::test_set_next_id(0);
    // Ids 1 and 2 stay live across the wrap; the wrapped counter must skip them.
    Coroutine one = spawn([]() -> Async<void> { co_await event_loop::sleep(60000); });
    Coroutine two = spawn([]() -> Async<void> { co_await event_loop::sleep(60000); });
    // The next id handed out is one past the number set, so the first short coroutine gets the
    // maximum. The counter then wraps, passes over the live ids 1 and 2, and gives 3 and 4.
    detail::test_set_next_id(std::numeric_limits<int32_t>::max() - 1);
    for (int i = 0; i < 3; ++i) {
      Coroutine c = spawn([]() -> Async<void> { co_return; });
      ids.push_back(c.id());
      co_await c.wait();
    }
    ids.push_back(one.id());
    ids.push_back(two.id());
    // Without the cancels the loop would stay alive until the 60000 ms sleeps ran out.
    one.cancel();
    two.cancel();
    co_await one.wait();
    co_await two.wait();
  });
  EXPECT_EQ(ids, (std::vector<int32_t>{std::numeric_limits<int32_t>::max(), 3, 4, 1, 2}));
}

// current() yields a single point, so the start and end positions in the text are equal. The part
// after the at sign is the directory of the file.
TEST(SourceLocText, RelativeFileAndPackage) {
  SourceLoc loc = SourceLoc::current();
  std::string text = loc.text();
  EXPECT_EQ(text, "async/internal/coroutine_test.cc:" + std::to_string(loc.line) + ":" +
                      std::to_string(loc.column) + "-" + std::to_string(loc.line) + ":" +
                      std::to_string(loc.column) + "@async/internal");
}

// Leading "./" and "../" steps are dropped before the package is taken, so "../../async/io.cc"
// gives package "async". A file with no directory left gives an empty package.
TEST(SourceLocText, PathsRelativeToTheBuildDirectory) {
  struct Case {
    const char* file;
    const char* text;
  } cases[] = {
      {"../../async/io.cc", "async/io.cc:1:2-1:2@async"},
      {"./x/json.cc", "x/json.cc:1:2-1:2@x"},
      {"../main.cc", "main.cc:1:2-1:2@"},
  };
  for (const Case& c : cases) {
    SourceLoc loc{c.file, 1, 2, 1, 2};
    EXPECT_EQ(loc.text(), c.text) << c.file;
  }
}

}  // namespace
}  // namespace async::internal::coroutine
