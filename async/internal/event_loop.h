// The event loop: one per process at a time, on the main thread. It waits on the kernel event
// queue, fires timers, dispatches readiness and completion events to the coroutines that wait
// for them, and runs the scheduler once per turn until no coroutine is live.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "async/async.h"
#include "async/internal/coroutine.h"
#include "async/internal/event_loop_native.h"
#include "async/internal/unique_function.h"
#include "platform/event_bus.h"

namespace async::internal::event_loop {

using coroutine::Coroutine;
using coroutine::CoroutineRecord;

// ---- timers ----

struct Timer {
  int32_t id = 0;
  // Due time in milliseconds of the monotonic clock, so that a change of the wall clock neither
  // fires nor stalls pending timers.
  int64_t deadline = 0;
  void (*callback)(void* context) = nullptr;
  void* context = nullptr;

  // Adds a timer due `duration` ms from now (zero and negative are due at once) to the current
  // loop; aborts without one.
  static Timer create(int32_t duration, void (*callback)(void*), void* context);
  // Removes it from the current loop's timers; nothing when it is not there.
  void cancel() const;

  friend bool operator<(const Timer& a, const Timer& b) {
    return a.deadline < b.deadline || (a.deadline == b.deadline && a.id < b.id);
  }
};

// Wall-clock milliseconds since the Unix epoch (for time stamps).
int64_t now();
// Milliseconds of the clock that timer deadlines use.
int64_t monotonic_now();
// The id the next timer takes (tests of the wrap-around).
void test_set_next_timer_id(int32_t next_id);

// ---- the loop ----

// The error with which the main body's run ends when a cancellation signal was received.
struct KilledBySignal : std::runtime_error {
  explicit KilledBySignal(int32_t signal);
  int32_t signal;
};

struct EventLoopHook {
  std::function<void()> on_start;
  std::function<void()> on_cleanup;
};

class IoHandle;
using Worker = native::Worker;
// A job handle: the address of the job's data (native::make_job and the typed kinds).
using Job = void*;

// A submitted job as its submitter waits for it; lives in the submitter's frame from the
// submission until the submitter leaves. `done` is set when the loop takes the finished job
// back from the pool: the flag, not a wake-up, says whether the job has ended.
struct QueuedJob {
  native::Ticket ticket;
  CoroutineRecord* coroutine;
  bool done = false;
};
static_assert(std::is_standard_layout_v<QueuedJob>, "a ticket must convert to its QueuedJob");

struct EventLoop {
  static constexpr int kEventBatch = 1024;
  static constexpr int kCompletionBatch = 1024;

  int event_bus = -1;
  // Every descriptor attached to the loop; fd_order keeps their insertion order.
  std::unordered_map<int32_t, std::shared_ptr<IoHandle>> fds;
  IntrusiveList<IoHandle> fd_order;
  int completion_fd = -1;
  int32_t next_job_id = 0;
  // Every submitted job whose submitter has not left yet, queued or running.
  std::unordered_map<int32_t, QueuedJob*> job_waiters;
  int32_t completion_buffer[kCompletionBatch];
  // The coroutine waiting for each child process to exit; entries are made and removed by the
  // waiting operation. pid_fds holds the kernel's handle of each watched process.
  std::unordered_map<int32_t, Coroutine> pid_waiters;
  std::unordered_map<int32_t, int> pid_fds;
  std::set<Timer> timers;
  Coroutine main_coroutine;
  std::optional<int32_t> received_signal;
  // Coroutines suspended right now on something outside the coroutine world (descriptor
  // readiness, a child's exit, a job); a live coroutine with nothing of this kind, no timer and
  // nothing ready means a dead lock.
  int32_t pending_waits = 0;
  platform::event_bus::Event event_buffer[kEventBatch];

  // Creates the kernel event queue and the worker pool; raises OSError.
  static std::unique_ptr<EventLoop> create(int32_t max_workers);
  ~EventLoop();

  void run_forever();
  void cleanup();
  int32_t get_next_timeout() const;
  // The wait's timeout shortened to the pool's next housekeeping.
  static int32_t with_pool_housekeeping(int32_t timeout);
  int wait_for_event(int32_t timeout);
  void handle_timers();
  void handle_event(const platform::event_bus::Event& event);
  static void check_dead_lock();
  // Writes the leak report and aborts when descriptors are still attached.
  void check_fd_leak();

  // Watches the exit of child `pid`: 1, 0 when the process no longer exists, -1 with errno.
  int register_pid(int32_t pid);
  // Stops watching `pid`.
  void unregister_pid(int32_t pid);

