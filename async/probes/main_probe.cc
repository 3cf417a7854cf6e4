// A program whose main body is chosen by its argument, for the process-level tests of
// run_async_main: "ok" returns, "fail" raises, "wait" and "wait-catch" sleep until a
// cancellation signal arrives ("wait-catch" swallows the cancellation and returns normally).
#include <cstdio>
#include <stdexcept>
#include <string>

#include "async/internal/event_loop.h"
#include "async/main.h"

namespace {

async::Async<void> body(std::string mode) {
  if (mode == "fail") throw std::runtime_error("main body failed");
  if (mode == "wait" || mode == "wait-catch") {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    try {
      co_await async::internal::event_loop::sleep(60000);
    } catch (const async::Cancelled&) {
      std::fputs("cleanup\n", stdout);
      if (mode == "wait") throw;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "ok";
  async::run_async_main([mode] { return body(mode); });
  std::fputs("returned\n", stdout);
  return 0;
}
