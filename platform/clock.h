// Clocks: the wall clock for time stamps, the monotonic clock for deadlines.
#pragma once

#include <cstdint>

namespace platform::clock {

// Milliseconds since the Unix epoch, from the wall clock.
int64_t wall_ms();
// Milliseconds from an arbitrary origin, never going back and unaffected by clock changes.
int64_t monotonic_ms();
// The same two clocks at the kernel's tick granularity (a few milliseconds), read without a
// hardware clock access: for stamps taken once per streamed event.
int64_t wall_coarse_ms();
int64_t monotonic_coarse_ms();

}  // namespace platform::clock
