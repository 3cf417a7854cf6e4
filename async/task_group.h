// Structured concurrency: a task group is the scope of its children. `with_task_group` runs the
// body as the group's first child and returns only when every child has ended and the deferred
// actions have run; a failing child cancels its siblings; cancelling the caller cancels them all.
//
// The scope owns the group; a group kept beyond it (TaskGroup::keep) stays valid and terminated.
// Every child is started by spawn_coroutine, which moves the callable into the child's root
// frame.
#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "async/async.h"
#include "async/internal/coroutine.h"
#include "async/internal/intrusive_list.h"
#include "async/internal/unique_function.h"

namespace async {

enum class GroupState : uint8_t { Done = 0, Failed = 1, Cancelled = 2, Running = 3 };

// An asynchronous clean-up action run when its group ends, the last added first.
using GroupDeferBlock = internal::UniqueFunction<Async<void>()>;

// Waiting for a task whose child ended by cancellation.
struct WaitedTaskAlreadyCancelled : std::exception {
  const char* what() const noexcept override { return "WaitedTaskAlreadyCancelled"; }
};

namespace internal::task_group {

using coroutine::Coroutine;
using coroutine::CoroutineRecord;

// The storable form of a result type: void becomes std::monostate.
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

[[noreturn]] void abort_with_line(const char* line);

class GroupCore;

// The root frame of a group's child: it owns the callable, carries the node that enters the
// child in its group's children list, and reports the child's end to the group before the
// coroutine itself finishes.
struct ChildRoot {
  struct promise_type {
    ListNode<CoroutineRecord> node;

