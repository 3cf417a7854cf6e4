// Blocking system calls run as worker jobs while the calling coroutine waits.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "async/async.h"
#include "async/internal/event_loop.h"
#include "async/internal/event_loop_native.h"

namespace async::internal::event_loop {

namespace blocking_detail {

template <class F>
struct CallJob {
  F call;
  bool interruptible;
};

template <class F>
int32_t run_call(CallJob<F>& job, int32_t* err) {
  native::Worker* worker = native::get_current_worker();
  if (job.interruptible && native::enter_cancellable_region(worker)) {
    *err = EINTR;
    return -1;
  }
  errno = 0;
  int64_t result = job.call();
  const int saved = errno;
  if (job.interruptible) native::leave_cancellable_region(worker);
  if (result < 0) {
    *err = saved == 0 ? EIO : saved;
    return -1;
  }
  return static_cast<int32_t>(result);
}

struct FreeJob {
  void* job;
  ~FreeJob() { native::free_job(job); }
};

}  // namespace blocking_detail

// Runs `call` (returning a count, or -1 with errno set) on a worker thread. Only an
// `interruptible` call is cut short by cancelling the waiting coroutine (it then fails with
// EINTR and the coroutine gets Cancelled); any other runs to its end. A failure raises OSError
// with `context`.
template <class F>
Async<int32_t> run_blocking(F call, std::string context, bool interruptible = false) {
  using Job = blocking_detail::CallJob<F>;
  Job* job = native::make_typed_job<Job, blocking_detail::run_call<F>>(
      Job{std::move(call), interruptible});
  blocking_detail::FreeJob release{job};
  co_return co_await perform_job_in_worker(job, context, interruptible);
}

}  // namespace async::internal::event_loop
