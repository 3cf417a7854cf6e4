// A counting semaphore of coroutines. A released permit goes straight to the oldest waiter, so
// a coroutine that asks later queues behind it; a cancelled waiter leaves the line at once.
#pragma once

#include <coroutine>
#include <cstdint>
#include <optional>

#include "async/async.h"
#include "async/internal/cancellable_queue.h"
#include "async/internal/coroutine.h"

namespace async::semaphore {

struct Waiter : internal::cancellable_queue::Element {
  internal::coroutine::CoroutineRecord* coroutine = nullptr;
};

class Semaphore {
 public:
  // size must be positive ("size of semaphore must be positive" and abort); initial, which
  // defaults to size, must lie in 0..size (abort).
  explicit Semaphore(int32_t size, std::optional<int32_t> initial = std::nullopt);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  struct Acquire;
  // co_await: take one permit, waiting for one to be handed over; raises Cancelled.
  Acquire acquire();
  // Gives one permit back; with all permits free: "semaphore: too many release" and abort.
  void release();

  int32_t size() const { return size_; }
  int32_t count() const { return count_; }
  int32_t waiting() const { return waiters_.count; }

 private:
  int32_t size_;
  int32_t count_;
  internal::cancellable_queue::Queue<Waiter> waiters_;
};

struct Semaphore::Acquire {
  Semaphore* semaphore;
  Waiter waiter;
  internal::coroutine::SuspendCheckCancel suspension;

  bool await_ready() {
    // A free permit is taken without looking at cancellation.
    if (semaphore->count_ > 0) {
      --semaphore->count_;
      return true;
    }
    if (suspension.await_ready()) throw Cancelled{};
    waiter.coroutine = suspension.self;
    semaphore->waiters_.push(&waiter);
    return false;
  }
  void await_suspend(std::coroutine_handle<> frame) { suspension.await_suspend(frame); }
  void await_resume() {
    // Still queued means no release served it: only its cancellation can have resumed it.
    if (waiter.is_queued()) {
      semaphore->waiters_.remove(&waiter);
      throw Cancelled{};
    }
  }
};

inline Semaphore::Acquire Semaphore::acquire() {
  return Acquire{this, {}, {}};
}

}  // namespace async::semaphore
