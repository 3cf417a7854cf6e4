// Blocking jobs on the worker pool: completion, queueing, errors, cancellation by SIGUSR2.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "async/internal/event_loop.h"
#include "async/os_error.h"
#include "testing/loop.h"

namespace async::internal::event_loop {
namespace {

using coroutine::Coroutine;
using coroutine::spawn;

using testing_support::run_body_in_loop;

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    if (read_end >= 0) close(read_end);
    if (write_end >= 0) close(write_end);
  }
};

// A job reporting a chosen error number, or recording that it ran.
struct ProbeJob {
  int32_t err_to_report;
  std::vector<int>* ran;
  int tag;
};
int32_t run_probe_job(ProbeJob& job, int32_t* err) {
  if (job.ran) job.ran->push_back(job.tag);
  if (job.err_to_report) {
    *err = job.err_to_report;
    return -1;
  }
  return 42;
}

Async<int32_t> probe_job(int32_t err, std::vector<int>* ran = nullptr, int tag = 0,
                         std::string_view context = "@test.probe()") {
  void* job = native::make_typed_job<ProbeJob, run_probe_job>({err, ran, tag});
  struct Free {
    void* job;
    ~Free() { native::free_job(job); }
  } free_job{job};
  co_return co_await perform_job_in_worker(job, context, true);
}

// A blocking read of one byte from `fd` on a worker.
Async<int32_t> read_byte_job(int fd, uint8_t* byte, bool cancellable) {
  void* job = native::make_read_job(fd, byte, 0, 1, -1);
  struct Free {
    void* job;
    ~Free() { native::free_job(job); }
  } free_job{job};
  co_return co_await perform_job_in_worker(job, "@test.read()", cancellable);
}

// Waits until workers have taken every submitted job: one still queued when its submitter is
// cancelled is withdrawn and never runs, and threads start late on a loaded machine.
Async<void> until_every_job_is_taken() {
  do {
    co_await sleep(1);
  } while (native::pool_counts().queued != 0);
}

TEST(Jobs, ResultsErrorsAndIds) {
  struct Case {
    int32_t err;
    bool raises;
  };
  for (Case c : {Case{0, false}, Case{ENOENT, true}, Case{EINTR, true}}) {
    int32_t result = 0;
    int32_t error_number = 0;
    std::string context;
    int32_t ids_used = 0;
    run_body_in_loop([&]() -> Async<void> {
      try {
        result = co_await probe_job(c.err);
      } catch (const os_error::OSError& e) {
        error_number = e.error_number;
        context = e.context;
      }
      result = co_await probe_job(0);
      ids_used = curr_loop()->next_job_id;
    });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(error_number, c.raises ? c.err : 0);
    if (c.raises) {
      EXPECT_EQ(context, "@test.probe()");
    }
    EXPECT_EQ(ids_used, 2);
  }
}

TEST(Jobs, QueuedJobsStartInOrderOnTheFreedWorker) {
  std::vector<int> ran;
  size_t workers = 0;
  run_body_in_loop(
      [&]() -> Async<void> {
        Pipe pipe;
        uint8_t byte = 0;
        Coroutine blocker =
            spawn([&]() -> Async<void> { co_await read_byte_job(pipe.read_end, &byte, true); });
        co_await until_every_job_is_taken();
        Coroutine a = spawn([&]() -> Async<void> { co_await probe_job(0, &ran, 1); });
        Coroutine b = spawn([&]() -> Async<void> { co_await probe_job(0, &ran, 2); });
        Coroutine c = spawn([&]() -> Async<void> { co_await probe_job(0, &ran, 3); });
        co_await sleep(0);
        EXPECT_EQ(native::pool_counts().queued, 3u);
        b.cancel();  // leaves the queue; its job never runs
        EXPECT_TRUE(co_await b.wait());
        EXPECT_EQ(write(pipe.write_end, "x", 1), 1);
        co_await blocker.wait();
        co_await a.wait();
        co_await c.wait();
        workers = native::pool_counts().idle;
      },
      1);
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  EXPECT_EQ(workers, 1u);
}

