/*
 * Makes the decisions between two attempts, whether to give up and how long to wait, while the
 * caller keeps the attempt count and the current delay.
 */
#include "async/retry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace async::internal::retry {

int32_t scaled_delay(double factor, int32_t delay) {
  double product = factor * static_cast<double>(delay);
  if (std::isnan(product)) return 0;
  // Checked before the cast, because converting an out-of-range double to int32_t is undefined.
  if (product >= 2147483647.0) return INT32_MAX;
  if (product <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(product);
}

std::optional<int32_t> next_delay(const RetryPolicy& policy, int32_t& current_delay) {
  if (auto* fixed = std::get_if<FixedDelay>(&policy)) return fixed->delay;
  if (auto* exponential = std::get_if<ExponentialDelay>(&policy)) {
    int32_t delay = current_delay;
    // Stores the following delay and returns the old one: 100 with factor 2 and maximum 150 gives
    // 100, 150, 150.
    current_delay = std::min(exponential->maximum, scaled_delay(exponential->factor, delay));
    return delay;
  }
  return std::nullopt;
}

bool gives_up(const std::exception_ptr& error, const FatalError& fatal_error,
              std::optional<int32_t> max_retry, int32_t attempt) {
  if (fatal_error && fatal_error(error)) return true;
  if (coroutine::is_being_cancelled()) return true;
  return max_retry && attempt >= *max_retry;
}

}  // namespace async::internal::retry
