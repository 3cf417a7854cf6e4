/*
 * Drives coroutines in turns: work out how long to wait, collect events from the event bus, let
 * timers and events queue coroutines, then run the queue with reschedule(). Worker jobs and
 * signals come in through completion_fd as integer records, which drain_completions() turns into
 * wakes, repeated cancellations or a cancel of the main coroutine. with_event_loop() owns the
 * whole life of a loop: it installs current_loop, runs the start hooks, spawns the main body, and
 * picks the built-in loop or a host's loop. Errors of the main body are rethrown to its caller,
 * whereas errors of the loop machinery end the process.
 */
#include "async/internal/event_loop.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "async/internal/event_bus_waiter.h"
#include "async/internal/event_loop_native.h"
#include "async/internal/io_handle.h"
#include "async/os_error.h"
#include "platform/clock.h"

namespace async::internal::event_loop {

namespace {

EventLoop* current_loop = nullptr;
std::optional<HostLoop> external_loop;
int32_t timer_id = 0;
bool global_signal_handler_initialized = false;

// Built on first use and never destroyed, so hooks can be registered from static initializers in
// any order and the list outlives static destruction.
std::vector<EventLoopHook>& hooks() {
  static auto* list = new std::vector<EventLoopHook>();
  return *list;
}

void default_deadlock_handler(const std::vector<SourceLoc>& locations);

std::function<void(const std::vector<SourceLoc>&)>& deadlock_handler() {
  static auto* handler =
      new std::function<void(const std::vector<SourceLoc>&)>(default_deadlock_handler);
  return *handler;
}

// Renders a list of strings as the generic debug printer does: quoted, in brackets.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char ch : items[i]) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  out += ']';
  return out;
}

void default_deadlock_handler(const std::vector<SourceLoc>& locations) {
  std::vector<std::string> texts;
  texts.reserve(locations.size());
  for (const SourceLoc& loc : locations)
    texts.push_back(loc.text());
  std::string line =
      "Dead lock detected. Tasks spawned at the following locations are still alive: " +
      debug_list(texts) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

[[noreturn]] void raise_os_error(int err, std::string_view context) {
  throw os_error::OSError(err, std::string(context));
}

// Timer callbacks are plain function pointers, so the coroutine travels as the untyped context. It
// must be a CoroutineRecord, as Sleep::await_ready() passes.
void wake_record(void* context) {
  auto* record = static_cast<CoroutineRecord*>(context);
  Coroutine(record).wake();
}

}  // namespace

// ---- time ----

int64_t now() {
  return platform::clock::wall_ms();
}
int64_t monotonic_now() {
  return platform::clock::monotonic_ms();
}

void test_set_next_timer_id(int32_t next_id) {
  // Timer::create() advances the counter before using it. Asking for 5 stores 4, and the next
  // timer gets 5.
  timer_id = next_id - 1;
}

Timer Timer::create(int32_t duration, void (*callback)(void*), void* context) {
  EventLoop& loop = loop_or_abort();
  Timer timer{0, monotonic_now() + duration, callback, context};
  // Ids wrap (a long-lived process makes more than 2^31 timers); an id still pending with the
  // same deadline would make the two timers one, so it is skipped.
  for (;;) {
    // After 2147483647 comes 1, which avoids signed overflow.
    timer_id = timer_id == std::numeric_limits<int32_t>::max() ? 1 : timer_id + 1;
    timer.id = timer_id;
    if (loop.timers.insert(timer).second) return timer;
  }
}

void Timer::cancel() const {
  // Erases by key, so cancelling a timer that has already been removed does nothing.
  loop_or_abort().timers.erase(*this);
}

void EventLoop::handle_timers() {
  if (timers.empty()) return;
  int64_t t = monotonic_now();
  // Callbacks only queue coroutines; the fired timers stay until their owners remove them.
  for (const Timer& timer : timers) {
    // The set is ordered by deadline, so the first timer that is not yet due ends the scan.
    if (timer.deadline > t) break;
    timer.callback(timer.context);
  }
}

// Registers the timer and returns false so that the coroutine suspends. A cancellation already
// pending throws instead; await_resume() does not run after a throw here, so the timer has to be
// removed first.
bool Sleep::await_ready() {
  self = coroutine::detail::current_or_abort();
  timer = Timer::create(ms, wake_record, self);
  if (self->cancelled && !self->shielded) {
    timer.cancel();
    throw Cancelled{};
  }
  return false;
}

void Sleep::await_resume() {
  // Comes before the throw, because the timer must go whether it fired or a cancellation woke the
  // coroutine early. A leftover entry would stay due, hold the loop's timeout at 0 and keep a
  // pointer to a finished coroutine.
  timer.cancel();
  if (self->resumed_cancelled) throw Cancelled{};
}

// ---- signals ----

const int32_t all_signals[4] = {native::get_signal_by_index(0), native::get_signal_by_index(1),
                                native::get_signal_by_index(2), native::get_signal_by_index(3)};

KilledBySignal::KilledBySignal(int32_t signal)
    : std::runtime_error("killed by signal " + std::to_string(signal)), signal(signal) {}

int32_t get_signal_by_index(int32_t index) {
  return native::get_signal_by_index(index);
}

void set_global_cancellation_signals(const std::vector<int32_t>& chosen) {
  // Marks the choice as made, so setup_signal_handler() does not replace it with all four signals.
  // with_event_loop() clears the mark at its end, so a choice holds for one loop.
  global_signal_handler_initialized = true;
  native::set_global_cancellation_signals(all_signals, 4, chosen.data(), chosen.size());
}

void setup_signal_handler() {
  if (!global_signal_handler_initialized) {
    global_signal_handler_initialized = true;
    native::set_global_cancellation_signals(all_signals, 4, all_signals, 4);
  }
  native::start_signal_handler();
}

void terminate_process_by_signal(int32_t signal) {
  native::terminate_process_by_signal(signal);
}

// Inspects the error by rethrowing it, so the pointer must not be null.
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Cancelled&) {
    return "Cancelled";
  } catch (...) {
    return "unknown error";
  }
}

