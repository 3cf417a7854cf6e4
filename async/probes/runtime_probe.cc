// Drives the runtime through behaviours that end or shape the whole process: cancellation by
// signals, the dead-lock and descriptor-leak reports, fatal errors and the standard streams.
// Usage: async_runtime_probe <mode> [argument]
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/internal/coroutine.h"
#include "async/internal/event_loop.h"
#include "async/internal/io_handle.h"
#include "async/os_error.h"
#include "async/signal.h"

namespace {

using async::Async;
using async::Cancelled;
namespace coroutine = async::internal::coroutine;
namespace event_loop = async::internal::event_loop;

void say(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Waits to be cancelled, then runs a shielded clean-up of `cleanup_ms`.
Async<void> wait_for_signal(int32_t cleanup_ms, bool swallow) {
  say("ready");
  bool cancelled = false;
  try {
    co_await event_loop::sleep(60000);
  } catch (const Cancelled&) {
    cancelled = true;
  }
  if (!cancelled) co_return;
  say("cleanup");
  co_await coroutine::protect_from_cancel(
      [cleanup_ms]() -> Async<void> { co_await event_loop::sleep(cleanup_ms); });
  std::fputs("buffered output", stdout);  // flushed by the exit path
  if (!swallow) throw Cancelled{};
}

// Set as the main body returns.
bool main_body_returned = false;

Async<std::string> read_stdin_line(std::shared_ptr<event_loop::IoHandle> in) {
  std::string line;
  uint8_t byte = 0;
  for (;;) {
    int32_t n = co_await in->read(&byte, 0, 1, "@stdio.Input::read()");
    if (n <= 0 || byte == '\n') break;
    line += static_cast<char>(byte);
  }
  co_return line;
}

void do_nothing(int) {}

Async<void> body(std::string mode, std::string argument) {
  if (mode == "chosen") {
    co_await wait_for_signal(0, false);
  } else if (mode == "foreign-handler") {
    // Some library of the program handles the cancellation signals once the loop runs.
    for (int number : {SIGINT, SIGTERM, SIGHUP})
      std::signal(number, do_nothing);
    co_await wait_for_signal(0, false);
  } else if (mode == "signal" || mode == "signal-swallow") {
    co_await wait_for_signal(std::atoi(argument.c_str()), mode == "signal-swallow");
  } else if (mode == "deadlock") {
    coroutine::spawn([]() -> Async<void> { co_await coroutine::suspend(); });
    co_await coroutine::suspend();
  } else if (mode == "fdleak") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    event_loop::IoHandle::from_fd(fds[0], async::internal::fd_util::FileKind::Pipe, true, true);
    event_loop::IoHandle::from_fd(fds[1], async::internal::fd_util::FileKind::Pipe, true, false);
  } else if (mode == "closed-wait") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    auto handle =
        event_loop::IoHandle::from_fd(fds[0], async::internal::fd_util::FileKind::Pipe, true, true);
    handle->close();
    co_await handle->wait_read();
  } else if (mode == "fatal") {
    event_loop::register_hook(nullptr, [] { throw std::runtime_error("hook broke"); });
  } else if (mode == "fail") {
    co_await event_loop::sleep(0);
    throw std::runtime_error("main body failed");
  } else if (mode == "stdin-line") {
    auto in = event_loop::setup_stdio(0, "initialize `stdin`");
    say("ready");
    std::string line = co_await read_stdin_line(in);
    say(("read: " + line).c_str());
  } else if (mode == "stdout-write") {
    auto out = event_loop::setup_stdio(1, "initialize `stdout`");
    std::string text = argument;
    co_await out->write(reinterpret_cast<const uint8_t*>(text.data()), 0,
                        static_cast<int32_t>(text.size()), "@stdio.Output::write()");
  } else if (mode == "coroutine-ids") {
    coroutine::detail::test_set_next_id(2147483646);
    coroutine::spawn([]() -> Async<void> { co_return; });
    say("one more spawned");
    coroutine::spawn([]() -> Async<void> { co_return; });
    say("ids wrapped");
  } else if (mode == "outlived") {
    // A detached coroutine keeps the loop alive for `argument` ms after the main body ends. It
    // says "ready" once the main body has returned (the main coroutine ends without a pause
    // after its body, so the flag is seen only then), and leaves output in the buffer.
    const int32_t ms = std::atoi(argument.c_str());
    coroutine::spawn([ms]() -> Async<void> {
      while (!main_body_returned)
        co_await event_loop::sleep(1);
      say("ready");
      std::fputs("buffered output", stdout);
      co_await event_loop::sleep(ms);
    });
  }
  main_body_returned = true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  std::string argument = argc > 2 ? argv[2] : "";
  if (mode == "stdin-closed") {
    try {
      event_loop::setup_stdio(0, "initialize `stdin`");
    } catch (const async::os_error::OSError& e) {
      say(e.what());
    }
    return 0;
  }
  if (mode == "chosen") {
    // "term": only SIGTERM cancels; "none": no signal does.
    std::vector<async::signal::Signal> chosen;
    if (argument == "term") chosen.push_back(async::signal::Signal::Terminate);
    async::signal::set_cancellation_signals(chosen);
  }
  try {
    event_loop::with_event_loop([mode, argument]() { return body(mode, argument); }, 1024);
  } catch (const event_loop::KilledBySignal& killed) {
    event_loop::terminate_process_by_signal(killed.signal);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
