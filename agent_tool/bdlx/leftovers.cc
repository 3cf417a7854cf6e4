#include "agent_tool/bdlx/leftovers.h"

#include <unistd.h>

#include <string>

#include "async/blocking.h"
#include "async/coroutine.h"
#include "async/os_error.h"
#include "platform/process_tree.h"

namespace agent_tool::bdlx {

namespace {

Leftovers rule = Leftovers::kept;

// How long the killed may take to be gone: a process in an uninterruptible wait (a slow disk)
// dies when the wait ends.
constexpr int kill_wait_ms = 10'000;

}  // namespace

void end_leftovers_after_calls(Leftovers where) {
  rule = where;
}

async::Async<void> end_leftovers() {
  if (rule == Leftovers::kept) co_return;
  const Leftovers where = rule;
  auto ending = [where]() -> async::Async<void> {
    auto end_all = [where]() -> int {
      if (where == Leftovers::rest_of_namespace)
        return platform::kill_rest_of_namespace(kill_wait_ms);
      return platform::kill_descendants(::getpid(), true) < 0 ? -1 : 0;
    };
    try {
      co_await async::run_blocking(end_all, "@process.kill()");
    } catch (const async::os_error::OSError& error) {
      throw LeftoversError("processes left by a script could not be ended: " +
                           async::os_error::errno_to_string(error.error_number));
    }
  };
  co_await async::protect_from_cancel(std::move(ending));
}

}  // namespace agent_tool::bdlx
