// A condition variable of coroutines: wait until the next broadcast. It has no predicate and no
// counter; callers re-check their own condition after waking.
#pragma once

#include <coroutine>

#include "async/async.h"
#include "async/internal/cancellable_queue.h"
#include "async/internal/coroutine.h"

namespace async::cond_var {

struct Waiter : internal::cancellable_queue::Element {
  internal::coroutine::CoroutineRecord* coroutine = nullptr;
};

class Cond {
 public:
  Cond() = default;
  Cond(const Cond&) = delete;
  Cond& operator=(const Cond&) = delete;

  struct Wait;
  // co_await: suspend until the next broadcast; raises Cancelled.
  Wait wait();
  // Wakes every coroutine waiting now, oldest first; never suspends.
  void broadcast();

  int32_t waiting() const { return waiters_.count; }

 private:
  internal::cancellable_queue::Queue<Waiter> waiters_;
};

struct Cond::Wait {
  Cond* cond;
  Waiter waiter;
  internal::coroutine::SuspendCheckCancel suspension;

  bool await_ready() {
    if (suspension.await_ready()) throw Cancelled{};
    waiter.coroutine = suspension.self;
    cond->waiters_.push(&waiter);
    return false;
  }
  void await_suspend(std::coroutine_handle<> frame) { suspension.await_suspend(frame); }
  void await_resume() {
    // Still queued: no broadcast took it out, so its cancellation resumed it.
    if (waiter.is_queued()) {
      cond->waiters_.remove(&waiter);
      throw Cancelled{};
    }
  }
};

inline Cond::Wait Cond::wait() {
  return Wait{this, {}, {}};
}

inline void Cond::broadcast() {
  while (Waiter* waiter = waiters_.pop())
    internal::coroutine::Coroutine(waiter->coroutine).wake();
}

}  // namespace async::cond_var