  // The next job id: never negative (negative records are signals) and, after the counter
  // wrapped, never one still in use.
  int32_t take_job_id();
  void drain_completions();
  void handle_record(int32_t record);
  // Suspends until the loop has taken `job` back from the pool; on cancellation withdraws it
  // while no worker has taken it, else interrupts it (when `cancellable`) and still waits for
  // its end.
  Async<int32_t> wait_for_job(QueuedJob& job, bool cancellable, std::string_view context);
  // 0: not running any more; 1: its completion will come; 2: ask again later.
  static int32_t cancel_job_in_worker(QueuedJob& job, std::string_view context);

  // The run cycle under a host's own loop; returns after the clean-up.
  void run_with_external_loop(struct HostLoop& host);
};

// A host's own loop to run under instead of waiting in the kernel queue: `notifier` gives the
// function that the waiter thread calls when the queue has events (it may only signal the
// host); `wait` runs the host loop once, given the loop's next timeout (none: no limit);
// `finish` is called once after the run.
struct HostLoop {
  UniqueFunction<void (*())(int32_t)> notifier;
  UniqueFunction<void(std::optional<int32_t>)> wait;
  UniqueFunction<void()> finish;
};

// Installs a host loop for the next with_event_loop (which takes it out again).
void set_external_loop(HostLoop host);

// Whether the clean-up reports descriptors still attached (BRINDLE_ASYNC_CHECK_FD_LEAK set at
// program start, whatever its value).
extern bool check_fd_leak_enabled;

// The loop that exists now, or null.
EventLoop* curr_loop();
// The current loop; aborts without one.
EventLoop& loop_or_abort();

void register_hook(std::function<void()> on_start, std::function<void()> on_cleanup);

// Replaces the action run on a dead lock (the default writes the report and aborts).
void set_deadlock_handler(std::function<void(const std::vector<SourceLoc>&)> handler);

// Creates the loop, runs `main` as the main coroutine until no coroutine is live, tears the
// loop down. Raises the main body's error (KilledBySignal after a cancellation signal).
void with_event_loop(UniqueFunction<Async<void>()> main, int32_t max_workers,
                     SourceLoc loc = SourceLoc::current());

// co_await: the coroutine primitive of the same name, counted in pending_waits.
struct CountedSuspendCheckCancel : coroutine::SuspendCheckCancel {
  EventLoop* loop = nullptr;
  void await_suspend(std::coroutine_handle<> frame) {
    loop = &loop_or_abort();
    ++loop->pending_waits;
    coroutine::SuspendCheckCancel::await_suspend(frame);
  }
  bool await_resume() {
    if (loop) --loop->pending_waits;
    return coroutine::SuspendCheckCancel::await_resume();
  }
};
struct CountedSuspend : CountedSuspendCheckCancel {
  void await_resume() {
    if (CountedSuspendCheckCancel::await_resume()) throw Cancelled{};
  }
};
inline CountedSuspendCheckCancel suspend_check_cancel() {
  return {};
}
inline CountedSuspend suspend() {
  return {};
}

// co_await: sleep at least `ms` milliseconds; raises Cancelled.
struct Sleep {
  int32_t ms;
  CoroutineRecord* self = nullptr;
  Timer timer;
  bool await_ready();
  void await_suspend(std::coroutine_handle<> frame) { coroutine::detail::park(self, frame); }
  void await_resume();
};
inline Sleep sleep(int32_t ms) {
  return Sleep{ms, nullptr, {}};
}

// Runs `job` on a worker thread while the coroutine waits: the job's result, OSError from its
// error number with `context`, or Cancelled. Never ends while a worker can still touch the job;
// the caller frees it afterwards. `context` must outlive the await.
Async<int32_t> perform_job_in_worker(Job job, std::string_view context, bool cancellable);

// Waits, shielded, for the end of a job being cancelled; `cancel` answers as
// cancel_job_in_worker does.
Async<int32_t> wait_for_cancellation(UniqueFunction<int32_t()> cancel);

// ---- signals ----

// SIGINT, SIGTERM, SIGHUP and -1 (no fourth cancellation signal here).
extern const int32_t all_signals[4];
int32_t get_signal_by_index(int32_t index);
// Chooses the default cancellation signals unless a program chose its own, then starts the
// signal thread (what with_event_loop does before it spawns the main coroutine).
void setup_signal_handler();
// Chooses the signals that cancel the main body (instead of the default table). A chosen signal
// that the process ignores (as it was at the start: nohup, a background start) is left ignored
// and cancels nothing.
void set_global_cancellation_signals(const std::vector<int32_t>& signals);
// Restores the default action of `signal`, unblocks it, flushes every output stream and raises
// it; returns only when that default action does not end the process.
void terminate_process_by_signal(int32_t signal);

// Text of an error carried by an exception pointer, for one-line reports.
std::string error_text(const std::exception_ptr& error);

}  // namespace async::internal::event_loop

namespace async {
using internal::event_loop::sleep;
}  // namespace async
