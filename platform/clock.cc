/*
 * Reads four kernel clocks and turns each into whole milliseconds, rounding the fraction down.
 */
#include "platform/clock.h"

#include <sys/time.h>
#include <time.h>

namespace platform::clock {

int64_t wall_ms() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // The cast comes before the multiplication so that it is done in 64 bits; 2 s and 345,999 us
  // give 2345.
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t wall_coarse_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t monotonic_coarse_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace platform::clock
