// Spawned coroutines, yielding, and scopes of cancellation: the scheduler's part that code outside
// the runtime uses.
//
//   async::Coroutine c = async::spawn([]() -> async::Async<void> { ... });  // queued, not run
//   co_await async::pause();                        // let every other ready coroutine run once
//   co_await async::protect_from_cancel(body);      // body runs to its end even when cancelled
//   auto v = co_await async::handle_cancellation(body);  // nullopt when body was cancelled
//   if (async::is_being_cancelled()) ...;  async::check_cancellation();  // raises Cancelled
//   if (async::cancellation_requested()) ...;  // also inside protect_from_cancel: a shielded
//                                              // clean-up gives up a wait that may never end
//
// The scheduler itself (records, the run queue, the suspension primitives) stays internal.
#pragma once

#include "async/async.h"
#include "async/internal/coroutine.h"

namespace async {

using internal::coroutine::cancellation_requested;
using internal::coroutine::check_cancellation;
using internal::coroutine::Coroutine;
using internal::coroutine::handle_cancellation;
using internal::coroutine::is_being_cancelled;
using internal::coroutine::live_count;
using internal::coroutine::pause;
using internal::coroutine::protect_from_cancel;
using internal::coroutine::reschedule;
using internal::coroutine::spawn;

}  // namespace async
