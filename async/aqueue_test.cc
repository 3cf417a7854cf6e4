/*
 * Exercises the queue from coroutines on an event loop. The reader and writer helpers spawn
 * coroutines that append their outcome to a shared log, and settle lets them run, so the log shows
 * both what each waiter got and the order in which they finished. The helpers hold the queue and
 * the log by reference, so both must outlive the spawned coroutines. Several tests act between a
 * wake and the next settle, where a waiter has been served but has not yet resumed.
 */
#include "async/aqueue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/internal/coroutine.h"
#include "async/internal/event_loop.h"
#include "testing/loop.h"

namespace async::aqueue {
namespace {

using internal::coroutine::Coroutine;
using internal::coroutine::pause;
using internal::coroutine::spawn;

using testing_support::run_body_in_loop;

// Pauses the caller so that other coroutines get their turns. Tests call it after spawning, waking
// or cancelling, before they look at the log.
Async<void> settle(int turns = 2) {
  for (int i = 0; i < turns; ++i)
    co_await pause();
}

// Logs "<value>" for each value read, "!" for Cancelled, "E:<what>" for a close error.
Coroutine reader(Queue<int>& queue, std::string& log, int reads = 1) {
  // `reads` is captured by value because this function returns before the coroutine ends.
  return spawn([&queue, &log, reads]() -> Async<void> {
    // A read that ends in an error counts too: three reads of a closed queue holding two values
    // log both values and then the error.
    for (int i = 0; i < reads; ++i) {
      std::string outcome;
      try {
        outcome = std::to_string(co_await queue.get());
      } catch (const Cancelled&) {
        outcome = "!";
      } catch (const std::exception& error) {
        outcome = std::string("E:") + error.what();
      }
      log += outcome + " ";
    }
  });
}

// Logs "w<value>" when put returns, "!<value>" on Cancelled, "E<value>" on a close error.
Coroutine writer(Queue<int>& queue, std::string& log, int value) {
  return spawn([&queue, &log, value]() -> Async<void> {
    std::string outcome = "w";
    try {
      co_await queue.put(value);
    } catch (const Cancelled&) {
      outcome = "!";
    } catch (const std::exception&) {
      outcome = "E";
    }
    log += outcome + std::to_string(value) + " ";
  });
}

// Takes values until none is left, including those of waiting writers, which move into the buffer
// as room appears. On a closed queue try_get raises the close error instead of ending the loop.
std::string drain(Queue<int>& queue) {
  std::string out;
  while (auto value = queue.try_get())
    out += std::to_string(*value);
  return out;
}

TEST(AqueueTest, UnboundedKeepsOrder) {
  run_body_in_loop([&]() -> Async<void> {
    Queue<int> queue;
    for (int i = 1; i <= 3; ++i)
      co_await queue.put(i);
    for (int i = 4; i <= 100; ++i)
      EXPECT_TRUE(queue.try_put(i));
    for (int i = 1; i <= 100; ++i)
      EXPECT_EQ(co_await queue.get(), i);
    EXPECT_EQ(queue.try_get(), std::nullopt);
  });
}

TEST(AqueueTest, BlockingWritersWaitAndKeepOrder) {
  run_body_in_loop([&]() -> Async<void> {
    Queue<int> queue(Blocking{2});
    std::string log;
    co_await queue.put(1);
    co_await queue.put(2);
    // The refused 9 is not kept anywhere, so it never shows up in the later reads.
    EXPECT_FALSE(queue.try_put(9));
    writer(queue, log, 3);
    writer(queue, log, 4);
    co_await settle();
    EXPECT_EQ(log, "");
    EXPECT_EQ(co_await queue.get(), 1);  // moves 3 into the buffer, wakes its writer
    EXPECT_EQ(queue.buffered(), 2);
    co_await settle();
    EXPECT_EQ(log, "w3 ");
    // The buffer holds 2 and 3 while writer 4 still waits; taking 2 pulls 4 in behind 3.
    EXPECT_EQ(drain(queue), "234");
    co_await settle();
    EXPECT_EQ(log, "w3 w4 ");
  });
}

// With a bound of 0 the buffer is always full, so a value passes only from a waiting writer to
// try_get or from try_put to a waiting reader.
TEST(AqueueTest, BlockingBoundZeroHandsOverDirectly) {
  run_body_in_loop([&]() -> Async<void> {
    Queue<int> queue(Blocking{0});
    std::string log;
    EXPECT_FALSE(queue.try_put(1));
    writer(queue, log, 5);
    co_await settle();
    EXPECT_EQ(queue.try_get(), 5);
    co_await settle();
    EXPECT_EQ(log, "w5 ");
    reader(queue, log);
    co_await settle();
    EXPECT_TRUE(queue.try_put(6));
    co_await settle();
    EXPECT_EQ(log, "w5 6 ");
  });
}

TEST(AqueueTest, DropOldest) {
  run_body_in_loop([&]() -> Async<void> {
    Queue<int> queue(DropOldest{2});
    for (int i = 1; i <= 3; ++i)
      co_await queue.put(i);
    // Only an awaited put discards the oldest value; try_put reports a full queue and leaves the
    // buffer as it was.
    EXPECT_FALSE(queue.try_put(4));
    EXPECT_EQ(drain(queue), "23");

    Queue<int> none(DropOldest{0});
    co_await none.put(1);  // discarded without error
    EXPECT_EQ(none.buffered(), 0);
    std::string log;
    reader(none, log);
    co_await settle();
    // A waiting reader is served before the bound is looked at, so 7 arrives even though this
    // queue can buffer nothing.
    co_await none.put(7);
    co_await settle();
    EXPECT_EQ(log, "7 ");
  });
}

TEST(AqueueTest, WaitingReadersServedInOrderWithoutBuffer) {
  run_body_in_loop([&]() -> Async<void> {
    Queue<int> queue;
    std::string log;
    reader(queue, log);
    reader(queue, log);
    co_await settle();
    EXPECT_TRUE(queue.try_put(1));
    // The value went straight into the first reader's waiter, although that reader has not resumed
    // yet.
    EXPECT_EQ(queue.buffered(), 0);
    co_await queue.put(2);
    co_await settle();
    EXPECT_EQ(log, "1 2 ");
  });
}

TEST(AqueueTest, CloseDeliversBufferedThenRaises) {
  struct Case {
    const char* label;
    bool clear;
    std::string expected;
  };
  const Case cases[] = {
      {"default close keeps the buffer", false, "1 2 E:QueueAlreadyClosed "},
      {"clearing close drops it", true, "E:QueueAlreadyClosed "},
  };
  for (const Case& c : cases) {
    std::string log;
    run_body_in_loop([&]() -> Async<void> {
      Queue<int> queue;
      queue.try_put(1);
      queue.try_put(2);
      queue.close(nullptr, c.clear);
      EXPECT_THROW(queue.try_put(3), QueueAlreadyClosed);
      // One read more than the values left, so the last one meets the close error.
      reader(queue, log, c.clear ? 1 : 3);
      co_await settle();
      EXPECT_THROW(queue.try_get(), QueueAlreadyClosed);
      bool raised = false;
      try {
        co_await queue.put(4);
      } catch (const QueueAlreadyClosed&) {
        raised = true;
      }
      EXPECT_TRUE(raised);
    });
    EXPECT_EQ(log, c.expected) << c.label;
  }
}

TEST(AqueueTest, CloseWakesWaitersWithStoredError) {
  run_body_in_loop([&]() -> Async<void> {
    std::string log;
    Queue<int> readers;
    reader(readers, log);
    reader(readers, log);
    co_await settle();
    readers.close(std::runtime_error("first"));
    co_await settle();
    EXPECT_EQ(log, "E:first E:first ");
    // A later close replaces the stored error, which new readers then see.
    readers.close(std::runtime_error("second"));
    log.clear();
    reader(readers, log);
    co_await settle();
    EXPECT_EQ(log, "E:second ");

    Queue<int> writers(Blocking{0});
    log.clear();
    writer(writers, log, 1);
    writer(writers, log, 2);
    co_await settle();
    // Neither value was taken, so each writer resumes with its value still in its waiter and
    // raises the close error.
    writers.close();
    co_await settle();
    EXPECT_EQ(log, "E1 E2 ");
    EXPECT_THROW(writers.try_get(), QueueAlreadyClosed);  // no value was delivered
  });
}

// A writer whose value was taken, but which has not resumed before the close, still reports the
// close error. Its value counts as delivered and stays readable unless the close clears the
// buffer.
TEST(AqueueTest, TakenWriterValueSurvivesLaterClose) {
  struct Case {
    bool clear;
    std::string remaining;
  };
  for (Case c : {Case{false, "23"}, Case{true, ""}}) {
    run_body_in_loop([&]() -> Async<void> {
      Queue<int> queue(Blocking{2});
      std::string log;
      queue.try_put(1);
      queue.try_put(2);
      writer(queue, log, 3);
      co_await settle();
      EXPECT_EQ(queue.try_get(), 1);  // 3 moves into the buffer
      queue.close(nullptr, c.clear);
      co_await settle();
      EXPECT_EQ(log, "E3 ");
      std::string left;
      try {
        // Ends only through the close error, once the buffer is empty.
        for (;;)
          left += std::to_string(co_await queue.get());
      } catch (const QueueAlreadyClosed&) {
      }
      EXPECT_EQ(left, c.remaining);
    });
  }
}

TEST(AqueueTest, CancellationBeforeService) {
  run_body_in_loop([&]() -> Async<void> {
    Queue<int> queue;
    std::string log;
    Coroutine first = reader(queue, log);
    reader(queue, log);
    co_await settle();
    first.cancel();
    co_await settle();
    // The cancelled reader took itself off the waiting list when it resumed, so the 1 below goes
    // to the second reader.
    EXPECT_EQ(queue.waiting_readers(), 1);
    queue.try_put(1);
    co_await settle();
    EXPECT_EQ(log, "! 1 ");
    queue.try_put(2);
    EXPECT_EQ(queue.buffered(), 1);

    Queue<int> blocking(Blocking{0});
    log.clear();
    Coroutine w = writer(blocking, log, 5);
    co_await settle();
    w.cancel();
    co_await settle();
    EXPECT_EQ(log, "!5 ");
    EXPECT_EQ(blocking.try_get(), std::nullopt);  // the value was never delivered
  });
}

// Cancelling after service comes too late: a reader that already holds a value returns it, and a
// writer whose value was taken returns normally.
TEST(AqueueTest, ServedThenCancelledCompletes) {
  run_body_in_loop([&]() -> Async<void> {
    Queue<int> queue(Blocking{0});
    std::string log;
    Coroutine r = reader(queue, log);
    co_await settle();
    EXPECT_TRUE(queue.try_put(8));
    r.cancel();
    Coroutine w = writer(queue, log, 9);
    co_await settle();
    EXPECT_EQ(queue.try_get(), 9);
    w.cancel();
    co_await settle();
    EXPECT_EQ(log, "8 w9 ");
  });
}

TEST(AqueueTest, CancelledCallerServedAtOnceOrRefused) {
  run_body_in_loop([&]() -> Async<void> {
    // The cancellation is noticed only when an operation would have to wait, so the put and get
    // that can be served at once still succeed.
    internal::coroutine::current_coroutine().cancel();
    Queue<int> queue(Blocking{1});
    co_await queue.put(1);               // try_put can serve it
    EXPECT_EQ(co_await queue.get(), 1);  // a value is there
    int cancelled = 0;
    try {
      co_await queue.get();
    } catch (const Cancelled&) {
      ++cancelled;
    }
    // Fills the single slot, so that the put below would have to wait.
    queue.try_put(2);
    try {
      co_await queue.put(3);
    } catch (const Cancelled&) {
      ++cancelled;
    }
    EXPECT_EQ(cancelled, 2);
    // Cancelled was thrown before the waiter was queued, so no entry is left pointing into a
    // finished await.
    EXPECT_EQ(queue.waiting_readers() + queue.waiting_writers(), 0);
  });
}

// Fails to compile if any step on this path copies a value instead of moving it.
TEST(AqueueTest, MoveOnlyValues) {
  run_body_in_loop([&]() -> Async<void> {
    Queue<std::unique_ptr<int>> queue;
    queue.try_put(std::make_unique<int>(4));
    EXPECT_EQ(*co_await queue.get(), 4);
  });
}

TEST(AqueueDeathTest, NegativeBound) {
  // This style runs the death test in a freshly started process instead of continuing from a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message goes to stdout but EXPECT_DEATH matches stderr, so dup2 first points descriptor 1
  // at stderr in the child.
  EXPECT_DEATH((::dup2(2, 1), Queue<int>(Blocking{-1})), "queue size must not be negative");
  EXPECT_DEATH((::dup2(2, 1), Queue<int>(DropOldest{-1})), "queue size must not be negative");
}

}  // namespace
}  // namespace async::aqueue
