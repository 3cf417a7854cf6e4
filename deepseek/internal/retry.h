// The retry policy of the chat calls and the idle limit of their waits.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "async/async.h"
#include "async/retry.h"
#include "async/timeout.h"
#include "deepseek/client.h"
#include "deepseek/internal/client_errors.h"
#include "deepseek/internal/progress.h"

namespace deepseek::client {

// The number of attempts a call makes: retry_attempts, at least 1.
int32_t attempts_allowed(const Client& client);
// The delay policy of a client: its back-off doubled after each wait, at most 60,000 ms.
async::RetryPolicy retry_policy(const Client& client);

// The fatal-error test and bookkeeping of with_retries, for one error; `attempts` is the
// number of attempts made so far.
bool retry_gives_up(const Client& client, const std::exception_ptr& error, bool streamed,
                    int32_t attempts, RequestProgress* progress,
                    const std::function<void(int32_t, const std::exception_ptr&)>& on_retry);

// Runs `attempt` under the client's retry policy.
template <class T>
async::Async<T> with_retries(
    const Client& client, std::function<async::Async<T>()> attempt,
    std::function<bool(const std::exception_ptr&)> streamed, RequestProgress* progress = nullptr,
    std::function<void(int32_t, const std::exception_ptr&)> on_retry = {}) {
  int32_t attempts = 0;
  auto fatal = [&](const std::exception_ptr& error) {
    return retry_gives_up(client, error, streamed(error), attempts, progress, on_retry);
  };
  auto body = [&]() -> async::Async<T> {
    ++attempts;
    co_return co_await attempt();
  };
  co_return co_await async::wrenfold_async_retry(retry_policy(client), attempts_allowed(client) - 1,
                                                 fatal, body);
}

// body() under an idle limit (below 1: none); raises RetryableApiError IdleTimeout with the
// label when the limit passes first.
template <class F, class X = async::AwaitResult<std::invoke_result_t<F&>>>
async::Async<X> with_idle_timeout(int32_t limit_ms, std::string_view label, F body) {
  if (limit_ms < 1) co_return co_await body();
  auto result = co_await async::with_timeout_opt(limit_ms, std::move(body));
  if (!result) throw RetryableApiError::idle_timeout(std::string(label), limit_ms);
  if constexpr (!std::is_void_v<X>) co_return std::move(*result);
}
}  // namespace deepseek::client
