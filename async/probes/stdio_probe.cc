// Exercises the standard streams for the stdio tests; the first argument picks the case.
#include <cstdio>
#include <string>

#include "async/internal/event_loop.h"
#include "async/os_error.h"
#include "async/stdio.h"
#include "async/task_group.h"
#include "x/sys.h"

namespace {

using async::Async;

// Writes "<context>|<error number>" of the error to standard error through stdio.
void report(const async::os_error::OSError& e) {
  // The number follows the last bar, so a reader can split there even if the context contains one.
  std::fprintf(::stderr, "%s|%d\n", e.context.c_str(), e.error_number);
}

// `mode` is taken by value, so the coroutine frame owns the string across suspensions. An unknown
// mode matches no branch and does nothing.
Async<void> run_case(std::string mode) {
  namespace stdio = async::stdio;
  if (mode == "write") {
    co_await stdio::stdout.write("hello\n");
    co_await stdio::stderr.write(std::string("err\n"));
  } else if (mode == "write-closed") {
    co_await stdio::stdout.write("");  // an empty write never fails
    try {
      co_await stdio::stdout.write("x");
    } catch (const async::os_error::OSError& e) {
      report(e);
    }
  } else if (mode == "read-closed") {
    try {
      // The result is dropped: only a thrown error leaves a trace, so plain end of input prints
      // nothing.
      co_await stdio::stdin.read_until("\n");
    } catch (const async::os_error::OSError& e) {
      report(e);
    }
  } else if (mode == "epipe") {
    std::string block(65536, 'p');
    try {
      // Up to 10000 * 65536 = 655,360,000 bytes, far beyond a pipe's usual capacity; the first
      // error leaves the loop, so it is reported once.
      for (int i = 0; i < 10000; ++i)
        co_await stdio::stdout.write(block);
    } catch (const async::os_error::OSError& e) {
      report(e);
    }
  } else if (mode == "cat") {
    while (true) {
      auto line = co_await stdio::stdin.read_until("\n");
      // Tests for a missing value, not for empty text.
      if (!line) break;
      co_await stdio::stdout.write("[" + *line + "]");
    }
    co_await stdio::stdout.write("end\n");
  } else if (mode == "together") {
    // Twenty coroutines write whole lines to one stream at the same time.
    co_await async::with_task_group<void>([](async::TaskGroup<void>& group) -> Async<void> {
      for (int i = 0; i < 20; ++i) {
        // Captures nothing, so no task depends on the loop's variables; 20 writes of 5 bytes make
        // 100 in total.
        group.spawn_bg([]() -> Async<void> { co_await async::stdio::stdout.write("line\n"); });
      }
      // Makes this lambda a coroutine, as its body awaits nothing.
      co_return;
    });
  } else if (mode == "exit") {
    co_await async::with_task_group<void>([](async::TaskGroup<void>& group) -> Async<void> {
      group.spawn_bg([]() -> Async<void> { co_await async::sleep(60000); });
      co_await async::sleep(10);
      co_await async::stdio::stdout.write("bye\n");
      // Called while the 60000 sleep is still pending.
      x::sys::exit(1);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  async::internal::event_loop::with_event_loop([mode]() { return run_case(mode); }, 8);
  return 0;
}
