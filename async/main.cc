/*
 * Runs the main body in an event loop and turns its outcome into the fate of the process.
 */
#include "async/main.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "async/internal/event_loop.h"

namespace async {

void run_async_main(internal::UniqueFunction<Async<void>()> main, SourceLoc loc) {
  std::exception_ptr failure;
  int32_t signal = 0;
  try {
    internal::event_loop::with_event_loop(std::move(main), 1024, loc);
    return;
  } catch (const internal::event_loop::KilledBySignal& killed) {
    signal = killed.signal;
  } catch (...) {
    failure = std::current_exception();
  }
  // The handlers above only record the outcome; acting on it waits until the exception has been
  // handled.
  if (signal != 0) {
    internal::event_loop::terminate_process_by_signal(signal);
    return;
  }
  std::string line = internal::event_loop::error_text(failure);
  line += '\n';
  // Pushes out buffered standard output first, so it precedes the error line.
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  exit(1);
}

void exit(int32_t status) {
  std::exit(status);
}

}  // namespace async
