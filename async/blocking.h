// Blocking work on the runtime's worker threads while the calling coroutine waits.
//
//   co_await async::run_blocking([&] { return ::fsync(fd); }, "@fs.sync()");
//       // a count, or -1 with errno set: OSError with the context; interruptible calls may be
//       // cut short by cancellation
//   Record r = co_await async::run_job<Record, run>(Record{...}, "@store.append()", true);
//       // run(Record&, int32_t* err) on a worker; the record comes back once the job is done
//   std::optional<int> r = async::call_cancellable([&] { return ::flock(fd, LOCK_EX); });
//       // inside such a job: a call that cancelling the waiting coroutine interrupts
#pragma once

#include "async/async.h"
#include "async/internal/blocking.h"

namespace async {

using internal::event_loop::call_cancellable;
using internal::event_loop::run_blocking;
using internal::event_loop::run_job;

}  // namespace async
