/*
 * Turns signal names into numbers through the runtime's table and passes a chosen list to the
 * event loop.
 */
#include "async/signal.h"

#include <cstdlib>

#include "async/internal/event_loop.h"

namespace async::signal {

int32_t to_int(Signal signal) {
  auto index = static_cast<int32_t>(signal);
  // An enum variable can hold other int32_t values, which must not index the table.
  if (index < 0 || index > 3) std::abort();
  return internal::event_loop::all_signals[index];
}

void set_cancellation_signals(const std::vector<Signal>& signals) {
  std::vector<int32_t> numbers;
  for (Signal s : signals)
    numbers.push_back(to_int(s));
  internal::event_loop::set_global_cancellation_signals(numbers);
}

}  // namespace async::signal
