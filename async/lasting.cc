#include "async/lasting.h"

#include <exception>
#include <utility>

#include "async/coroutine.h"
#include "async/task_group.h"

namespace async {

namespace {

// The group of the innermost with_lasting_work of this thread's event loop; it stays set until
// the group has ended, so a piece started while it winds down is still waited for.
thread_local TaskGroup<void>* lasting_group = nullptr;

Async<void> run_piece(LastingBody work) {
  try {
    co_await protect_from_cancel([&work] { return work(); });
  } catch (...) {
    // A piece names what it could not do itself; its failure must not end the program's body.
  }
}

}  // namespace

Async<void> with_lasting_work(LastingBody body) {
  TaskGroup<void>* const outer = lasting_group;
  std::exception_ptr failure;
  try {
    co_await with_task_group([&body](TaskGroup<void>& group) -> Async<void> {
      lasting_group = &group;
      co_await body();
    });
  } catch (...) {
    failure = std::current_exception();
  }
  lasting_group = outer;
  if (failure) std::rethrow_exception(failure);
}

void start_lasting(LastingBody work) {
  auto piece = [work = std::move(work)]() mutable { return run_piece(std::move(work)); };
  // A group that is over and has no child left would refuse it: its with_lasting_work is about to
  // return, and the piece runs on its own as outside one.
  TaskGroup<void>* const group = lasting_group;
  if (group == nullptr || (group->state != GroupState::Running && group->children.empty())) {
    spawn(std::move(piece));
    return;
  }
  // On a group that winds down the piece starts cancelled, which its shield lets it finish.
  group->spawn_coroutine(std::move(piece), true, true);
}

}  // namespace async
