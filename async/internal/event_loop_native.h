// The native side of the event loop: the worker-thread pool with its job blocks, shared job
// queue and completion pipe, job cancellation by SIGUSR2, and the signal thread. Worker threads
// and the signal thread touch no coroutine; they hand finished jobs over under the pool's mutex
// and post 4-byte records to the pipe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include "async/internal/intrusive_list.h"

namespace async::internal::event_loop::native {

using WorkerFn = int32_t (*)(void* data, int32_t* err);
using FreeFn = void (*)(void* data);
using CancelFn = int32_t (*)(void* data);

// The fixed header in front of every job's data.
struct JobHeader {
  int32_t ret = 0;
  int32_t err = 0;
  WorkerFn worker_fn = nullptr;
  FreeFn free_fn = nullptr;
  CancelFn cancel_fn = nullptr;
};

// Header and data in one allocation; returns the data's address.
void* make_job(size_t data_size, FreeFn free_fn, WorkerFn worker_fn, CancelFn cancel_fn);
// free_fn on the data, then releases the block.
void free_job(void* data);
JobHeader* job_header(void* data);
inline int32_t job_get_ret(void* data) {
  return job_header(data)->ret;
}
inline int32_t job_get_err(void* data) {
  return job_header(data)->err;
}

// A job whose data is a T, constructed in place; `run(T&, int32_t* err)` is its job function.
template <class T, int32_t (*Run)(T&, int32_t*), int32_t (*Cancel)(T&) = nullptr>
T* make_typed_job(T value) {
  WorkerFn worker = [](void* data, int32_t* err) { return Run(*static_cast<T*>(data), err); };
  FreeFn release = [](void* data) { static_cast<T*>(data)->~T(); };
  CancelFn cancel = nullptr;
  if constexpr (Cancel != nullptr) {
    cancel = [](void* data) { return Cancel(*static_cast<T*>(data)); };
  }
  void* data = make_job(sizeof(T), release, worker, cancel);
  return ::new (data) T(std::move(value));
}

// Job kinds of the runtime itself. `buf` must stay valid until the job is done, which the
// submitter guarantees by waiting for the job's completion even when cancelled.
struct IoJobData {
  int32_t fd;
  uint8_t* buf;
  int32_t offset;
  int32_t len;
  int64_t position;  // negative: the descriptor's current offset
};
void* make_sleep_job(int32_t ms);
void* make_read_job(int32_t fd, uint8_t* buf, int32_t offset, int32_t len, int64_t position);
void* make_write_job(int32_t fd, const uint8_t* buf, int32_t offset, int32_t len, int64_t position);
void* make_read_console_job(int32_t fd, uint8_t* buf, int32_t offset, int32_t len);
void* make_write_console_job(int32_t fd, const uint8_t* buf, int32_t offset, int32_t len);

// Worker states.
enum : int32_t { kRunning = 0, kCancelRequested = 1, kCancelled = 2, kDone = 3 };

struct Worker {
  pthread_t thread{};
  // The job it runs now; written under the pool's mutex when the worker takes a job.
  int32_t job_id = 0;
  JobHeader* job = nullptr;
  std::atomic<int32_t> state{kDone};
  std::atomic<int32_t> in_cancellable_region{0};
  // Under the pool's mutex: told to take work again, told to end, idle since (monotonic ms).
  bool woken = false;
  bool exiting = false;
  int64_t idle_since = 0;
  // Posted to wake it when idle (or to end it).
  sem_t wake;
};

// A submitted job as the pool sees it. It lives with its submitter, who does not leave before
// the loop has taken it back from take_finished() or withdrawn it from the queue.
struct Ticket {
  enum class Phase : int32_t { Queued, Running, Finished, Withdrawn };
  int32_t id = 0;
  JobHeader* job = nullptr;
  // The fields below belong to the pool (under its mutex).
  Phase phase = Phase::Queued;
  Worker* worker = nullptr;
  ListNode<Ticket> node;
  Ticket* next_finished = nullptr;
};

// The record posted to the completion pipe when finished tickets wait to be taken; negative
// records are signals and this one is none.
constexpr int32_t kFinishedRecord = static_cast<int32_t>(0x80000000u);

// Idle workers the pool keeps however long they idle; the others end after the idle limit.
constexpr size_t kKeptIdleWorkers = 4;
// How long a queue may hold jobs while no worker takes one before more workers are added.
constexpr int32_t kStallMs = 2;

// The read end of the completion pipe, registered with `event_bus`; -1 with errno. At most
// `max_workers` threads run jobs at once.
int init_thread_pool(int event_bus, int32_t max_workers);
// Ends every worker (none may be running a job) and closes the pipe.
void destroy_thread_pool();
// The signal mask of the thread that set the pool up, from before the pool changed it; child
// processes start with it.
const sigset_t& saved_sigmask();

// Queues `ticket` (its id and job set) and sees that a worker will take it: 0, or -1 with
// errno when no worker exists and none could be made (the ticket is not queued then).
int submit(Ticket* ticket);
// Takes a ticket that no worker has taken yet out of the queue; false when one has.
bool withdraw(Ticket* ticket);
// Asks the worker running `ticket` to stop: 0 when it runs no more, else what cancel_worker
// answers.
int32_t cancel(Ticket* ticket, int32_t* answer);
// Repeats a cancellation request that a signal may have missed (the worker's signal handler
// posted the job id).
void retry_cancellation(Ticket* ticket);
// The finished tickets in the order they finished, linked by next_finished; null when none.
Ticket* take_finished();
// The loop's housekeeping: more workers for a stalled queue, the end of long idle workers.
void tend(int64_t now_ms);
// Milliseconds until tend() has something to do, or -1.
int32_t tend_timeout(int64_t now_ms);

struct PoolCounts {
  size_t idle = 0;
  size_t running = 0;
  size_t queued = 0;
  size_t total = 0;
};
PoolCounts pool_counts();
// Changes how long idle workers beyond the kept few live (tests).
void set_idle_limit_ms(int32_t ms);
// The calling thread's worker record, or null.
Worker* get_current_worker();
// Reads up to `capacity` records; the number of bytes read, or -1 with errno.
int fetch_completion(int fd, int32_t* records, int capacity);
void notify_event_loop(int32_t record);

// Makes the next `count` thread creations fail with EAGAIN (tests of the failure path).
void fail_next_spawns_for_testing(int count);

// Blocking calls of a job that a cancellation may interrupt (by SIGUSR2) run inside a region:
// entering answers 1 when the job is already asked to stop.
int32_t enter_cancellable_region(Worker* worker);
void leave_cancellable_region(Worker* worker);

inline bool errno_is_cancelled(int err) {
  return err == 4;
}

// Signal thread.
int32_t get_signal_by_index(int32_t index);
void set_global_cancellation_signals(const int32_t* unblock, size_t unblock_count,
                                     const int32_t* cancel, size_t cancel_count);
void start_signal_handler();
void terminate_signal_handler();
void terminate_process_by_signal(int32_t signal);

}  // namespace async::internal::event_loop::native
