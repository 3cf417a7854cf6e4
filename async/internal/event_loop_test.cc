/*
 * Drives the event loop through run_loop: a test passes in a coroutine body, run_loop returns once
 * the loop has ended, and the test then checks what the body left in captured locals. Those locals
 * can be captured by reference because they outlive the loop. Hooks are the exception, since they
 * outlast the loop and run again in later loops of the process. Cases that end in an abort are
 * death tests, so the loop they break belongs to a child process.
 */
#include "async/internal/event_loop.h"

#include <signal.h>

#include "async/signal.h"

#include <gtest/gtest.h>

#include <limits>

#include <stdexcept>
#include <string>
#include <vector>

namespace async::internal::event_loop {
namespace {

using coroutine::Coroutine;
using coroutine::spawn;

// Runs the body in a fresh loop. Kept in this file: the dead-lock report names where the loop's
// coroutines were spawned, and the test expects this file.
template <class F>
void run_loop(F body, int32_t max_workers = 16) {
  // The captures of a coroutine lambda live in its closure, not in the coroutine frame. The body
  // is therefore moved into the wrapper's closure and awaited there, so that it is still alive
  // when it resumes.
  with_event_loop([body = std::move(body)]() mutable -> Async<void> { co_await body(); },
                  max_workers);
}

// The body ends without suspending, so no timer or event is there to wake the loop. The null
// curr_loop() shows that the loop was unregistered; a loop started while another runs aborts, as
// SecondLoopAborts checks.
TEST(EventLoop, MainBodyThatNeverSuspendsEndsTheLoop) {
  bool ran = false;
  run_loop([&]() -> Async<void> {
    ran = true;
    co_return;
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(curr_loop(), nullptr);
}

// The main body returns while the child still has about 20 ms to sleep, so "child" is in the log
// only if the loop outlives its main coroutine.
TEST(EventLoop, LoopRunsUntilTheLastCoroutineEnds) {
  std::vector<std::string> log;
  run_loop([&]() -> Async<void> {
    spawn([&]() -> Async<void> {
      co_await sleep(20);
      log.push_back("child");
    });
    log.push_back("main");
    co_return;
  });
  EXPECT_EQ(log, (std::vector<std::string>{"main", "child"}));
}

TEST(EventLoop, MainFailureIsRaisedAndCancellationIsNot) {
  EXPECT_THROW(run_loop([]() -> Async<void> {
                 co_await sleep(0);
                 throw std::runtime_error("main failed");
               }),
               std::runtime_error);
  EXPECT_NO_THROW(run_loop([]() -> Async<void> {
    // The coroutine cancels itself while it is running, so it needs a later suspension point, the
    // sleep, for the cancellation to take hold.
    coroutine::current_coroutine().cancel();
    co_await sleep(0);
  }));
}

// Hooks stay registered for the life of the process, so their state is static.
std::vector<std::string> hook_log;
// Read by a hook that stays registered, so it has to be false again before any later loop starts.
bool fail_start_hook = false;

// The first loop has already started when the hook is registered, so it adds only "cleanup". The
// second loop runs both halves and adds "start" and "cleanup".
TEST(EventLoop, HookRegisteredDuringALoopCleansUpThatLoopStartsTheNext) {
  run_loop([&]() -> Async<void> {
    register_hook([] { hook_log.push_back("start"); }, [] { hook_log.push_back("cleanup"); });
    co_return;
  });
  run_loop([&]() -> Async<void> { co_return; });
  EXPECT_EQ(hook_log, (std::vector<std::string>{"cleanup", "start", "cleanup"}));
}

TEST(EventLoop, FailingStartHookTearsTheLoopDown) {
  register_hook(
      [] {
        if (fail_start_hook) throw std::runtime_error("hook failed");
      },
      nullptr);
  fail_start_hook = true;
  // The hook's exception must come out of run_loop and leave no current loop behind. The last run,
  // with the flag off, shows that a loop can start again afterwards.
  EXPECT_THROW(run_loop([]() -> Async<void> { co_return; }), std::runtime_error);
  fail_start_hook = false;
  EXPECT_EQ(curr_loop(), nullptr);
  EXPECT_NO_THROW(run_loop([]() -> Async<void> { co_return; }));
}

// Each sleep reads the clock when it starts, so the durations differ by a second: far more than
// a loaded machine can let pass between the starts of the five sleeps.
TEST(Timers, EarlierDeadlinesFirstThenCreationOrder) {
  std::vector<std::string> log;
  run_loop([&]() -> Async<void> {
    auto sleeper = [&](std::string name, int32_t ms) {
      // name and ms are copied because sleeper returns, and its parameters die, before the
      // coroutine wakes. log outlives the loop, so a reference is enough.
      spawn([&log, name, ms]() -> Async<void> {
        co_await sleep(ms);
        log.push_back(name);
      });
    };
    sleeper("a2000", 2000);
    sleeper("b1000", 1000);
    sleeper("c1000", 1000);
    sleeper("d0", 0);
    // A negative duration is not raised to 0. Started at time t, this sleep is due at about t -
    // 1000 and d0 at about t, so this one ends first although it was spawned last.
    sleeper("e-1000", -1000);
    co_return;
  });
  // If b1000 and c1000 read the same millisecond, creation order decides; if the clock moved on
  // between them, c1000 is due later. b1000 comes first either way.
  EXPECT_EQ(log, (std::vector<std::string>{"e-1000", "d0", "b1000", "c1000", "a2000"}));
}

TEST(Timers, SleepWaitsAtLeastItsDuration) {
  int64_t elapsed = 0;
  run_loop([&]() -> Async<void> {
    int64_t start = monotonic_now();
    co_await sleep(50);
    elapsed = monotonic_now() - start;
  });
  EXPECT_GE(elapsed, 50);
}

TEST(Timers, CancelledSleepEndsEarlyAndLeavesNoTimer) {
  bool cancelled = false;
  // Starts at 1 so that the final check for 0 also proves that the coroutine got as far as storing
  // the size.
  size_t timers_after = 1;
  int64_t elapsed = 0;
  run_loop([&]() -> Async<void> {
    int64_t start = monotonic_now();
    Coroutine c = spawn([&]() -> Async<void> {
      try {
        co_await sleep(60000);
      } catch (const Cancelled&) {
        cancelled = true;
      }
      // Read as soon as the cancelled sleep is over: the timer must be gone by the time the
      // sleeper runs again, not at some later cleanup.
      timers_after = curr_loop()->timers.size();
    });
    // Gives the child time to start its long sleep, so that the cancellation meets a pending
    // timer.
    co_await sleep(5);
    c.cancel();
    co_await c.wait();
    elapsed = monotonic_now() - start;
  });
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(timers_after, 0u);
  EXPECT_LT(elapsed, 60000);
}

TEST(Timers, ShieldedSleepRunsItsFullTime) {
  bool finished = false;
  run_loop([&]() -> Async<void> {
    Coroutine c = spawn([&]() -> Async<void> {
      co_await coroutine::protect_from_cancel([&]() -> Async<void> {
        co_await sleep(30);
        finished = true;
      });
    });
    co_await sleep(1);
    // This request arrives about 1 ms into the protected 30 ms sleep. finished is set only when
    // that sleep returns normally.
    c.cancel();
    EXPECT_FALSE(co_await c.wait());
  });
  EXPECT_TRUE(finished);
}

// The id counter is not reset with the loop, so the first timer of the second loop gets a higher
// id than the one from the first.
TEST(Timers, TimerIdsKeepIncreasingAcrossLoops) {
  int32_t first = 0;
  int32_t second = 0;
  run_loop([&]() -> Async<void> {
    Timer t = Timer::create(
        100, [](void*) {}, nullptr);
    first = t.id;
    t.cancel();
    co_return;
  });
  run_loop([&]() -> Async<void> {
    Timer t = Timer::create(
        100, [](void*) {}, nullptr);
    second = t.id;
    t.cancel();
    co_return;
  });
  EXPECT_GT(second, first);
}

TEST(Timers, TimerIdsWrapAndSkipAPendingTwin) {
  std::vector<int32_t> ids;
  size_t pending = 0;
  run_loop([&]() -> Async<void> {
    test_set_next_timer_id(7);
    Timer first = Timer::create(
        1000, [](void*) {}, nullptr);
    test_set_next_timer_id(std::numeric_limits<int32_t>::max());
    Timer last = Timer::create(
        1000, [](void*) {}, nullptr);
    Timer wrapped = Timer::create(
        1000, [](void*) {}, nullptr);
    // The same id and, within a millisecond, the same deadline as `first`: still a timer.
    test_set_next_timer_id(7);
    Timer twin = Timer::create(
        1000, [](void*) {}, nullptr);
    // Counted before the cancellations below. Four entries mean that twin neither replaced first
    // nor was dropped as its duplicate, although the counter was set back to 7.
    pending = curr_loop()->timers.size();
    for (const Timer& t : {first, last, wrapped, twin}) {
      ids.push_back(t.id);
      t.cancel();
    }
    co_return;
  });
  EXPECT_EQ(pending, 4u);
  EXPECT_EQ(ids[1], std::numeric_limits<int32_t>::max());
  // The id after the largest int32_t is 1, so the wrap passes over 0 and the negative numbers.
  EXPECT_EQ(ids[2], 1);
}

// Both coroutines suspend with nothing left to wake them, so the report must list two places: the
// spawn of the main coroutine and that of the child. The pattern leaves line and column numbers
// open but fixes the path.
TEST(EventLoopDeathTest, DeadLockIsReportedWithSpawnLocations) {
  EXPECT_DEATH(run_loop([]() -> Async<void> {
                 spawn([]() -> Async<void> { co_await coroutine::suspend(); });
                 co_await coroutine::suspend();
               }),
               "Dead lock detected. Tasks spawned at the following locations are still alive: "
               "\\[\"async/internal/event_loop_test.cc:[0-9]+:[0-9]+-[0-9]+:[0-9]+@async/"
               "internal\", \"async/internal/event_loop_test.cc:[0-9]+:[0-9]+-[0-9]+:[0-9]+@"
               "async/internal\"\\]");
}

// The empty pattern matches any output, so only the death itself is checked.
TEST(EventLoopDeathTest, SecondLoopAborts) {
  EXPECT_DEATH(run_loop([]() -> Async<void> {
                 run_loop([]() -> Async<void> { co_return; });
                 co_return;
               }),
               "");
}

}  // namespace
}  // namespace async::internal::event_loop

namespace async::internal::event_loop {
namespace {

// Indexes outside the table, on either side, answer -1, and so does Signal::Other, which stands
// for no single number.
TEST(Signals, TableAndNames) {
  EXPECT_EQ(get_signal_by_index(0), SIGINT);
  EXPECT_EQ(get_signal_by_index(1), SIGTERM);
  EXPECT_EQ(get_signal_by_index(2), SIGHUP);
  EXPECT_EQ(get_signal_by_index(3), -1);
  EXPECT_EQ(get_signal_by_index(-1), -1);
  EXPECT_EQ(signal::to_int(signal::Signal::Interrupt), SIGINT);
  EXPECT_EQ(signal::to_int(signal::Signal::Other), -1);
}

}  // namespace
}  // namespace async::internal::event_loop