    ChildRoot get_return_object() noexcept {
      return ChildRoot{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      void await_suspend(std::coroutine_handle<> self) noexcept { self.destroy(); }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

// co_await: the running root frame's own node.
struct OwnNode {
  ListNode<CoroutineRecord>* node = nullptr;
  bool await_ready() noexcept { return false; }
  bool await_suspend(std::coroutine_handle<ChildRoot::promise_type> self) noexcept {
    node = &self.promise().node;
    return false;
  }
  ListNode<CoroutineRecord>* await_resume() noexcept { return node; }
};

struct ChildFlags {
  bool no_wait;
  bool allow_failure;
};

template <class F>
ChildRoot run_child(CoroutineRecord* record, GroupCore* group, F body, ChildFlags flags);

// The part of a group that does not depend on its result type.
class GroupCore {
 public:
  explicit GroupCore(CoroutineRecord* parent) : parent(parent) {}
  GroupCore(const GroupCore&) = delete;
  GroupCore& operator=(const GroupCore&) = delete;

  // Children that have not ended, in spawn order.
  IntrusiveList<CoroutineRecord> children;
  CoroutineRecord* parent;
  int32_t waited_count = 0;
  GroupState state = GroupState::Running;
  // The recorded failure while state is Failed.
  std::exception_ptr error;
  std::vector<GroupDeferBlock> defers;

  // Starts `body()` (a callable returning an awaitable of any result, which is dropped) as a
  // child. no_wait: the group does not wait for it; allow_failure: its error leaves the group
  // alone. Never suspends; the child runs on a later turn. A group that has left Running and
  // has no children aborts: "trying to spawn from a terminated task group".
  template <class F>
  Coroutine spawn_coroutine(F body, bool no_wait, bool allow_failure,
                            SourceLoc loc = SourceLoc::current()) {
    if (state != GroupState::Running && children.empty()) {
      abort_with_line("trying to spawn from a terminated task group");
    }
    if (!no_wait) ++waited_count;
    CoroutineRecord* record = coroutine::detail::new_record(loc);
    ChildRoot root = run_child(record, this, std::move(body), ChildFlags{no_wait, allow_failure});
    coroutine::detail::start(record, root.handle);
    ListNode<CoroutineRecord>& node = root.handle.promise().node;
    node.owner = record;
    children.push_back(&node);
    Coroutine child(record);
    if (state != GroupState::Running) child.cancel();
    return child;
  }

  // Starts a background child; there is no handle.
  template <class F>
  void spawn_bg(F body, bool no_wait = false, bool allow_failure = false,
                SourceLoc loc = SourceLoc::current()) {
    spawn_coroutine(std::move(body), no_wait, allow_failure, loc);
  }

  template <class F>
  auto spawn(F body, bool no_wait = false, bool allow_failure = false,
             SourceLoc loc = SourceLoc::current());

  // Registers a clean-up action; on a group that is not Running: "trying to attach defer to a
  // terminated task group" and abort.
  void add_defer(GroupDeferBlock block);

  // Cancels every child, in spawn order.
  void cancel_children();

  // The clean-up of one child, run once on every exit of its body; never suspends.
  void child_ended(ListNode<CoroutineRecord>* node, const std::exception_ptr& failure,
                   ChildFlags flags);
};

template <class F>
ChildRoot run_child(CoroutineRecord* record, GroupCore* group, F body, ChildFlags flags) {
  ListNode<CoroutineRecord>* node = co_await OwnNode{};
  std::exception_ptr error;
  bool cancelled = false;
  try {
    co_await std::invoke(body);
  } catch (const Cancelled&) {
    cancelled = true;
  } catch (...) {
    error = std::current_exception();
  }
  group->child_ended(node, error, flags);
  coroutine::detail::finish(record, std::move(error), cancelled);
}

}  // namespace internal::task_group

// Handle of one spawned child and its value.
template <class T>
class Task {
 public:
  using Cell = std::optional<internal::task_group::Stored<T>>;

  Task(std::shared_ptr<Cell> result, internal::coroutine::Coroutine coroutine)
      : result(std::move(result)), coroutine(std::move(coroutine)) {}

  std::shared_ptr<Cell> result;
  internal::coroutine::Coroutine coroutine;

  // The child's value (again for every wait); its error; WaitedTaskAlreadyCancelled when it
  // ended by cancellation; Cancelled when the waiter is cancelled while it waits.
  Async<T> wait() const { return wait_for(result, coroutine); }
  // Marks the child cancelled; it meets Cancelled at its next suspension point.
  void cancel() const { coroutine.cancel(); }

 private:
  static Async<T> wait_for(std::shared_ptr<Cell> result, internal::coroutine::Coroutine child) {
    // GCC 12 skips the await when it stands directly in this if's condition; bind it first.
    bool ended_cancelled = co_await child.wait();
    if (ended_cancelled) throw WaitedTaskAlreadyCancelled{};
    if constexpr (!std::is_void_v<T>) co_return **result;
  }
};

namespace internal::task_group {

// A spawned task's body: runs the caller's body and stores its value in the task's cell.
template <class F, class T>
struct StoreValue {
  F body;
  std::shared_ptr<typename Task<T>::Cell> cell;

  static Async<void> run(F* body, typename Task<T>::Cell* cell) {
    if constexpr (std::is_void_v<T>) {
      co_await std::invoke(*body);
      cell->emplace();
    } else {
      cell->emplace(co_await std::invoke(*body));
    }
  }
  Async<void> operator()() { return run(&body, cell.get()); }
};

template <class F>
auto GroupCore::spawn(F body, bool no_wait, bool allow_failure, SourceLoc loc) {
  using T = AwaitResult<std::invoke_result_t<F&>>;
  auto cell = std::make_shared<typename Task<T>::Cell>();
  Coroutine child =
      spawn_coroutine(StoreValue<F, T>{std::move(body), cell}, no_wait, allow_failure, loc);
  return Task<T>(std::move(cell), std::move(child));
}

}  // namespace internal::task_group

// A task group over the result type X. Handed to the body of with_task_group, which owns it.
// Whoever keeps the group beyond its scope holds it through keep(): the kept group is then
// terminated for good, so a spawn or a deferred action on it aborts with its defined message
// instead of touching freed memory.
template <class X = void>
class TaskGroup : public internal::task_group::GroupCore,
                  public std::enable_shared_from_this<TaskGroup<X>> {
 public:
  using GroupCore::GroupCore;

  std::shared_ptr<TaskGroup> keep() { return this->shared_from_this(); }

  // The group's value: filled once, by the body's return or by the first early return.
  std::optional<internal::task_group::Stored<X>> result;

  // Ends the group early with `value`: records it when no value is recorded yet, and a Running
  // group becomes Done and cancels every child (the caller too, when it is one). Raises
  // Cancelled when the caller is being cancelled.
  void return_immediately() requires std::is_void_v<X> { return_immediately(std::monostate{}); }
  void return_immediately(internal::task_group::Stored<X> value) {
    if (!result) result.emplace(std::move(value));
    if (state == GroupState::Running) {
      state = GroupState::Done;
      cancel_children();
    }
    internal::coroutine::check_cancellation();
  }
};

namespace internal::task_group {

template <class X, class F>
struct BodyWrapper {
  TaskGroup<X>* group;
  F body;

  static Async<void> run(TaskGroup<X>* group, F* body) {
    if constexpr (std::is_void_v<X>) {
      co_await std::invoke(*body, *group);
      if (!group->result) group->result.emplace();
    } else {
      X value = co_await std::invoke(*body, *group);
      if (!group->result) group->result.emplace(std::move(value));
    }
  }
  Async<void> operator()() { return run(group, &body); }
};

// Waits, shielded, until the clean-up that empties the children wakes the caller.
Async<void> wait_for_children_shielded();
// Runs the deferred actions, the last added first; an error is recorded only in a Done group.
// Awaited in place: the caller keeps what the parameters refer to.
Async<void> run_defers(GroupCore& group);

}  // namespace internal::task_group

// Runs body(group) as the first child of a new group over X and waits until every child has
// ended and the deferred actions have run; then returns the group's value, raises its failure,
// or raises Cancelled. Must run inside a coroutine.
template <class X = void, class F>
Async<X> with_task_group(F body, SourceLoc loc = SourceLoc::current()) {
  using internal::task_group::BodyWrapper;
  auto owned = std::make_shared<TaskGroup<X>>(internal::coroutine::detail::current_or_abort());
  TaskGroup<X>& group = *owned;
  group.spawn_coroutine(BodyWrapper<X, F>{&group, std::move(body)}, false, false, loc);
  bool cancelled = co_await internal::coroutine::suspend_check_cancel();
  if (cancelled) {
    if (group.state == GroupState::Running) group.state = GroupState::Cancelled;
    if (!group.children.empty()) {
      group.cancel_children();
      co_await internal::task_group::wait_for_children_shielded();
    }
  }
  if (!group.children.empty()) internal::coroutine::detail::abort_broken_contract();
  co_await internal::task_group::run_defers(group);
  switch (group.state) {
    case GroupState::Done:
      if (!group.result) internal::coroutine::detail::abort_broken_contract();
      if constexpr (std::is_void_v<X>) {
        co_return;
      } else {
        co_return std::move(*group.result);
      }
    case GroupState::Failed:
      std::rethrow_exception(group.error);
    case GroupState::Cancelled:
      throw Cancelled{};
    default:
      internal::coroutine::detail::abort_broken_contract();
  }
}

}  // namespace async