// ---- the loop ----

bool check_fd_leak_enabled = std::getenv("BRINDLE_ASYNC_CHECK_FD_LEAK") != nullptr;

EventLoop* curr_loop() {
  return current_loop;
}

EventLoop& loop_or_abort() {
  if (!current_loop) std::abort();
  return *current_loop;
}

void register_hook(std::function<void()> on_start, std::function<void()> on_cleanup) {
  hooks().push_back({std::move(on_start), std::move(on_cleanup)});
}

void set_deadlock_handler(std::function<void(const std::vector<SourceLoc>&)> handler) {
  deadlock_handler() = std::move(handler);
}

std::unique_ptr<EventLoop> EventLoop::create(int32_t max_workers) {
  auto loop = std::make_unique<EventLoop>();
  loop->event_bus = platform::event_bus::create();
  loop->completion_fd = native::init_thread_pool(loop->event_bus, max_workers);
  if (loop->completion_fd < 0) {
    // Saved before destroy(), which may change errno. Resetting event_bus to -1 then keeps the
    // destructor from destroying the bus again and from stopping a pool that never started.
    int err = errno;
    if (loop->event_bus >= 0) platform::event_bus::destroy(loop->event_bus);
    loop->event_bus = -1;
    raise_os_error(err, "initialize thread pool");
  }
  return loop;
}

EventLoop::~EventLoop() {
  if (event_bus >= 0) {
    platform::event_bus::destroy(event_bus);
    native::destroy_thread_pool();
  }
}

