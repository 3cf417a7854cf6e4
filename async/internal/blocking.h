// Blocking system calls run as worker jobs while the calling coroutine waits.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// Runs `Run(record, &err)` on a worker thread and hands the record back once the job is done
// (a failed job raises OSError with `context`, or Cancelled when `cancellable`). The record
// carries what the work produced, an exception caught on the worker included.
template <class T, int32_t (*Run)(T&, int32_t*)>
Async<T> run_job(T record, std::string context, bool cancellable) {
  T* job = native::make_typed_job<T, Run>(std::move(record));
  blocking_detail::FreeJob release{job};
  co_await perform_job_in_worker(job, context, cancellable);
  co_return std::move(*job);
}

// Inside a job on a worker thread: runs `call` (a blocking system call) where cancelling the
// waiting coroutine interrupts it with EINTR. Nothing when the job was asked to stop before the
// call; otherwise the call's result, with errno as the call left it.
template <class F>
std::optional<std::invoke_result_t<F&>> call_cancellable(F call) {
  native::Worker* worker = native::get_current_worker();
  if (native::enter_cancellable_region(worker)) return std::nullopt;
  auto result = call();
  const int saved = errno;
  native::leave_cancellable_region(worker);
  errno = saved;
  return result;
}

}  // namespace async::internal::event_loop