// Runs `submitters` coroutines that each submit `per_submitter` instant jobs at once. A lost
// wake-up leaves submitters suspended for ever (the dead-lock report cannot fire while a job
// wait is pending), so a watchdog cancels the stragglers after two minutes (far beyond what the
// slowest machine needs) and the test counts them.
int32_t lost_submitters(int32_t max_workers, int submitters, int per_submitter) {
  int32_t finished = 0;
  int32_t lost = 0;
  run_body_in_loop(
      [&]() -> Async<void> {
        std::vector<Coroutine> all;
        for (int i = 0; i < submitters; ++i) {
          all.push_back(spawn([&]() -> Async<void> {
            for (int j = 0; j < per_submitter; ++j) {
              const int32_t result = co_await probe_job(0);
              EXPECT_EQ(result, 42);
            }
            ++finished;
          }));
        }
        for (int waited = 0; waited < 120000 && finished < submitters; waited += 20)
          co_await sleep(20);
        lost = submitters - finished;
        for (Coroutine& c : all)
          c.cancel();
        for (Coroutine& c : all)
          co_await c.wait();
      },
      max_workers);
  return lost;
}

TEST(Jobs, BurstsOfInstantJobsBeyondTheWorkerBoundAllComplete) {
  struct Case {
    const char* what;
    int32_t max_workers;
    int submitters;
    int per_submitter;
  };
  for (Case c : {Case{"one worker, long queue", 1, 3000, 2},
                 Case{"small pool, bursty completions", 8, 4000, 2},
                 Case{"the default bound", 1024, 5000, 1}}) {
    EXPECT_EQ(lost_submitters(c.max_workers, c.submitters, c.per_submitter), 0) << c.what;
  }
}

// The number of threads of this process.
size_t thread_count() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir))
    count += e->d_name[0] != '.';
  closedir(dir);
  return count;
}

TEST(Jobs, IdleWorkersBeyondASmallPoolExitAfterAWhile) {
  size_t idle_after_burst = 0;
  size_t idle_later = 0;
  size_t threads_after_burst = 0;
  size_t threads_later = 0;
  run_body_in_loop(
      [&]() -> Async<void> {
        // 32 jobs blocked at once need 32 workers, beyond the few that run without a stall.
        Pipe pipe;
        std::vector<uint8_t> bytes(32);
        std::vector<Coroutine> readers;
        for (uint8_t& byte : bytes) {
          readers.push_back(spawn([&pipe, &byte]() -> Async<void> {
            co_await read_byte_job(pipe.read_end, &byte, true);
          }));
        }
        // Until each reader's job has a worker (stall checks add them; slow under load).
        do {
          co_await sleep(5);
        } while (native::pool_counts().queued != 0);
        EXPECT_EQ(write(pipe.write_end, std::string(32, 'x').data(), 32), 32);
        for (Coroutine& reader : readers)
          co_await reader.wait();
        idle_after_burst = native::pool_counts().idle;
        threads_after_burst = thread_count();
        native::set_idle_limit_ms(50);
        // Until the idle workers beyond the kept ones have exited and their threads are gone,
        // however long a loaded machine takes (a pool that keeps them never gets past here).
        while (native::pool_counts().idle > native::kKeptIdleWorkers ||
               threads_after_burst - thread_count() < idle_after_burst - native::kKeptIdleWorkers)
          co_await sleep(5);
        idle_later = native::pool_counts().idle;
        threads_later = thread_count();
        const int32_t result = co_await probe_job(0);
        EXPECT_EQ(result, 42);
      },
      64);
  // The stall check gives each blocked job a worker; one may come in beside them when a
  // worker's job ends while the check adds more.
  EXPECT_GE(idle_after_burst, 32u);
  EXPECT_LE(idle_after_burst, 34u);
  EXPECT_EQ(idle_later, native::kKeptIdleWorkers);
  EXPECT_EQ(threads_after_burst - threads_later, idle_after_burst - native::kKeptIdleWorkers);
}