// Returns milliseconds to wait: 0 when a coroutine is ready or a deadline has passed, -1 when
// nothing limits the wait. With the earliest deadline at 1500 and the clock at 1200 the result is
// 300. Very distant deadlines are clamped to the int32_t maximum, and the loop computes a new
// timeout on the next turn.
int32_t EventLoop::get_next_timeout() const {
  if (coroutine::has_immediately_ready_task()) return 0;
  if (timers.empty()) return -1;
  int64_t remaining = timers.begin()->deadline - monotonic_now();
  if (remaining < 0) return 0;
  if (remaining > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(remaining);
}

// Shortens the wait so that the worker pool gets its upkeep in time; negative means no limit on
// either side. A timeout of -1 with upkeep due in 200 gives 200, and a timeout of 50 stays 50.
int32_t EventLoop::with_pool_housekeeping(int32_t timeout) {
  const int32_t tend = native::tend_timeout(monotonic_now());
  if (tend < 0) return timeout;
  return timeout < 0 ? tend : std::min(timeout, tend);
}

int EventLoop::wait_for_event(int32_t timeout) {
  int n = platform::event_bus::wait(event_bus, timeout, event_buffer, kEventBatch);
  if (n < 0) {
    // An interrupted wait counts as a turn without events, and the next turn works out its timeout
    // afresh.
    if (errno == EINTR) return 0;
    raise_os_error(errno, "runtime internal: poll_wait");
  }
  return n;
}

void EventLoop::check_dead_lock() {
  std::vector<SourceLoc> locations;
  coroutine::for_each_live([&](const Coroutine& c) { locations.push_back(c.spawn_loc()); });
  // A handler set by the program may return, in which case the loop simply goes on waiting.
  if (locations.empty()) return;
  deadlock_handler()(locations);
}

void EventLoop::handle_event(const platform::event_bus::Event& event) {
  // Tested first because the id is a process id here, which may happen to equal completion_fd or a
  // key in fds.
  if (event.bits & platform::event_bus::kProcessExit) {
    auto waiter = pid_waiters.find(event.id);
    if (waiter != pid_waiters.end()) waiter->second.wake();
    return;
  }
  if (event.id == completion_fd) {
    drain_completions();
    return;
  }
  auto found = fds.find(event.id);
  if (found == fds.end()) return;
  dispatch_readiness(*found->second, event.bits);
}

// Returns 1 when registered, 0 when the process no longer exists, and -1 with errno for other
// failures.
int EventLoop::register_pid(int32_t pid) {
  int pid_fd = platform::event_bus::register_pid(event_bus, pid);
  if (pid_fd < 0) return errno == ESRCH ? 0 : -1;
  // Drops an earlier registration of the same pid; overwriting the map entry alone would lose its
  // pid_fd.
  unregister_pid(pid);
  pid_fds[pid] = pid_fd;
  return 1;
}

void EventLoop::unregister_pid(int32_t pid) {
  auto found = pid_fds.find(pid);
  if (found == pid_fds.end()) return;
  platform::event_bus::unregister_pid(event_bus, found->second);
  pid_fds.erase(found);
}

void EventLoop::check_fd_leak() {
  if (fd_order.empty()) return;
  std::string line = "file descriptor leak detected: ";
  bool first = true;
  fd_order.for_each([&](IoHandle* handle) {
    if (!first) line += ", ";
    first = false;
    line += fd_util::to_repr(handle->kind);
  });
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

// ---- jobs ----

namespace {

void wake_raw(CoroutineRecord* record) {
  Coroutine(record).wake();
}

// Waits, shielded and counted as pending, until something wakes the coroutine.
Async<void> shielded_wait() {
  CoroutineRecord* self = coroutine::detail::current_or_abort();
  bool saved = std::exchange(self->shielded, true);
  co_await suspend_check_cancel();
  // Restoring the saved value instead of writing false keeps a shield set by an outer caller in
  // force.
  self->shielded = saved;
}

}  // namespace

// Ids run from 0 to the int32_t maximum and wrap to 0. They must not be negative, since
// handle_record() reads negative records as signals. With 7 and 8 in use and next_job_id at 7, the
// result is 9 and the counter moves to 10.
int32_t EventLoop::take_job_id() {
  // Queued and running jobs are all in job_waiters, so one lookup per candidate suffices.
  for (;;) {
    int32_t id = next_job_id;
    next_job_id = id == std::numeric_limits<int32_t>::max() ? 0 : id + 1;
    if (job_waiters.count(id)) continue;
    return id;
  }
}

void EventLoop::drain_completions() {
  for (;;) {
    int n = native::fetch_completion(completion_fd, completion_buffer, kCompletionBatch);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      raise_os_error(errno, "runtime internal: failed to get completed job");
    }
    // The count is in bytes and a record takes four, so 12 bytes are 3 records. A batch that is
    // not full means the queue has been emptied; a full one calls for another read.
    int records = n / 4;
    for (int i = 0; i < records; ++i)
      handle_record(completion_buffer[i]);
    if (records < kCompletionBatch) return;
  }
}

void EventLoop::handle_record(int32_t record) {
  if (record == native::kFinishedRecord) {
    for (native::Ticket* ticket = native::take_finished(); ticket;) {
      // Read before the submitter is woken, because the ticket lives in that coroutine's frame and
      // disappears once it has resumed and returned.
      native::Ticket* next = ticket->next_finished;
      // The ticket is the first member of its QueuedJob, whose submitter is still waiting.
      auto* job = reinterpret_cast<QueuedJob*>(ticket);
      // wait_for_job() goes back to waiting unless done is set, so a wake alone would not be
      // enough.
      job->done = true;
      wake_raw(job->coroutine);
      ticket = next;
    }
    return;
  }
  if (record < 0) {
    // The sign bit marks a signal and the remaining bits are its number: 0x8000000f stands for
    // signal 15.
    const int32_t signal = record & 0x7fffffff;
    // Once the main body has ended nothing is left to cancel: the signal ends the process now,
    // after the buffered output has been written, instead of waiting blocked until the teardown
    // restores the mask.
    if (main_coroutine && main_coroutine.finished()) terminate_process_by_signal(signal);
    if (main_coroutine) main_coroutine.cancel();
    // The wrapper around the main body checks this when the body ends, so the signal is reported
    // even if the body swallowed the cancellation.
    received_signal = signal;
    return;
  }
  // A worker's signal handler asks for a cancellation to be repeated (the signal may have come
  // just before the blocking call began).
  auto waiter = job_waiters.find(record);
  // The job may have left the map before this record was read; the request is then moot.
  if (waiter != job_waiters.end()) native::retry_cancellation(&waiter->second->ticket);
}

// Answers in the codes wait_for_cancellation() acts on: 0 ends its work at once, 1 makes it wait
// for a wake, and 2 makes it try again after a short sleep.
int32_t EventLoop::cancel_job_in_worker(QueuedJob& job, std::string_view context) {
  int32_t answer = 0;
  if (native::cancel(&job.ticket, &answer) == 0) return 0;
  if (answer == 0) return 2;
  if (answer == 1) return 1;
  int err = errno;
  if (err != 0) raise_os_error(err, context);
  return 1;
}

Async<int32_t> wait_for_cancellation(UniqueFunction<int32_t()> cancel) {
  loop_or_abort();
  for (;;) {
    int32_t result = 0;
    std::exception_ptr error;
    try {
      result = cancel();
    } catch (...) {
      // Kept for later because co_await is not allowed inside a catch handler. The coroutine first
      // waits to be woken and only then passes the error on.
      error = std::current_exception();
    }
    if (error) {
      co_await shielded_wait();
      std::rethrow_exception(error);
    }
    if (result == 0) co_return 0;
    if (result == 1) {
      co_await shielded_wait();
      co_return 0;
    }
    CoroutineRecord* self = coroutine::detail::current_or_abort();
    // The coroutine is usually being cancelled already, and without the shield sleep() would throw
    // at once instead of waiting 10 ms. A job that finishes meanwhile can still cut the sleep
    // short by waking the coroutine.
    bool saved = std::exchange(self->shielded, true);
    co_await sleep(10);
    self->shielded = saved;
  }
}

Async<int32_t> EventLoop::wait_for_job(QueuedJob& job, bool cancellable, std::string_view context) {
  // A worker may be using the ticket and the job, which live in the caller's frame, so a cancel
  // request alone does not end the wait. After asking the worker to stop, the coroutine keeps
  // waiting for done.
  while (!job.done) {
    // GCC 12 miscompiles a co_await standing in an if condition: bind the result first.
    bool cancelled = co_await suspend_check_cancel();
    // A plain wake without done goes round again, and a cancellation that arrives together with
    // completion gives way to the finished result.
    if (!cancelled || job.done) continue;
    // A job no worker has taken yet never runs.
    if (native::withdraw(&job.ticket)) throw Cancelled{};
    if (cancellable) {
      co_await wait_for_cancellation(
          [&job, context] { return cancel_job_in_worker(job, context); });
    }
    while (!job.done)
      co_await shielded_wait();
  }
  co_return 0;
}

Async<int32_t> perform_job_in_worker(Job job, std::string_view context, bool cancellable) {
  CoroutineRecord* self = coroutine::detail::current_or_abort();
  // Checked before submission, so a coroutine that is already cancelled does not start a job it
  // would have to withdraw.
  if (self->cancelled && !self->shielded) throw Cancelled{};
  EventLoop& loop = loop_or_abort();
  QueuedJob entry{{}, self};
  entry.ticket.id = loop.take_job_id();
  entry.ticket.job = native::job_header(job);
  if (native::submit(&entry.ticket) != 0) raise_os_error(errno, context);
  // Registering after submit() is in time, as records are handled by the loop and the coroutine
  // does not suspend between the two lines.
  loop.job_waiters[entry.ticket.id] = &entry;
  struct Leave {
    EventLoop& loop;
    QueuedJob& entry;
    // Runs on every way out, exceptions included, so job_waiters does not keep a pointer into a
    // frame that has ended.
    ~Leave() { loop.job_waiters.erase(entry.ticket.id); }
  } leave{loop, entry};
  co_await loop.wait_for_job(entry, cancellable, context);
  int32_t err = native::job_get_err(job);
  if (err >= 1) {
    // An interrupted call counts as cancellation only if this coroutine is being cancelled;
    // otherwise the caller gets it as an ordinary OSError.
    if (native::errno_is_cancelled(err) && coroutine::is_being_cancelled()) throw Cancelled{};
    raise_os_error(err, context);
  }
  co_return native::job_get_ret(job);
}

void EventLoop::run_forever() {
  bool dead_lock_checked = false;
  for (;;) {
    if (coroutine::live_count() == 0) {
      cleanup();
      return;
    }
    int32_t timeout = get_next_timeout();
    // With no ready coroutine, no timer and no pending wait, nothing known to the loop can wake
    // anyone. The timeout is tested before pool upkeep shortens it, since upkeep wakes no
    // coroutine. One check is made per run.
    if (timeout < 0 && pending_waits == 0 && !dead_lock_checked) {
      check_dead_lock();
      dead_lock_checked = true;
    }
    int n = wait_for_event(with_pool_housekeeping(timeout));
    // A negative timeout means there were no timers when it was computed, so there is nothing to
    // fire.
    if (timeout >= 0) handle_timers();
    for (int i = 0; i < n; ++i)
      handle_event(event_buffer[i]);
    native::tend(monotonic_now());
    // Comes last so that coroutines queued by this turn's timers and events run before the next
    // wait is computed.
    coroutine::reschedule();
  }
}

void EventLoop::cleanup() {
  // The size is read anew on each pass, so a hook registered by a cleanup hook has its own
  // on_cleanup run as well.
  for (size_t i = 0; i < hooks().size(); ++i) {
    if (hooks()[i].on_cleanup) hooks()[i].on_cleanup();
  }
  std::exception_ptr close_error;
  fd_order.for_each([&](IoHandle* handle) {
    // After the first failed close the remaining handles are left alone, and the error is thrown
    // once the walk is over.
    if (close_error) return;
    for (IoWaiter* waiter : {&handle->read_waiter, &handle->write_waiter}) {
      if (waiter->tag == IoWaiter::Tag::Waiting) Coroutine(waiter->coroutine).cancel();
    }
    if (handle->fd < 0) return;
    if (handle->registered) platform::event_bus::unregister_fd(event_bus, handle->fd);
    // Cleared so that a stale value cannot be taken for the reason of a failed close.
    errno = 0;
    if (::close(handle->fd) != 0 && errno != 0) {
      close_error =
          std::make_exception_ptr(os_error::OSError(errno, "runtime internal: close leaking fd"));
      return;
    }
    // The owner may still hold the handle; it must not close the number again later.
    handle->fd = fd_util::invalid_fd;
  });
  if (close_error) std::rethrow_exception(close_error);
  // Has to run before the list is emptied below, because the leak report is built from it.
  if (check_fd_leak_enabled) check_fd_leak();
  fd_order.for_each([&](IoHandle* handle) { fd_order.remove(&handle->node_); });
  fds.clear();
  for (auto& [id, waiter] : job_waiters)
    Coroutine(waiter->coroutine).cancel();
  for (auto& [pid, waiter] : pid_waiters)
    waiter.cancel();
  pid_waiters.clear();
  for (auto& [pid, pid_fd] : pid_fds)
    platform::event_bus::unregister_pid(event_bus, pid_fd);
  pid_fds.clear();
}

void set_external_loop(HostLoop host) {
  external_loop = std::move(host);
}

// Does the same turn as run_forever(), but the host does the waiting and a waiter thread tells it
// about events. There is no deadlock check on this path. Every way out stops the waiter thread,
// which polls this loop's event bus.
void EventLoop::run_with_external_loop(HostLoop& host) {
  EventBusWaiter* waiter =
      EventBusWaiter::spawn(event_bus, host.notifier(), event_buffer, kEventBatch);
  if (!waiter) raise_os_error(errno, "runtime internal: spawn waiter");
  while (coroutine::live_count() != 0) {
    int32_t timeout = with_pool_housekeeping(get_next_timeout());
    try {
      host.wait(timeout < 0 ? std::nullopt : std::optional<int32_t>(timeout));
    } catch (...) {
      waiter->terminate_and_free();
      throw;
    }
    // The host may return earlier or later than asked, so due timers are looked for whatever the
    // timeout was.
    if (!timers.empty()) handle_timers();
    int n = waiter->get_events();
    if (n > 0) {
      try {
        for (int i = 0; i < n; ++i)
          handle_event(event_buffer[i]);
      } catch (...) {
        // A positive get_events() has left the waiter's mutex locked, and terminate_and_free()
        // locks it again, so wake() must come first.
        waiter->wake();
        waiter->terminate_and_free();
        throw;
      }
      waiter->wake();
    } else if (n < 0) {
      // Saved because stopping the waiter makes calls that may overwrite errno.
      int err = errno;
      waiter->terminate_and_free();
      raise_os_error(err, "runtime internal: poll_wait");
    }
    native::tend(monotonic_now());
    coroutine::reschedule();
  }
  try {
    cleanup();
  } catch (...) {
    waiter->terminate_and_free();
    throw;
  }
  waiter->terminate_and_free();
}

void with_event_loop(UniqueFunction<Async<void>()> main, int32_t max_workers, SourceLoc loc) {
  // Loops do not nest: a call from inside a running loop aborts.
  if (current_loop) std::abort();
  std::unique_ptr<EventLoop> owned = EventLoop::create(max_workers);
  EventLoop* loop = owned.get();
  current_loop = loop;
  auto teardown = [&] {
    // Cleared before the loop is destroyed, so that curr_loop() gives null rather than a loop that
    // is being torn down.
    current_loop = nullptr;
    owned.reset();
  };
  try {
    // Hooks registered while a start hook runs wait for the next loop.
    size_t count = hooks().size();
    for (size_t i = 0; i < count; ++i) {
      if (hooks()[i].on_start) hooks()[i].on_start();
    }
  } catch (...) {
    teardown();
    throw;
  }
  setup_signal_handler();

  Coroutine main_coroutine = coroutine::spawn(
      [main = std::move(main), loop]() mutable -> Async<void> {
        std::exception_ptr error;
        bool cancelled = false;
        try {
          co_await main();
        } catch (const Cancelled&) {
          cancelled = true;
        } catch (...) {
          error = std::current_exception();
        }
        // The signal thread runs on until the loop ends: a signal that comes after the main
        // body, while other coroutines keep the loop alive, still ends the process.
        if (loop->received_signal) throw KilledBySignal(*loop->received_signal);
        if (error) std::rethrow_exception(error);
        if (cancelled) throw Cancelled{};
      },
      loc);
  // spawn() only queues, so this call starts the main body before the first wait. If the body ends
  // here and leaves no other coroutine alive, the loop goes straight to cleanup.
  coroutine::reschedule();
  loop->main_coroutine = main_coroutine;

  std::exception_ptr run_error;
  if (external_loop) {
    HostLoop host = std::move(*external_loop);
    // A host serves a single loop; later loops use the built-in one unless set_external_loop() is
    // called again.
    external_loop.reset();
    try {
      loop->run_with_external_loop(host);
    } catch (...) {
      run_error = std::current_exception();
    }
    try {
      // The host is finished even when the loop failed, and an error thrown here replaces the
      // loop's own.
      host.finish();
    } catch (...) {
      run_error = std::current_exception();
    }
  } else {
    try {
      loop->run_forever();
    } catch (...) {
      run_error = std::current_exception();
    }
  }
  global_signal_handler_initialized = false;
  native::terminate_signal_handler();
  // Only failures of the loop itself arrive here, since errors of the main body stay in its
  // coroutine. The state of the loop is unknown after such a failure, so the process ends.
  if (run_error) {
    std::string line = "fatal runtime error: " + error_text(run_error) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::abort();
  }

  switch (main_coroutine.state()) {
    case coroutine::State::Done:
    case coroutine::State::Cancelled:
      // A cancelled main body returns to the caller just like a completed one.
      teardown();
      return;
    case coroutine::State::Failed: {
      // Held in a local so that it survives the teardown, which comes first to let the caller's
      // handler start another loop.
      std::exception_ptr error = main_coroutine.error();
      teardown();
      std::rethrow_exception(error);
    }
    default:
      // The loop returns only when no coroutine is alive, so a main coroutine in another state
      // means broken bookkeeping.
      std::abort();
  }
}

}  // namespace async::internal::event_loop
