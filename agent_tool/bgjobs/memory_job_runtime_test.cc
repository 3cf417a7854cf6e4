/*
 * Drives one MemoryJobRuntime through a whole life inside a test loop: refused waits, a wait that
 * outlasts another job's end, the three ways to end a job, and finalize. The callbacks and the
 * waiting task write to vectors declared outside the loop, which are compared after it has
 * finished, so the order of wake-ups shows in `log`.
 */
#include "agent_tool/bgjobs/memory_job_runtime.h"

#include <gtest/gtest.h>

#include "agent_tool/agent_tool.h"
#include "async/coroutine.h"
#include "async/task_group.h"
#include "testing/loop.h"

namespace agent_tool::bgjobs {
namespace {

using async::pause;

TEST(MemoryJobRuntime, WaitAnyAndCallbacks) {
  std::vector<std::string> finished;
  std::vector<std::string> changed;
  std::vector<std::string> log;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> async::Async<void> {
      JobRuntimeSettings settings(agent_runtime::AgentTaskScope{group});
      settings.on_finished = [&](const BgJobSnapshot& job) { finished.push_back(job.id); };
      settings.on_changed = [&](halyard_protocol::JobEventKind kind,
                                const halyard_protocol::JobRecord& record) {
        changed.push_back(x::json::to_string(halyard_protocol::to_json(kind)) + " " + record.id);
      };
      MemoryJobRuntime jobs(std::move(settings));
      std::string first = jobs.start("sleep 1");
      std::string second = jobs.start("make", "build");
      EXPECT_EQ(jobs.pending().size(), 2u);

      std::vector<std::string> none;
      std::string empty_error;
      std::string unknown_error;
      try {
        co_await jobs.wait_any(none);
      } catch (const Failure& error) {
        empty_error = error.message();
      }
      try {
        std::vector<std::string> unknown{"job-9"};
        co_await jobs.wait_any(unknown);
      } catch (const Failure& error) {
        unknown_error = error.message();
      }
      EXPECT_EQ(empty_error, "job_wait requires at least one job id");
      EXPECT_EQ(unknown_error, "no background job with id job-9");

      group.spawn([&, second]() -> async::Async<void> {
        std::vector<std::string> ids{second};
        co_await jobs.wait_any(ids);
        log.push_back("second ended");
      });
      // Lets the spawned task reach its wait before a job ends.
      co_await pause();
      // This wakes the waiter too, but job-2 still runs, so it waits on and logs nothing yet.
      jobs.exit(first, 0);
      co_await pause();
      log.push_back("first ended");
      BgJobSnapshot stopped = *jobs.snapshot(second);
      stopped.status.value = BgJobStatus::Ended{};
      // Ended as stopped only, which keeps job-2 out of `finished`.
      jobs.end(stopped, true);
      co_await pause();
      std::string third = jobs.start("sleep 2");
      std::string stopping = third;
      EXPECT_TRUE(co_await jobs.stop(std::move(stopping)));
      std::string unknown = "job-9";
      EXPECT_FALSE(co_await jobs.stop(std::move(unknown)));
      EXPECT_FALSE(jobs.snapshot(third)->status.is_running());
      co_await jobs.finalize();
      EXPECT_TRUE(jobs.finalized());
      EXPECT_TRUE(jobs.pending().empty());
      EXPECT_EQ(jobs.list().size(), 3u);
    });
  });
  EXPECT_EQ(log, (std::vector<std::string>{"first ended", "second ended"}));
  EXPECT_EQ(finished, (std::vector<std::string>{"job-1"}));
  // Three Started and three Finished events: job-1 ends by exit, job-2 by end, job-3 by stop.
  // finalize finds none running and adds no event.
  EXPECT_EQ(changed.size(), 6u);
}

}  // namespace
}  // namespace agent_tool::bgjobs
