// Work that outlasts the task group that starts it, but not the program: what the end of a child,
// a turn or a serve starts (giving back modes, a clean-up) must neither hold that end up nor be
// started on a group that is over by then. The program's main body runs inside
// with_lasting_work, which returns only once every piece started meanwhile has ended; each piece
// runs shielded from cancellation, so a Ctrl-C or the end of the input lets it finish.
//
//   co_await async::with_lasting_work([] { return run_the_command(); });
//   async::start_lasting([noted] { return give_back(noted); });   // returns at once
//
// Outside with_lasting_work (a test of one package, a benchmark) a piece runs as a coroutine of
// its own, which the event loop runs to its end before it returns.
#pragma once

#include "async/async.h"
#include "async/internal/unique_function.h"

namespace async {

using LastingBody = internal::UniqueFunction<Async<void>()>;

// Runs `body`, then waits, shielded, for every piece of lasting work started while it ran; raises
// what `body` raised (Cancelled too) once they have ended.
Async<void> with_lasting_work(LastingBody body);

// Starts `work` to run beside the caller, shielded from cancellation, and returns at once. Its
// failure is dropped: a piece says what it could not do itself.
void start_lasting(LastingBody work);

}  // namespace async
