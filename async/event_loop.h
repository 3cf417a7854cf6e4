// The event loop as a program or a test starts it, its clock and its timer.
//
//   async::with_event_loop([]() -> async::Async<void> { ... }, 64);  // runs until no coroutine
//                                                                    // is live; 64 workers at most
//   co_await async::sleep(ms);                  // at least ms milliseconds; raises Cancelled
//   int64_t t = async::monotonic_now();         // milliseconds of the monotonic clock
#pragma once

#include "async/async.h"
#include "async/internal/event_loop.h"

namespace async {

using internal::event_loop::monotonic_now;
using internal::event_loop::sleep;
using internal::event_loop::with_event_loop;

}  // namespace async
