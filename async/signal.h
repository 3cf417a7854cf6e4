// The signals that can cancel a program's main body, named by their place in the runtime's
// table of cancellation signals.
#pragma once

#include <cstdint>
#include <vector>

namespace async::signal {

enum class Signal : int32_t {
  Interrupt = 0,  // SIGINT
  Terminate = 1,  // SIGTERM
  HangUp = 2,     // SIGHUP
  Other = 3,      // no such signal on this platform: -1
};

// The signal's number; -1 for a place of the table that names no signal.
int32_t to_int(Signal signal);

// Chooses the signals that cancel the main body, instead of all three.
void set_cancellation_signals(const std::vector<Signal>& signals);

}  // namespace async::signal
