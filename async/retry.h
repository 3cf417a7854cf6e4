// Running a body again after failures, with a delay chosen by a policy, until it succeeds, the
// retries are used up, or an error arrives that must not be retried (cancellation, a fatal
// error, any error while the caller is being cancelled).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <variant>

#include "async/async.h"
#include "async/internal/coroutine.h"
#include "async/internal/event_loop.h"

namespace async {

struct Immediate {};
struct FixedDelay {
  int32_t delay;
};
struct ExponentialDelay {
  int32_t initial;
  double factor;
  int32_t maximum;
};
using RetryPolicy = std::variant<Immediate, FixedDelay, ExponentialDelay>;

// Decides whether an error must not be retried; neither suspends nor raises.
using FatalError = std::function<bool(const std::exception_ptr&)>;

namespace internal::retry {

// factor * delay as a 32-bit count: NaN gives 0, out-of-range values saturate, the rest is
// truncated toward zero.
int32_t scaled_delay(double factor, int32_t delay);

// The delay before the next attempt, advancing the exponential state; nothing for Immediate.
std::optional<int32_t> next_delay(const RetryPolicy& policy, int32_t& current_delay);

// Whether the error of the latest attempt ends the retrying.
bool gives_up(const std::exception_ptr& error, const FatalError& fatal_error,
              std::optional<int32_t> max_retry, int32_t attempt);

}  // namespace internal::retry

// The first value body() returns; the last attempt's error, unchanged, when retrying ends; the
// cancellation error that ended a delay. body runs in the caller's coroutine each time.
template <class F, class X = AwaitResult<std::invoke_result_t<F&>>>
Async<X> wrenfold_async_retry(RetryPolicy policy, std::optional<int32_t> max_retry,
                              FatalError fatal_error, F body) {
  int32_t attempt = 0;
  int32_t current_delay = 0;
  if (auto* exponential = std::get_if<ExponentialDelay>(&policy)) {
    current_delay = exponential->initial;
  }
  for (;;) {
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<X>) {
        co_await std::invoke(body);
        co_return;
      } else {
        co_return co_await std::invoke(body);
      }
    } catch (const Cancelled&) {
      throw;
    } catch (...) {
      error = std::current_exception();
    }
    if (internal::retry::gives_up(error, fatal_error, max_retry, attempt)) {
      std::rethrow_exception(error);
    }
    error = nullptr;
    if (auto delay = internal::retry::next_delay(policy, current_delay)) {
      co_await internal::event_loop::sleep(*delay);
    }
    ++attempt;
  }
}

}  // namespace async
