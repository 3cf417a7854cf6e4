#include <string.h>

#include "agent_tool/bdlx/spawn_guard.h"
#include "async/main.h"
#include "internal/halyard/dispatch.h"
#include "platform/standard_streams.h"
#include "platform/state_locks.h"
#include "x/text.h"

// Before every other initialiser of the program, the runtime's standard streams among them: a
// stream the parent closed (`2>&-`) is then /dev/null rather than a failure of every command, or a
// number the first file opened would take.
__attribute__((constructor(101))) static void fill_closed_standard_streams_at_start() {
  platform::fill_closed_standard_streams();
}

int main(int argc, char** argv) {
  // A worker's git launcher, where halyard-sandbox is missing beside halyard (spawn_guard.h).
  if (argc >= 2 && strcmp(argv[1], "--worker-git") == 0)
    return agent_tool::bdlx::run_worker_git(argc, argv);
  platform::state_locks::set_terminal_line(&x::text::terminal_line);
  internal::halyard::set_process_arguments(argc, argv);
  internal::halyard::hide_provider_keys(argc, argv);
  internal::halyard::take_claim_from_environment();
  async::run_async_main([]() -> async::Async<void> { co_await internal::halyard::run_cli(); });
  internal::halyard::end_process(0);
}