// A job that blocks until its cancel function lets it go. The cancel function first answers
// "ask again later" `retries` times; `fail` makes it fail with EPERM after releasing the job.
struct GatedJob {
  int gate_read;
  int gate_write;
  int retries;
  bool fail;
  int* cancel_calls;
};
int32_t run_gated_job(GatedJob& job, int32_t* err) {
  char byte;
  if (read(job.gate_read, &byte, 1) != 1) {
    *err = errno;
    return -1;
  }
  return 7;
}
int32_t cancel_gated_job(GatedJob& job) {
  if (++*job.cancel_calls <= job.retries) return 0;
  [[maybe_unused]] ssize_t n = write(job.gate_write, "x", 1);
  if (!job.fail) return 1;
  errno = EPERM;
  return -1;
}

TEST(Jobs, CancelFunctionAnswers) {
  struct Case {
    const char* what;
    int retries;
    bool fail;
    std::string outcome;
    int calls;
  };
  for (const Case& c : {Case{"released at once", 0, false, "7", 1},
                        Case{"asks to be retried twice", 2, false, "7", 3},
                        Case{"fails after releasing", 0, true, "E:1", 1}}) {
    std::string outcome;
    int calls = 0;
    run_body_in_loop([&]() -> Async<void> {
      Pipe gate;
      void* job = native::make_typed_job<GatedJob, run_gated_job, cancel_gated_job>(
          {gate.read_end, gate.write_end, c.retries, c.fail, &calls});
      Coroutine submitter = spawn([&]() -> Async<void> {
        try {
          const int32_t result = co_await perform_job_in_worker(job, "@test.gated()", true);
          outcome = std::to_string(result);
        } catch (const os_error::OSError& e) {
          outcome = "E:" + std::to_string(e.error_number);
        }
      });
      co_await until_every_job_is_taken();
      co_await sleep(5);
      submitter.cancel();
      co_await submitter.wait();
      native::free_job(job);
    });
    EXPECT_EQ(outcome, c.outcome) << c.what;
    EXPECT_EQ(calls, c.calls) << c.what;
  }
}

TEST(Jobs, AlreadyCancelledCoroutineSubmitsNothing) {
  for (bool cancellable : {true, false}) {
    bool cancelled = false;
    int32_t ids_used = -1;
    run_body_in_loop([&]() -> Async<void> {
      coroutine::current_coroutine().cancel();
      uint8_t byte;
      try {
        co_await read_byte_job(0, &byte, cancellable);
      } catch (const Cancelled&) {
        cancelled = true;
      }
      ids_used = curr_loop()->next_job_id;
    });
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(ids_used, 0);
  }
}

TEST(Jobs, CancellingABlockedPipeReadInterruptsItAndReusesTheWorker) {
  bool cancelled = false;
  size_t idle_after = 0;
  int32_t next_result = 0;
  run_body_in_loop([&]() -> Async<void> {
    Pipe pipe;
    uint8_t byte = 0;
    Coroutine reader = spawn([&]() -> Async<void> {
      try {
        co_await read_byte_job(pipe.read_end, &byte, true);
      } catch (const Cancelled&) {
        cancelled = true;
      }
    });
    co_await until_every_job_is_taken();
    co_await sleep(10);  // the worker is blocked in read()
    reader.cancel();
    reader.cancel();  // a second cancel changes nothing
    co_await reader.wait();
    idle_after = native::pool_counts().idle;
    next_result = co_await probe_job(0);
  });
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(idle_after, 1u);
  EXPECT_EQ(next_result, 42);
}

