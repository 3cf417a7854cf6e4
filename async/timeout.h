// Deadlines on asynchronous bodies. Each call is a task group holding the body (in the group's
// first child) and a sleeper spawned without being waited for: the body's end cancels the
// sleeper, the sleeper's end times the body out.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "async/async.h"
#include "async/internal/event_loop.h"
#include "async/task_group.h"

namespace async {

struct TimeoutError : std::exception {
  const char* what() const noexcept override { return "TimeoutError"; }
};

namespace internal::timeout {

// The one shared TimeoutError value raised by default.
const std::exception_ptr& default_error();

struct RaiseAfter {
  int32_t ms;
  std::exception_ptr error;

  static Async<void> run(int32_t ms, std::exception_ptr error) {
    co_await event_loop::sleep(ms);
    std::rethrow_exception(error);
  }
  Async<void> operator()() { return run(ms, error); }
};

template <class X>
struct ReturnNothingAfter {
  int32_t ms;
  TaskGroup<std::optional<task_group::Stored<X>>>* group;

  static Async<void> run(int32_t ms, TaskGroup<std::optional<task_group::Stored<X>>>* group) {
    co_await event_loop::sleep(ms);
    group->return_immediately(std::nullopt);
  }
  Async<void> operator()() { return run(ms, group); }
};

template <class F, class X>
struct RaisingBody {
  int32_t ms;
  F body;
  std::exception_ptr error;

  // Awaited in place: the caller keeps what the parameters refer to.
  static Async<X> run(TaskGroup<X>& group, int32_t ms, F* body, std::exception_ptr error) {
    group.spawn_coroutine(RaiseAfter{ms, std::move(error)}, true, false);
    co_return co_await std::invoke(*body);
  }
  Async<X> operator()(TaskGroup<X>& group) { return run(group, ms, &body, error); }
};

template <class F, class X>
struct OptionalBody {
  using Result = std::optional<task_group::Stored<X>>;
  int32_t ms;
  F body;

  // Awaited in place: the caller keeps what the parameters refer to.
  static Async<Result> run(TaskGroup<Result>& group, int32_t ms, F* body) {
    group.spawn_coroutine(ReturnNothingAfter<X>{ms, &group}, true, false);
    if constexpr (std::is_void_v<X>) {
      co_await std::invoke(*body);
      co_return Result(std::in_place);
    } else {
      co_return Result(co_await std::invoke(*body));
    }
  }
  Async<Result> operator()(TaskGroup<Result>& group) { return run(group, ms, &body); }
};

}  // namespace internal::timeout

// body() under a deadline of `ms` milliseconds: its value, its own error, or `error` (by default
// the shared TimeoutError) when the deadline passes first.
template <class F, class X = AwaitResult<std::invoke_result_t<F&>>>
Async<X> with_timeout(int32_t ms, F body, std::exception_ptr error = nullptr,
                      SourceLoc loc = SourceLoc::current()) {
  if (!error) error = internal::timeout::default_error();
  return with_task_group<X>(internal::timeout::RaisingBody<F, X>{ms, std::move(body), error}, loc);
}

// body() under a deadline: present with its value, or absent when the deadline passes first.
// A body without a value gives std::optional<std::monostate>.
template <class F, class X = AwaitResult<std::invoke_result_t<F&>>>
Async<std::optional<internal::task_group::Stored<X>>> with_timeout_opt(
    int32_t ms, F body, SourceLoc loc = SourceLoc::current()) {
  using Result = std::optional<internal::task_group::Stored<X>>;
  return with_task_group<Result>(internal::timeout::OptionalBody<F, X>{ms, std::move(body)}, loc);
}

}  // namespace async
