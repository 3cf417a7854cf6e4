/*
 * Decides after a failed attempt whether another may follow, and supplies the attempt count and
 * delays for it. The reason is stored in the progress record, where the failure text picks it up.
 */
#include "deepseek/internal/retry.h"

#include <algorithm>

#include "async/http.h"
#include "x/failure.h"

namespace deepseek::client {
namespace {

bool is_plain_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const x::Failure&) {
    return true;
  } catch (const async::http::URIParseError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

int32_t attempts_allowed(const Client& client) {
  return std::max<int32_t>(1, client.retry_attempts);
}

async::RetryPolicy retry_policy(const Client& client) {
  return async::ExponentialDelay{client.retry_backoff_ms, 2.0, 60'000};
}

bool retry_gives_up(const Client& client, const std::exception_ptr& error, bool streamed,
                    int32_t attempts, RequestProgress* progress,
                    const std::function<void(int32_t, const std::exception_ptr&)>& on_retry) {
  StopReason reason = StopReason::RetryLimitReached;
  // Received data is tested first, so it is the reason given even when the error could not be
  // retried anyway.
  if (streamed) {
    reason = StopReason::DataAlreadyReceived;
  } else if (is_plain_failure(error)) {
    reason = StopReason::NotRetryable;
  }
  if (progress) progress->stop_reason = reason;
  if (reason != StopReason::RetryLimitReached) return true;
  // With retry_attempts at 3, a failure of attempt 2 announces attempt 3, and a failure of attempt
  // 3 announces nothing. False is returned in both cases, as the retry loop keeps its own limit.
  if (attempts < client.retry_attempts && on_retry) on_retry(attempts + 1, error);
  return false;
}

}  // namespace deepseek::client
