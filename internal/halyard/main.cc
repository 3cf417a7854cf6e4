#include "async/main.h"
#include "internal/halyard/dispatch.h"

int main(int argc, char** argv) {
  internal::halyard::set_process_arguments(argc, argv);
  internal::halyard::hide_provider_keys(argc, argv);
  internal::halyard::take_claim_from_environment();
  async::run_async_main([]() -> async::Async<void> { co_await internal::halyard::run_cli(); });
  internal::halyard::end_process(0);
}
