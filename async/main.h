// The entry into asynchronous code: the program hands its main body to run_async_main.
#pragma once

#include <cstdint>

#include "async/async.h"
#include "async/internal/unique_function.h"

namespace async {

// Runs `main` as the main coroutine of a new event loop. Returns when the body succeeded or was
// cancelled; after a cancellation signal the process dies by that signal; any other error is
// written as one line to standard error and the process exits with status 1.
void run_async_main(internal::UniqueFunction<Async<void>()> main,
                    SourceLoc loc = SourceLoc::current());

// Ends the process at once through the C library's exit: at-exit functions run and C streams
// are flushed; no coroutine, deferred action or loop clean-up runs.
[[noreturn]] void exit(int32_t status);

}  // namespace async
