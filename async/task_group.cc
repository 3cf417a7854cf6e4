/*
 * Moves a group from Running to Done or Failed as its children end, wakes the parent coroutine
 * once the last child is gone, and runs the deferred actions from the back of their list.
 */
#include "async/task_group.h"

#include <cstdio>
#include <cstdlib>

namespace async::internal::task_group {

void abort_with_line(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::abort();
}

void GroupCore::add_defer(GroupDeferBlock block) {
  if (state != GroupState::Running) {
    abort_with_line("trying to attach defer to a terminated task group");
  }
  defers.push_back(std::move(block));
}

void GroupCore::cancel_children() {
  children.for_each([](CoroutineRecord* child) { Coroutine(child).cancel(); });
}

void GroupCore::child_ended(ListNode<CoroutineRecord>* node, const std::exception_ptr& failure,
                            ChildFlags flags) {
  if (failure && !flags.allow_failure) {
    // Only a failure in a Running group cancels the siblings; a later one just replaces error, so
    // the last failure is the one raised.
    if (state == GroupState::Running) cancel_children();
    state = GroupState::Failed;
    error = failure;
  }
  children.remove(node);
  // The body is a waited child too: with one no_wait child beside it, the count goes from 1 to 0
  // when the body returns, and the background child is cancelled.
  if (!flags.no_wait && --waited_count == 0 && state == GroupState::Running) {
    cancel_children();
    state = GroupState::Done;
  }
  if (children.empty()) Coroutine(parent).wake();
}

Async<void> wait_for_children_shielded() {
  co_await coroutine::protect_from_cancel([] { return coroutine::suspend(); });
}

Async<void> run_defers(GroupCore& group) {
  while (!group.defers.empty()) {
    GroupDeferBlock action = std::move(group.defers.back());
    group.defers.pop_back();
    std::exception_ptr failure;
    try {
      co_await action();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && group.state == GroupState::Done) {
      group.state = GroupState::Failed;
      group.error = failure;
    }
  }
}

}  // namespace async::internal::task_group