TEST(Jobs, NonCancellableJobRunsToItsEndThenTheCancellationTakesEffect) {
  int32_t result = -1;
  bool cancelled_later = false;
  run_body_in_loop([&]() -> Async<void> {
    Pipe pipe;
    uint8_t byte = 0;
    Coroutine reader = spawn([&]() -> Async<void> {
      result = co_await read_byte_job(pipe.read_end, &byte, false);
      try {
        co_await coroutine::pause();
      } catch (const Cancelled&) {
        cancelled_later = true;
      }
    });
    co_await until_every_job_is_taken();
    reader.cancel();
    co_await sleep(10);
    EXPECT_EQ(write(pipe.write_end, "x", 1), 1);
    co_await reader.wait();
  });
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(cancelled_later);
}

TEST(Jobs, SigusrFromOutsideNeitherCancelsNorFailsAJob) {
  int32_t result = -1;
  run_body_in_loop([&]() -> Async<void> {
    Pipe pipe;
    uint8_t byte = 0;
    Coroutine reader = spawn(
        [&]() -> Async<void> { result = co_await read_byte_job(pipe.read_end, &byte, true); });
    co_await until_every_job_is_taken();
    Worker* worker = curr_loop()->job_waiters.begin()->second->ticket.worker;
    for (int i = 0; i < 5; ++i) {
      pthread_kill(worker->thread, SIGUSR2);
      kill(getpid(), SIGUSR2);
      co_await sleep(2);
    }
    EXPECT_EQ(write(pipe.write_end, "y", 1), 1);
    co_await reader.wait();
    EXPECT_EQ(byte, 'y');
  });
  EXPECT_EQ(result, 1);
}

TEST(Jobs, JobIdsWrapPastTheMaximumSkippingIdsInUse) {
  std::vector<int32_t> busy_ids;
  run_body_in_loop([&]() -> Async<void> {
    Pipe pipe;
    uint8_t byte = 0;
    curr_loop()->next_job_id = std::numeric_limits<int32_t>::max();
    Coroutine last =
        spawn([&]() -> Async<void> { co_await read_byte_job(pipe.read_end, &byte, true); });
    Coroutine zero =
        spawn([&]() -> Async<void> { co_await read_byte_job(pipe.read_end, &byte, true); });
    co_await until_every_job_is_taken();
    curr_loop()->next_job_id = 0;  // 0 is still busy: the next job must skip it
    Coroutine one =
        spawn([&]() -> Async<void> { co_await read_byte_job(pipe.read_end, &byte, true); });
    co_await until_every_job_is_taken();
    for (auto& [id, job] : curr_loop()->job_waiters) {
      EXPECT_EQ(job->ticket.phase, native::Ticket::Phase::Running);
      busy_ids.push_back(id);
    }
    EXPECT_EQ(write(pipe.write_end, "abc", 3), 3);
    co_await last.wait();
    co_await zero.wait();
    co_await one.wait();
  });
  std::sort(busy_ids.begin(), busy_ids.end());
  EXPECT_EQ(busy_ids, (std::vector<int32_t>{0, 1, std::numeric_limits<int32_t>::max()}));
}

TEST(Jobs, WorkerCreationFailure) {
  // Without any worker the job cannot run: the submission fails. With a busy worker, the job
  // waits in the queue while threads cannot be made, and runs once one can.
  int32_t error_number = 0;
  std::vector<int> ran;
  bool ran_while_blocked = false;
  run_body_in_loop([&]() -> Async<void> {
    native::fail_next_spawns_for_testing(1);
    try {
      co_await probe_job(0);
    } catch (const os_error::OSError& e) {
      error_number = e.error_number;
    }
    Pipe pipe;
    uint8_t byte = 0;
    Coroutine blocker =
        spawn([&]() -> Async<void> { co_await read_byte_job(pipe.read_end, &byte, true); });
    co_await until_every_job_is_taken();
    native::fail_next_spawns_for_testing(1000000);
    Coroutine queued = spawn([&]() -> Async<void> { co_await probe_job(0, &ran, 7); });
    co_await sleep(20);  // several stall checks fail to make a thread
    EXPECT_TRUE(ran.empty());
    native::fail_next_spawns_for_testing(0);
    co_await queued.wait();
    ran_while_blocked = !blocker.finished();
    EXPECT_EQ(write(pipe.write_end, "x", 1), 1);
    co_await blocker.wait();
  });
  EXPECT_EQ(error_number, EAGAIN);
  EXPECT_EQ(ran, (std::vector<int>{7}));
  EXPECT_TRUE(ran_while_blocked);
}

