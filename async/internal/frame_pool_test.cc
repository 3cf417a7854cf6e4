/*
 * Tests that coroutine frames are kept per size class, bounded in number and reused. The first
 * tests call allocate and release directly and read the thread's counters; the last runs real
 * coroutines through a small driver, on the test's thread and on a second one.
 */
#include "async/internal/frame_pool.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <thread>
#include <vector>

#include "async/async.h"

namespace {

namespace fp = async::internal::frame_pool;

class FramePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fp::kEnabled) GTEST_SKIP() << "sanitizer builds keep no frames";
    // The pool belongs to the thread and outlives a test, so the exact counts below need an empty
    // start.
    fp::drain();
  }
  void TearDown() override { fp::drain(); }
};

TEST_F(FramePoolTest, AnEndedFrameServesTheNextOfItsClass) {
  void* first = fp::allocate(200);
  fp::release(first, 200);
  // (200 + 63) / 64 gives class 4, and 193 gives 4 as well, while 300 gives class 5.
  EXPECT_EQ(fp::pool.counts[fp::size_class(200)], 1);
  // 193 to 256 bytes share a class; a frame of another class is not handed out.
  void* other = fp::allocate(300);
  EXPECT_NE(other, first);
  EXPECT_EQ(fp::allocate(193), first);
  EXPECT_EQ(fp::pool.counts[fp::size_class(200)], 0);
  fp::release(first, 193);
  fp::release(other, 300);
}

TEST_F(FramePoolTest, KeepsABoundedNumberAndNothingLarge) {
  std::vector<void*> frames;
  for (int i = 0; i < 20; ++i)
    frames.push_back(fp::allocate(100));
  for (void* frame : frames)
    fp::release(frame, 100);
  // Of the 20 frames released, 16 are kept and the other four go back to the allocator.
  EXPECT_EQ(fp::pool.counts[fp::size_class(100)], fp::kKeptPerClass);
  // 4096 bytes would be class 64, above the largest class of 16, so this frame bypasses the pool.
  void* large = fp::allocate(4096);
  fp::release(large, 4096);
  for (const auto count : fp::pool.counts)
    EXPECT_LE(count, fp::kKeptPerClass);
  fp::drain();
  EXPECT_EQ(fp::pool.counts[fp::size_class(100)], 0);
  EXPECT_EQ(fp::pool.kept[fp::size_class(100)], nullptr);
}

async::Async<int> twice(int n) {
  co_return 2 * n;
}

async::Async<int> sum_of_doubles(int count) {
  int sum = 0;
  for (int i = 0; i < count; ++i)
    sum += co_await twice(i);
  co_return sum;
}

// Drives a computation whose awaits all complete at once.
struct PoolDriver {
  struct promise_type {
    PoolDriver get_return_object() { return {}; }
    // Without a suspension at either end the body runs inside the call and the frame frees itself,
    // so `out` is set when drive_pool returns.
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

PoolDriver drive_pool(async::Async<int> work, int& out) {
  out = co_await std::move(work);
}

TEST_F(FramePoolTest, CoroutinesReuseFramesOnEveryThread) {
  int sum = 0;
  drive_pool(sum_of_doubles(1000), sum);
  // Twice the sum of 0 to 999, which is 2 * 499500.
  EXPECT_EQ(sum, 999000);
  size_t kept = 0;
  for (const auto count : fp::pool.counts)
    kept += count;
  EXPECT_GE(kept, 1u);
  EXPECT_LE(kept, 2u);  // one frame per class in use, reused a thousand times
  // A thread that ends gives its frames back (a leak checker sees none).
  std::thread worker([] {
    int inner = 0;
    drive_pool(sum_of_doubles(10), inner);
    EXPECT_EQ(inner, 90);
    EXPECT_TRUE(fp::pool.exit_registered);
  });
  worker.join();
}

}  // namespace
