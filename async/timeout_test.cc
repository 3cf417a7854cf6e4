/*
 * Checks deadlines, retries and races by running small coroutines and comparing what they did as
 * text. Apart from the delay arithmetic, the tests run their bodies through run_body_in_loop, and
 * timed_outcome turns a value, an absence, a cancellation or an error into one string that a case
 * table can list. Bodies also append to a log captured by reference, which shows what started,
 * what was cancelled and in which order. The sleeps are real, so durations lie far apart: about
 * 10000 ms for work that must be cut short, a few milliseconds for work that must finish.
 */
#include "async/timeout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/any.h"
#include "async/internal/coroutine.h"
#include "async/internal/event_loop.h"
#include "async/retry.h"
#include "testing/loop.h"

namespace async {
namespace {

using internal::coroutine::Coroutine;
using internal::coroutine::pause;
using internal::event_loop::monotonic_now;
using internal::event_loop::sleep;

using testing_support::run_body_in_loop;

// A type of the tests' own, so that an error raised by a body cannot be confused with one raised
// by the library.
struct TimeoutBoom : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Awaits the computation and names its end: "ok" for void, "1" for the value 1, "absent" for an
// empty optional, "Cancelled", or "E:" and the message, as in "E:own". Since it catches the
// cancellation, the calling coroutine goes on and can store the result.
template <class A>
Async<std::string> timed_outcome(A computation) {
  try {
    if constexpr (std::is_void_v<AwaitResult<A>>) {
      co_await std::move(computation);
      co_return "ok";
    } else {
      auto value = co_await std::move(computation);
      // Tells with_timeout_opt's optional from a plain number at compile time, so both variants go
      // through the same helper.
      if constexpr (requires { value.has_value(); }) {
        co_return value ? std::to_string(*value) : std::string("absent");
      } else {
        co_return std::to_string(value);
      }
    }
  } catch (const Cancelled&) {
    // Has a handler of its own ahead of the general one, so a cancellation is never reported as an
    // ordinary "E:" error.
    co_return "Cancelled";
  } catch (const std::exception& error) {
    co_return std::string("E:") + error.what();
  }
}

// A body that sleeps `ms` and returns `value`, noting a cancellation; with `after_cancel` it
// goes on after being cancelled: "value" returns the value, "error" raises.
auto sleeper(int32_t ms, int value, std::string& log, std::string after_cancel = "") {
  // `log` is held by reference and must outlive the body. The coroutine reads the other captures
  // from the closure after it resumes, so the closure must live until the body has ended.
  return [ms, value, &log, after_cancel]() -> Async<int> {
    try {
      co_await sleep(ms);
    } catch (const Cancelled&) {
      log += "body cancelled;";
      // With an empty `after_cancel` the cancellation goes on to the caller. Otherwise it is
      // swallowed here and the lines below decide the end.
      if (after_cancel.empty()) throw;
    }
    // Not tied to a cancellation: with "error" the body raises even if its sleep ran to the end.
    if (after_cancel == "error") throw TimeoutBoom("winding down");
    co_return value;
  };
}

// Each case runs twice, first with with_timeout and then with with_timeout_opt, whose results
// differ only when the deadline wins: an error from one, an absent value from the other.
TEST(TimeoutTest, Outcomes) {
  struct Case {
    const char* label;
    int32_t deadline;
    int32_t body_ms;  // -1: the body never suspends
    std::string after_cancel;
    std::string expected;
    std::string expected_opt;
    std::string log;
  };
  // A body that never suspends beats even a deadline of 0 or -5, because it returns before the
  // sleeper can act. Once the deadline has passed, a value returned after the cancellation is
  // dropped, but an error raised then replaces the timeout in both variants.
  const Case cases[] = {
      {"body first", 10000, 5, "", "1", "1", ""},
      {"deadline first", 20, 10000, "", "E:TimeoutError", "absent", "body cancelled;"},
      {"never suspends, zero deadline", 0, -1, "", "1", "1", ""},
      {"never suspends, negative deadline", -5, -1, "", "1", "1", ""},
      {"zero deadline, suspending body", 0, 10, "", "E:TimeoutError", "absent", "body cancelled;"},
      {"caught cancellation does not undo", 20, 10000, "value", "E:TimeoutError", "absent",
       "body cancelled;"},
      {"error while winding down wins", 20, 10000, "error", "E:winding down", "E:winding down",
       "body cancelled;"},
  };
  for (const Case& c : cases) {
    std::string log;
    std::string result;
    std::string result_opt;
    run_body_in_loop([&]() -> Async<void> {
      auto body = [&]() -> Async<int> {
        if (c.body_ms < 0) co_return 1;
        // The temporary closure lives until the end of this full expression, and so through the
        // whole await.
        co_return co_await sleeper(c.body_ms, 1, log, c.after_cancel)();
      };
      result = co_await timed_outcome(with_timeout(c.deadline, body));
      result_opt = co_await timed_outcome(with_timeout_opt(c.deadline, body));
    });
    EXPECT_EQ(result, c.expected) << c.label;
    EXPECT_EQ(result_opt, c.expected_opt) << c.label;
    // Both runs write to the same log, so the expected text appears twice.
    EXPECT_EQ(log, c.log + c.log) << c.label;
  }
}

TEST(TimeoutTest, GivenErrorIsRaisedAsTheSameValueAndNoTimerRemains) {
  run_body_in_loop([&]() -> Async<void> {
    // `error` keeps the exception object alive after the handlers end, so the addresses taken in
    // them can still be compared.
    auto error = std::make_exception_ptr(TimeoutBoom("mine"));
    const TimeoutBoom* seen = nullptr;
    try {
      co_await with_timeout(
          10, []() -> Async<void> { co_await sleep(10000); }, error);
    } catch (const TimeoutBoom& raised) {
      seen = &raised;
    }
    // Rethrowing the original gives its address. An equal address shows that with_timeout raised
    // that very object and not a copy with the same message.
    const TimeoutBoom* given = nullptr;
    try {
      std::rethrow_exception(error);
    } catch (const TimeoutBoom& raised) {
      given = &raised;
    }
    EXPECT_EQ(seen, given);

    // The body ends after about 1 ms, far ahead of the 100000 ms deadline. An empty timer list
    // then shows that the cancelled sleeper took its timer with it.
    co_await with_timeout(100000, []() -> Async<void> { co_await sleep(1); });
    EXPECT_TRUE(internal::event_loop::loop_or_abort().timers.empty());
  });
}

TEST(TimeoutTest, BodyErrorAndCallerCancellation) {
  std::string log;
  run_body_in_loop([&]() -> Async<void> {
    // An error raised before the deadline passes through unchanged instead of turning into a
    // timeout.
    EXPECT_EQ(co_await timed_outcome(with_timeout(1000,
                                                  []() -> Async<int> {
                                                    co_await sleep(1);
                                                    throw TimeoutBoom("own");
                                                  })),
              "E:own");
    std::string result;
    Coroutine caller = internal::coroutine::spawn([&]() -> Async<void> {
      result = co_await timed_outcome(with_timeout_opt(10000, sleeper(10000, 1, log)));
    });
    // Gives the caller time to start and its body time to fall asleep, so that the cancellation
    // reaches the body inside its sleep and is logged.
    co_await sleep(5);
    caller.cancel();
    // `result` is written by the caller's coroutine, so it may be read only after that has ended.
    co_await caller.wait();
    // A cancellation from outside stays a cancellation: it must not show up as "absent", which
    // would mean the deadline had passed.
    EXPECT_EQ(result, "Cancelled");
  });
  EXPECT_EQ(log, "body cancelled;");
}

TEST(RetryTest, AttemptsAndDelays) {
  struct Case {
    const char* label;
    RetryPolicy policy;
    // Counts the retries after the first attempt, so 3 allows four attempts, while 0 and -2 both
    // allow one. Without a value there is no limit.
    std::optional<int32_t> max_retry;
    int failures;  // attempts that fail before one succeeds
    // The answer the predicate gives for every error; true ends the retrying at the first failure.
    bool fatal;
    std::string expected;
    int attempts;
  };
  const Case cases[] = {
      {"first attempt succeeds", Immediate{}, 3, 0, false, "0", 1},
      {"max_retry 0", Immediate{}, 0, 100, false, "E:attempt 1", 1},
      {"max_retry 3", FixedDelay{1}, 3, 100, false, "E:attempt 4", 4},
      {"negative max_retry", Immediate{}, -2, 100, false, "E:attempt 1", 1},
      {"no limit", ExponentialDelay{1, 2.0, 4}, std::nullopt, 4, false, "4", 5},
      {"fatal error", Immediate{}, std::nullopt, 100, true, "E:attempt 1", 1},
  };
  for (const Case& c : cases) {
    std::string result;
    int attempts = 0;
    run_body_in_loop([&]() -> Async<void> {
      FatalError fatal = [&](const std::exception_ptr&) { return c.fatal; };
      result = co_await timed_outcome(
          wrenfold_async_retry(c.policy, c.max_retry, fatal, [&]() -> Async<int> {
            // The value is counted from 0 and the message from 1: after four failures the fifth
            // attempt returns 4, while a fourth failure reads "attempt 4".
            int attempt = attempts++;
            if (attempt < c.failures) throw TimeoutBoom("attempt " + std::to_string(attempt + 1));
            co_return attempt;
          }));
    });
    EXPECT_EQ(result, c.expected) << c.label;
    EXPECT_EQ(attempts, c.attempts) << c.label;
  }
}

TEST(RetryTest, ExponentialDelaySequence) {
  struct Case {
    const char* label;
    ExponentialDelay policy;
    std::vector<int32_t> delays;
  };
  // The first delay is the initial value even above the maximum: 5000 comes first, then 5000 * 1.5
  // = 7500 is cut to 1000. In the first row 32000 doubles to 64000 and is cut to 60000. A factor
  // that is not a number gives 0, and 2000000000 * 4 stops at INT32_MAX.
  const Case cases[] = {
      {"doubling capped at 60000",
       {500, 2.0, 60000},
       {500, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}},
      {"initial above maximum", {5000, 1.5, 1000}, {5000, 1000, 1000}},
      {"factor not a number", {700, std::nan(""), 10}, {700, 0, 0}},
      {"product beyond the range saturates",
       {2000000000, 4.0, INT32_MAX},
       {2000000000, INT32_MAX, INT32_MAX}},
  };
  for (const Case& c : cases) {
    RetryPolicy policy = c.policy;
    // Nothing else in the loop changes `current`: next_delay returns the delay to use now and
    // moves `current` on to the following one.
    int32_t current = c.policy.initial;
    std::vector<int32_t> delays;
    for (size_t i = 0; i < c.delays.size(); ++i) {
      delays.push_back(*internal::retry::next_delay(policy, current));
    }
    EXPECT_EQ(delays, c.delays) << c.label;
  }
  // -1e12 * 5 lies far below the range and stops at INT32_MIN, while 1.9 * 1 loses its fraction
  // and gives 1.
  EXPECT_EQ(internal::retry::scaled_delay(-1e12, 5), INT32_MIN);
  EXPECT_EQ(internal::retry::scaled_delay(1.9, 1), 1);
}

// Covers three moments: a cancellation during the delay between attempts, a body that raises
// Cancelled itself, and a body that fails with its own error while its coroutine is already
// cancelled.
TEST(RetryTest, CancellationEndsRetrying) {
  int attempts = 0;
  std::string during_delay;
  std::string while_cancelled;
  std::string cancelled_body;
  run_body_in_loop([&]() -> Async<void> {
    Coroutine caller = internal::coroutine::spawn([&]() -> Async<void> {
      during_delay = co_await timed_outcome(
          wrenfold_async_retry(FixedDelay{10000}, std::nullopt, nullptr, [&]() -> Async<void> {
            ++attempts;
            throw TimeoutBoom("again");
            // Never reached, but it makes the lambda a coroutine. Without it the throw would
            // happen in the plain call, before there was anything to await.
            co_return;
          }));
    });
    // The first attempt fails at once and the next is 10000 ms away, so the cancellation lands in
    // the delay and `attempts` stays at 1.
    co_await sleep(5);
    caller.cancel();
    co_await caller.wait();

    bool fatal_called = false;
    FatalError fatal = [&](const std::exception_ptr&) {
      fatal_called = true;
      return false;
    };
    // A Cancelled from the body ends the retrying without the predicate being asked, even though
    // it would have answered that the error is not fatal.
    cancelled_body = co_await timed_outcome(
        wrenfold_async_retry(Immediate{}, std::nullopt, fatal, []() -> Async<void> {
          throw Cancelled{};
          co_return;
        }));
    EXPECT_FALSE(fatal_called);

    // Cancels the test's own coroutine, which is why this step comes last. The body's error must
    // come out as it is, with no further attempt and without being replaced by Cancelled.
    internal::coroutine::current_coroutine().cancel();
    while_cancelled = co_await timed_outcome(
        wrenfold_async_retry(Immediate{}, std::nullopt, nullptr, []() -> Async<void> {
          throw TimeoutBoom("while cancelled");
          co_return;
        }));
  });
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(during_delay, "Cancelled");
  EXPECT_EQ(cancelled_body, "Cancelled");
  EXPECT_EQ(while_cancelled, "E:while cancelled");
}

using Racer = std::function<Async<int>()>;

// Logs its start and its cancellation under `value`, so the log tells the racers apart. A
// cancelled racer rethrows, as one that returned its value would look like a finisher.
Racer racer(int32_t ms, int value, std::string& log, bool fails = false) {
  return [=, &log]() -> Async<int> {
    log += "start" + std::to_string(value) + ";";
    try {
      co_await sleep(ms);
    } catch (const Cancelled&) {
      log += "cancel" + std::to_string(value) + ";";
      throw;
    }
    if (fails) throw TimeoutBoom("fail" + std::to_string(value));
    co_return value;
  };
}

TEST(AnyTest, Races) {
  struct Spec {
    int32_t ms;
    bool fails;
  };
  struct Case {
    const char* label;
    std::vector<Spec> tasks;
    // How many racers may run at once. With a limit of 1 the first fails and makes room, the
    // second starts and wins, and the third still logs "start3" but is cancelled at its first
    // sleep.
    std::optional<int32_t> limit;
    // When true, a failing racer is set aside and the others go on; when false, the first failure
    // ends the race.
    bool allow_failure;
    // If all fail, the error that came last in time counts, not the last in the list: racer 1
    // fails after 1000 ms and racer 2 after 1 ms, so "E:fail1" is expected.
    std::string expected;
    std::string log;
  };
  // Each sleep reads the clock when it starts: racers meant to end in an order differ by a second
  // or more, beyond what a loaded machine lets pass between their starts.
  const Case cases[] = {
      {"one task", {{1, false}}, std::nullopt, false, "1", "start1;"},
      {"one failing task", {{1, true}}, std::nullopt, true, "E:fail1", "start1;"},
      {"second finishes first",
       {{10000, false}, {1, false}},
       std::nullopt,
       false,
       "2",
       "start1;start2;cancel1;"},
      {"first failure ends the race",
       {{1, true}, {10000, false}},
       std::nullopt,
       false,
       "E:fail1",
       "start1;start2;cancel2;"},
      {"failure set aside", {{1, true}, {20, false}}, std::nullopt, true, "2", "start1;start2;"},
      {"every task fails: the last error",
       {{1000, true}, {1, true}},
       std::nullopt,
       true,
       "E:fail1",
       "start1;start2;"},
      {"limit 1 runs in order; the third starts cancelled",
       {{1, true}, {1, false}, {1, false}},
       1,
       true,
       "2",
       "start1;start2;start3;cancel3;"},
      {"limit above the count",
       {{10000, false}, {1, false}},
       5,
       false,
       "2",
       "start1;start2;cancel1;"},
  };
  for (const Case& c : cases) {
    std::string log;
    std::string result;
    run_body_in_loop([&]() -> Async<void> {
      std::vector<Racer> tasks;
      for (size_t i = 0; i < c.tasks.size(); ++i) {
        // Racers are numbered from 1, so the value returned and the numbers in the log match the
        // position in the case's list.
        tasks.push_back(racer(c.tasks[i].ms, static_cast<int>(i + 1), log, c.tasks[i].fails));
      }
      // The span only borrows `tasks`, which stays in this coroutine's frame until the race is
      // over.
      result = co_await timed_outcome(any(std::span<Racer>(tasks), c.limit, c.allow_failure));
    });
    EXPECT_EQ(result, c.expected) << c.label;
    EXPECT_EQ(log, c.log) << c.label;
  }
}

TEST(AnyTest, EmptyTasksAndCallerCancellation) {
  std::string log;
  run_body_in_loop([&]() -> Async<void> {
    std::vector<Racer> none;
    std::string empty = co_await timed_outcome(any(std::span<Racer>(none)));
    EXPECT_NE(empty.find(" FAILED: no tasks provided to any()"), std::string::npos) << empty;
    // The message names the place of the call in this file, not a line inside the library.
    EXPECT_NE(empty.find("timeout_test.cc:"), std::string::npos) << empty;

    std::vector<Racer> tasks{racer(10000, 1, log), racer(10000, 2, log)};
    std::string result;
    Coroutine caller = internal::coroutine::spawn(
        [&]() -> Async<void> { result = co_await timed_outcome(any(std::span<Racer>(tasks))); });
    // Cancel only once both racers run; a fixed sleep can elapse first on a loaded machine.
    while (log != "start1;start2;")
      co_await sleep(1);
    caller.cancel();
    co_await caller.wait();
    // Every racer was cancelled from outside, and the race reports that as a cancellation rather
    // than as a failure of its tasks.
    EXPECT_EQ(result, "Cancelled");
  });
  EXPECT_EQ(log, "start1;start2;cancel1;cancel2;");
}

TEST(AnyDeathTest, LimitBelowOne) {
  // In this style the child runs the test program afresh up to this statement instead of going on
  // from a bare fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's stderr only, so the child first points its stdout
  // there and the message is found on whichever stream it is printed.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        run_body_in_loop([]() -> Async<void> {
          std::vector<Racer> none;
          // The list is empty as well, so the expected message also shows that the limit is
          // checked before the missing tasks are reported.
          co_await any(std::span<Racer>(none), 0);
        });
      },
      "size of semaphore must be positive");
}

}  // namespace
}  // namespace async