// A write job that puts `count` bytes into `fd`.
Async<int32_t> write_bytes_job(int fd, std::string bytes) {
  void* job = native::make_write_job(fd, reinterpret_cast<const uint8_t*>(bytes.data()), 0,
                                     static_cast<int32_t>(bytes.size()), -1);
  struct Free {
    void* job;
    ~Free() { native::free_job(job); }
  } free_job{job};
  co_return co_await perform_job_in_worker(job, "@test.write()", true);
}

TEST(Jobs, AJobQueuedBehindBlockedWorkersStillRuns) {
  // More blocked readers than the pool runs without a stall, and the job that unblocks them
  // queued last: the stall check must give it a worker, or every submitter waits for ever.
  constexpr int kReaders = 40;
  int32_t finished = 0;
  int32_t written = 0;
  run_body_in_loop(
      [&]() -> Async<void> {
        Pipe pipe;
        std::vector<uint8_t> bytes(kReaders);
        std::vector<Coroutine> all;
        for (uint8_t& byte : bytes) {
          all.push_back(spawn([&pipe, &byte, &finished]() -> Async<void> {
            co_await read_byte_job(pipe.read_end, &byte, true);
            ++finished;
          }));
        }
        all.push_back(spawn([&]() -> Async<void> {
          written = co_await write_bytes_job(pipe.write_end, std::string(kReaders, 'z'));
        }));
        // A watchdog against a dead lock, far beyond what the slowest machine needs.
        for (int waited = 0; waited < 120000 && finished < kReaders; waited += 10)
          co_await sleep(10);
        for (Coroutine& c : all)
          c.cancel();
        for (Coroutine& c : all)
          co_await c.wait();
      },
      1024);
  EXPECT_EQ(finished, kReaders);
  EXPECT_EQ(written, kReaders);
}

TEST(Jobs, ManyCompletionRecordsAtOnce) {
  // 1025 stray records: the drain reads them in two batches and ignores the unknown ids.
  int32_t result = 0;
  run_body_in_loop([&]() -> Async<void> {
    for (int i = 0; i < 1025; ++i)
      native::notify_event_loop(1000000 + i);
    co_await sleep(0);
    co_await sleep(0);
    result = co_await probe_job(0);
  });
  EXPECT_EQ(result, 42);
}

TEST(Jobs, SleepAndConsoleJobs) {
  int32_t sleep_result = -1;
  int32_t console_error = 0;
  run_body_in_loop([&]() -> Async<void> {
    void* job = native::make_sleep_job(5);
    sleep_result = co_await perform_job_in_worker(job, "@test.sleep()", false);
    native::free_job(job);
    uint8_t buffer[4] = {9, 9, 9, 9};
    job = native::make_read_console_job(0, buffer, 0, 4);
    try {
      co_await perform_job_in_worker(job, "@test.console()", true);
    } catch (const os_error::OSError& e) {
      console_error = e.error_number;
    }
    native::free_job(job);
    EXPECT_EQ(buffer[0], 9);
  });
  EXPECT_EQ(sleep_result, 0);
  EXPECT_EQ(console_error, ENOSYS);
}

}  // namespace
}  // namespace async::internal::event_loop
