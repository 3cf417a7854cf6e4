/*
 * Checks permit handover, queue order and cancellation for the semaphore, and the same questions
 * for the mutex and the condition variable. Apart from the death test, the bodies run as
 * coroutines inside an event loop: they spawn waiters, let them proceed with settle, then check
 * the counts and a log string or flag. In the log a letter marks a waiter that got through, and
 * "!" before it one that was cancelled. The objects live in the body's frame and are captured by
 * reference, so a body must outlast its waiters' use of them.
 */
#include "async/semaphore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "async/cond_var.h"
#include "async/internal/coroutine.h"
#include "async/internal/event_loop.h"
#include "async/mutex.h"
#include "testing/loop.h"

namespace async {
namespace {

using internal::coroutine::Coroutine;
using internal::coroutine::pause;
using internal::coroutine::spawn;
using semaphore::Semaphore;

using testing_support::run_body_in_loop;

// Lets every coroutine queued now run up to its next suspension.
Async<void> settle(int turns = 2) {
  for (int i = 0; i < turns; ++i)
    co_await pause();
}

// A coroutine that takes a permit, notes its name and the outcome, and gives the permit back.
Coroutine acquirer(Semaphore& sem, std::string& log, char name, bool hold = false) {
  // The name and hold flag are copied because the coroutine runs after this call has returned; sem
  // and log are references and must still exist then.
  return spawn([&sem, &log, name, hold]() -> Async<void> {
    try {
      co_await sem.acquire();
    } catch (const Cancelled&) {
      log += '!';
      log += name;
      throw;
    }
    log += name;
    // With hold the permit stays out after the coroutine ends, which lets a test stop the chain of
    // handovers at this waiter.
    if (!hold) sem.release();
  });
}

TEST(SemaphoreTest, PermitsThenWaitersInOrder) {
  std::string log;
  run_body_in_loop([&]() -> Async<void> {
    Semaphore sem(3);
    for (int i = 0; i < 3; ++i)
      co_await sem.acquire();
    EXPECT_EQ(sem.count(), 0);
    acquirer(sem, log, 'A');
    acquirer(sem, log, 'B');
    acquirer(sem, log, 'C');
    co_await settle();
    EXPECT_EQ(sem.waiting(), 3);
    sem.release();
    EXPECT_EQ(sem.count(), 0);  // handed over, not counted
    // Each waiter wakes the next one only when it runs and releases, so three handovers in a row
    // need more turns than the default.
    co_await settle(4);
    EXPECT_EQ(log, "ABC");
    EXPECT_EQ(sem.count(), 1);
    // The body took three permits. The first release travelled through A, B and C and ended up
    // counted, so two more bring the count back to 3.
    sem.release();
    sem.release();
    EXPECT_EQ(sem.count(), 3);
  });
}

TEST(SemaphoreTest, InitialCountZeroWaits) {
  std::string log;
  run_body_in_loop([&]() -> Async<void> {
    Semaphore sem(2, 0);
    // A keeps its permit, so the count is still 0 after the handover below.
    acquirer(sem, log, 'A', true);
    co_await settle();
    EXPECT_EQ(log, "");
    sem.release();
    co_await settle();
    EXPECT_EQ(log, "A");
    EXPECT_EQ(sem.count(), 0);
  });
}

TEST(SemaphoreTest, LateComerQueuesBehindTheServedWaiter) {
  std::string log;
  run_body_in_loop([&]() -> Async<void> {
    Semaphore sem(1);
    co_await sem.acquire();
    acquirer(sem, log, 'A', true);
    co_await settle();
    sem.release();                  // handed to A, who has not run yet
    acquirer(sem, log, 'D', true);  // finds no permit
    co_await settle();
    EXPECT_EQ(log, "A");
    EXPECT_EQ(sem.waiting(), 1);
    // The semaphore does not record who holds a permit: the body gives back the one A kept, and it
    // goes to D.
    sem.release();
    co_await settle();
    EXPECT_EQ(log, "AD");
  });
}

TEST(SemaphoreTest, CancelledBeforeServiceLeavesNothingBehind) {
  std::string log;
  run_body_in_loop([&]() -> Async<void> {
    Semaphore sem(1);
    co_await sem.acquire();
    Coroutine a = acquirer(sem, log, 'A');
    acquirer(sem, log, 'B', true);
    co_await settle();
    // A is still queued when the cancellation resumes it, so await_resume takes it out of the line
    // and raises; B becomes the oldest waiter.
    a.cancel();
    co_await settle();
    EXPECT_EQ(log, "!A");
    EXPECT_EQ(sem.waiting(), 1);
    sem.release();
    co_await settle();
    EXPECT_EQ(log, "!AB");
    EXPECT_EQ(sem.count(), 0);
    sem.release();
    EXPECT_EQ(sem.count(), 1);  // nobody left: the permit is counted
  });
}

TEST(SemaphoreTest, ServedThenCancelledCompletes) {
  run_body_in_loop([&]() -> Async<void> {
    Semaphore sem(1);
    co_await sem.acquire();
    std::string log;
    Coroutine a = spawn([&]() -> Async<void> {
      co_await sem.acquire();
      log += "got";
      sem.release();
      try {
        co_await pause();
      } catch (const Cancelled&) {
        log += "+cancelled";
      }
    });
    co_await settle();
    sem.release();
    // The release above has already taken the waiter out of the queue, so this cancellation cannot
    // undo the acquire. It stays pending and surfaces at the next suspension, the pause, by which
    // time the permit has been returned.
    a.cancel();
    co_await settle(3);
    EXPECT_EQ(log, "got+cancelled");
    EXPECT_EQ(sem.count(), 1);
  });
}

TEST(SemaphoreTest, AlreadyCancelledCaller) {
  run_body_in_loop([&]() -> Async<void> {
    Semaphore sem(1);
    internal::coroutine::current_coroutine().cancel();
    co_await sem.acquire();  // a free permit is taken without looking at cancellation
    EXPECT_EQ(sem.count(), 0);
    bool cancelled = false;
    try {
      // No permit is free now, so await_ready does look at cancellation and throws before the
      // waiter is pushed; that is why waiting() stays 0.
      co_await sem.acquire();
    } catch (const Cancelled&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(sem.waiting(), 0);
    sem.release();
  });
}

TEST(SemaphoreTest, ShieldedWaiterIsNotInterrupted) {
  std::string log;
  run_body_in_loop([&]() -> Async<void> {
    Semaphore sem(1);
    co_await sem.acquire();
    Coroutine a = spawn([&]() -> Async<void> {
      co_await internal::coroutine::protect_from_cancel([&]() -> Async<void> {
        co_await sem.acquire();
        log += "A";
      });
      log += "after";
      co_await pause();
      log += "unreached";
    });
    co_await settle();
    // The cancellation arrives inside the shield, so the waiter keeps its place and the log stays
    // empty. It takes effect at the first pause after the shield, before "unreached" is added.
    a.cancel();
    co_await settle();
    EXPECT_EQ(log, "");
    sem.release();
    co_await settle(3);
    EXPECT_EQ(log, "Aafter");
  });
}

TEST(SemaphoreDeathTest, Misuse) {
  // The threadsafe style starts the test program afresh for each death statement instead of only
  // forking, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The named misuses print to standard output; the death test reads standard error.
  auto to_stderr = [] { ::dup2(2, 1); };
  // The redirect is part of the death statement, so it happens in the child and the parent's
  // standard output is untouched.
  EXPECT_DEATH((to_stderr(), Semaphore(0)), "size of semaphore must be positive");
  EXPECT_DEATH((to_stderr(), Semaphore(-1)), "size of semaphore must be positive");
  // An initial count outside 0..size aborts without printing a line, unlike a bad size, so there
  // is no message to redirect.
  EXPECT_DEATH(Semaphore(2, 3), "");
  EXPECT_DEATH(Semaphore(2, -1), "");
  EXPECT_DEATH(
      {
        to_stderr();
        Semaphore sem(1);
        sem.release();
      },
      "semaphore: too many release");
  // A new mutex starts unlocked, with its one permit free, so releasing it fails with the
  // semaphore's own message.
  EXPECT_DEATH(
      {
        to_stderr();
        Mutex mutex;
        mutex.release();
      },
      "semaphore: too many release");
}

TEST(MutexTest, TurnsInOrderAndCancelledWaiterLeaves) {
  std::string log;
  run_body_in_loop([&]() -> Async<void> {
    Mutex mutex;
    co_await mutex.acquire();
    acquirer(mutex, log, 'A');
    Coroutine b = acquirer(mutex, log, 'B');
    acquirer(mutex, log, 'C');
    co_await settle();
    // B leaves from the middle of the line, so its "!B" is logged before the mutex is released and
    // A hands over directly to C.
    b.cancel();
    co_await settle();
    mutex.release();
    co_await settle(4);
    EXPECT_EQ(log, "!BAC");
    EXPECT_EQ(mutex.count(), 1);
  });
}

TEST(MutexTest, SecondAcquireByHolderWaitsUntilCancelled) {
  run_body_in_loop([&]() -> Async<void> {
    Mutex mutex;
    bool cancelled = false;
    Coroutine holder = spawn([&]() -> Async<void> {
      co_await mutex.acquire();
      try {
        // The mutex is not recursive: the holder queues behind itself, and only the cancellation
        // gets it out. The first acquire still stands afterwards, so the body has to release it.
        co_await mutex.acquire();
      } catch (const Cancelled&) {
        cancelled = true;
      }
    });
    co_await settle(3);
    EXPECT_FALSE(cancelled);
    holder.cancel();
    co_await settle();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(mutex.count(), 0);  // still locked
    mutex.release();
  });
}

TEST(CondTest, BroadcastWakesWaitersInOrder) {
  std::string log;
  run_body_in_loop([&]() -> Async<void> {
    cond_var::Cond cond;
    cond.broadcast();  // nobody waits: nothing happens
    for (char name : std::string("ABC")) {
      // The name is captured by value because the loop variable is gone by the time the coroutine
      // logs it.
      spawn([&, name]() -> Async<void> {
        co_await cond.wait();
        log += name;
      });
    }
    co_await settle();
    EXPECT_EQ(cond.waiting(), 3);
    cond.broadcast();
    // The broadcast empties the queue itself; the waiters have not run yet at this point.
    EXPECT_EQ(cond.waiting(), 0);
    co_await settle();
    EXPECT_EQ(log, "ABC");
  });
}

TEST(CondTest, CancellationBeforeAndAfterBroadcast) {
  struct Case {
    const char* label;
    bool broadcast_before_a_runs;
    std::string expected;
  };
  const Case cases[] = {
      {"cancelled A runs first: only B is woken", false, "!AB"},
      {"broadcast took A out first: both return", true, "AB"},
  };
  for (const Case& c : cases) {
    std::string log;
    run_body_in_loop([&]() -> Async<void> {
      cond_var::Cond cond;
      auto waiter = [&](char name) {
        return spawn([&, name]() -> Async<void> {
          try {
            co_await cond.wait();
          } catch (const Cancelled&) {
            log += '!';
            log += name;
            throw;
          }
          log += name;
        });
      };
      Coroutine a = waiter('A');
      waiter('B');
      co_await settle();
      a.cancel();
      // This turn decides the case. With it, A runs, logs "!A" and leaves before the broadcast;
      // without it, the broadcast takes A out while its cancellation is still pending, and A's
      // wait returns normally.
      if (!c.broadcast_before_a_runs) co_await settle();
      cond.broadcast();
      co_await settle();
    });
    EXPECT_EQ(log, c.expected) << c.label;
  }
}

TEST(CondTest, CancelledCallerRaisesAtOnce) {
  run_body_in_loop([&]() -> Async<void> {
    cond_var::Cond cond;
    internal::coroutine::current_coroutine().cancel();
    bool cancelled = false;
    try {
      // A caller that is already cancelled raises without joining the line, so no entry is left
      // for a later broadcast.
      co_await cond.wait();
    } catch (const Cancelled&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(cond.waiting(), 0);
  });
}

}  // namespace
}  // namespace async
