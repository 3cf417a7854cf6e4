// Racing tasks: each task runs as a child of one task group, optionally at most `limit` at once,
// and the first success wins; the others are cancelled.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "async/async.h"
#include "async/semaphore.h"
#include "async/task_group.h"
#include "x/failure.h"

namespace async {
namespace internal::any {

template <class F, class X>
struct Race {
  std::optional<task_group::Stored<X>> result;
  std::exception_ptr last_error;
  std::optional<semaphore::Semaphore> permits;
  TaskGroup<void>* group = nullptr;
  std::span<F> tasks;
  bool allow_failure = false;
  SourceLoc loc;
};

// Gives the racer's permit back however the racer ends.
struct PermitReturn {
  semaphore::Semaphore* permits;
  ~PermitReturn() {
    if (permits) permits->release();
  }
};

template <class F, class X>
Async<void> run_racer(Race<F, X>* race, F* task) {
  PermitReturn permit{race->permits ? &*race->permits : nullptr};
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<X>) {
      co_await std::invoke(*task);
      race->result.emplace();
    } else {
      race->result = co_await std::invoke(*task);
    }
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    race->last_error = error;
    std::rethrow_exception(error);
  }
  race->group->return_immediately();
}

template <class F, class X>
struct Racer {
  Race<F, X>* race;
  F* task;
  Async<void> operator()() { return run_racer(race, task); }
};

// Awaited in place: the caller keeps what the parameters refer to.
template <class F, class X>
Async<void> spawn_racers(TaskGroup<void>& group, Race<F, X>* race) {
  race->group = &group;
  for (F& task : race->tasks) {
    if (race->permits) co_await race->permits->acquire();
    group.spawn_coroutine(Racer<F, X>{race, &task}, false, race->allow_failure, race->loc);
  }
}

template <class F, class X>
struct SpawnRacers {
  Race<F, X>* race;
  Async<void> operator()(TaskGroup<void>& group) { return spawn_racers(group, race); }
};

}  // namespace internal::any

// The value of the first of `tasks` to succeed. allow_failure false: the first failure ends the
// race with its error; true: failures are set aside and the last one is raised when no task
// succeeds. A limit below 1 aborts ("size of semaphore must be positive"); empty `tasks` raise
// x::Failure "<loc> FAILED: no tasks provided to any()".
// Awaited in place: the caller keeps what the parameters refer to.
template <class F, class X = AwaitResult<std::invoke_result_t<F&>>>
Async<X> any(std::span<F> tasks, std::optional<int32_t> limit = std::nullopt,
             bool allow_failure = false, SourceLoc loc = SourceLoc::current()) {
  internal::any::Race<F, X> race;
  if (limit) race.permits.emplace(*limit);
  if (tasks.empty()) throw x::Failure(loc.text() + " FAILED: no tasks provided to any()");
  race.tasks = tasks;
  race.allow_failure = allow_failure;
  race.loc = loc;
  co_await with_task_group<void>(internal::any::SpawnRacers<F, X>{&race}, loc);
  if (race.result) {
    if constexpr (std::is_void_v<X>) {
      co_return;
    } else {
      co_return std::move(*race.result);
    }
  }
  if (race.last_error) std::rethrow_exception(race.last_error);
  // Every racer ended cancelled although nobody here cancelled them.
  throw WaitedTaskAlreadyCancelled{};
}

}  // namespace async
