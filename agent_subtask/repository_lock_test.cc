// The repository lock against a holder of another open file: its wait is bounded, and a
// cancellation ends it at once, a shielded one with a failure value.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "agent_subtask/internal/shared.h"
#include "async/coroutine.h"
#include "async/event_loop.h"
#include "async/task_group.h"
#include "testing/locks.h"
#include "testing/subtask_repo.h"

namespace agent_subtask::test::repository_lock {
namespace {

using LockResult = Result<std::unique_ptr<internal::RepoLock>>;

// The repository's lock, held through a descriptor of the test's own until released.
class Holder {
 public:
  explicit Holder(const std::string& common_dir) {
    ::mkdir((common_dir + "/halyard").c_str(), 0755);
    const std::string lock = common_dir + "/halyard/lock";
    ::close(::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    // What another halyard process that has the repository holds.
    fd_ =
        ::open(testing_support::state_lock_file(lock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~Holder() { release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string failure_of(const LockResult& result) {
  const Err* err = std::get_if<Err>(&result);
  return err ? err->message : "(locked)";
}

// How the wait ends: the holder keeps the lock, lets it go meanwhile, or the waiter is cancelled
// (shielded or not).
enum class Course { Kept, Released, CancelledShielded, Cancelled };

// Waits (at most 1 s) for the lock the holder took, while `course` happens; the failure (or
// "(locked)"), or none when the wait raised its cancellation.
std::optional<std::string> wait_while(const std::string& common_dir, Course course) {
  Holder holder(common_dir);
  std::optional<std::string> outcome;
  sync([&]() -> async::Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> async::Async<void> {
      async::Task<std::string> waiter = group.spawn(
          [&]() -> async::Async<std::string> {
            if (course == Course::CancelledShielded) {
              co_return failure_of(co_await async::protect_from_cancel(
                  [&]() { return internal::lock_repository(common_dir, 1000); }));
            }
            co_return failure_of(co_await internal::lock_repository(common_dir, 1000));
          },
          false, true);
      co_await async::sleep(100);
      if (course == Course::Released) holder.release();
      if (course == Course::CancelledShielded || course == Course::Cancelled) waiter.cancel();
      try {
        outcome.emplace(co_await waiter.wait());
      } catch (const async::WaitedTaskAlreadyCancelled&) {
      }
    });
  });
  return outcome;
}

TEST_F(SubtaskRepoTest, RepositoryLockWaitIsBoundedAndCancellable) {
  const std::string lock = root + "/halyard/lock";
  EXPECT_EQ(wait_while(root, Course::Kept),
            "could not lock the repository: another process has held " + lock + " for 1 s");
  EXPECT_EQ(wait_while(root, Course::Released), "(locked)");
  EXPECT_EQ(wait_while(root, Course::CancelledShielded),
            "could not lock the repository: another process held " + lock +
                " when the wait was cancelled");
  EXPECT_EQ(wait_while(root, Course::Cancelled), std::nullopt);

  // Every way out gave the process's mutex back.
  EXPECT_EQ(sync([&]() -> async::Async<std::string> {
              co_return failure_of(co_await internal::lock_repository(root));
            }),
            "(locked)");
}

}  // namespace
}  // namespace agent_subtask::test::repository_lock
