// Test support: runs a coroutine body inside a fresh event loop, and a private temporary
// directory per test.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "async/async.h"
#include "async/event_loop.h"

namespace testing_support {

inline void run_in_loop(std::function<async::Async<void>()> body) {
  async::with_event_loop([body = std::move(body)]() -> async::Async<void> { co_await body(); }, 64);
}

// Runs `body`, a callable returning Async<void>, in a fresh event loop with `max_workers` job
// workers. Unlike run_in_loop it keeps the callable's own type, so a move-only body works.
template <class F>
void run_body_in_loop(F body, int32_t max_workers = 16) {
  async::with_event_loop(
      [body = std::move(body)]() mutable -> async::Async<void> { co_await body(); }, max_workers);
}

// A new directory under $TMPDIR (or /tmp), removed by the destructor.
struct TempDir {
  std::string path;
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/halyard_test.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
      throw std::runtime_error("cannot make a test directory like " + templ + ": " +
                               strerror(errno));
    path = std::move(templ);
  }
  ~TempDir() {
    std::string cmd = "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
    (void)system(cmd.c_str());
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

}  // namespace testing_support
