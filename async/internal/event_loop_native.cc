#include "async/internal/event_loop_native.h"

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <vector>

#include "platform/clock.h"
#include "platform/event_bus.h"

namespace async::internal::event_loop::native {

namespace {

constexpr size_t kHeaderSize = (sizeof(JobHeader) + alignof(std::max_align_t) - 1) /
                               alignof(std::max_align_t) * alignof(std::max_align_t);

struct PoolState {
  bool initialized = false;
  int notify_fd = -1;
  int completion_fd = -1;
  sigset_t saved_sigmask;
  pthread_key_t worker_key;
  int32_t max_workers = 0;
  // Workers taken from the idle list by a submission only while fewer than this run; beyond
  // it a job waits for a running worker, or for the stall check when none takes one.
  size_t soft_workers = 4;
  int32_t idle_limit_ms = 10000;

  // Everything below is guarded by `mutex`.
  pthread_mutex_t mutex;
  IntrusiveList<Ticket> queue;
  // Finished tickets, the newest first, pushed without the mutex.
  std::atomic<Ticket*> finished{nullptr};
  // A record is in the pipe for the finished tickets: no other is written until they are taken.
  std::atomic<bool> finished_posted{false};
  std::vector<Worker*> workers;
  // Idle workers, the longest idle first; a submission wakes the most recently idle one, so
  // that the others age at the front and end after the idle limit.
  std::deque<Worker*> idle;
  // Workers not idle (threads being made included), and threads being made.
  size_t running = 0;
  size_t reserved = 0;
  // Running workers inside a job function; the others look at the queue before they idle.
  size_t executing = 0;
  uint64_t started = 0;
  // The stall check: the count of started jobs when it last saw progress, and when.
  uint64_t started_seen = 0;
  int64_t progress_at = 0;
};
PoolState pool;
int spawn_failures_for_testing = 0;
// Read by the SIGUSR2 handler; the rest of `pool` only by the loop thread and workers.
std::atomic<bool> pool_ready{false};

struct Lock {
  Lock() { pthread_mutex_lock(&pool.mutex); }
  ~Lock() { pthread_mutex_unlock(&pool.mutex); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

void write_record(int fd, int32_t record) {
  for (;;) {
    ssize_t n = write(fd, &record, sizeof record);
    if (n > 0 || errno != EINTR) return;
  }
}

void cancellation_signal_handler(int) {
  if (!pool_ready.load()) return;
  int saved_errno = errno;
  auto* worker = static_cast<Worker*>(pthread_getspecific(pool.worker_key));
  if (worker && worker->state.load() == kCancelRequested &&
      worker->in_cancellable_region.load() != 0) {
    int32_t record = worker->job_id;
    [[maybe_unused]] ssize_t ignored = write(pool.notify_fd, &record, sizeof record);
  }
  errno = saved_errno;
}

// Under the pool's mutex: the next queued ticket goes to `worker`; null when the queue is empty.
Ticket* take_next(Worker* worker) {
  Ticket* ticket = pool.queue.front();
  if (!ticket) return nullptr;
  pool.queue.remove(&ticket->node);
  ticket->phase = Ticket::Phase::Running;
  ticket->worker = worker;
  worker->job_id = ticket->id;
  worker->job = ticket->job;
  worker->in_cancellable_region.store(0);
  worker->state.store(kRunning);
  ++pool.started;
  ++pool.executing;
  return ticket;
}

// Under the pool's mutex: `worker` is done with `ticket`.
void finish(Worker* worker, Ticket* ticket) {
  worker->state.store(kDone);
  worker->job = nullptr;
  --pool.executing;
  ticket->phase = Ticket::Phase::Finished;
}

// Hands a finished ticket to the loop, without the mutex; the loop is told once per batch.
void post_finished(Ticket* ticket) {
  Ticket* head = pool.finished.load(std::memory_order_relaxed);
  do {
    ticket->next_finished = head;
  } while (!pool.finished.compare_exchange_weak(head, ticket, std::memory_order_release,
                                                std::memory_order_relaxed));
  if (!pool.finished_posted.exchange(true)) write_record(pool.notify_fd, kFinishedRecord);
}

// Under the pool's mutex, after a worker took a job: when more jobs wait than workers look for
// them, it wakes an idle worker itself (returned, to be posted after the unlock), so that the
// loop wakes at most one worker per burst of submissions.
Worker* wake_helper();

// Under the pool's mutex: `worker` joins the idle list.
void enter_idle(Worker* worker) {
  --pool.running;
  worker->woken = false;
  worker->idle_since = platform::clock::monotonic_ms();
  pool.idle.push_back(worker);
}

// Waits idle, without the pool's mutex, until a submission wakes `worker` or the pool lets it
// go; returns holding the mutex: true when woken. Whoever woke or ended it took it off the idle
// list and counted it.
bool wait_idle(Worker* worker) {
  for (;;) {
    while (sem_wait(&worker->wake) != 0) {
    }
    pthread_mutex_lock(&pool.mutex);
    if (worker->woken) return true;
    if (worker->exiting) return false;
    pthread_mutex_unlock(&pool.mutex);
  }
}

// A worker takes queued jobs until the queue is empty, then idles until a submission wakes it
// or the pool lets it go. While jobs keep coming, it neither sleeps nor needs a wake-up, and it
// takes the mutex once per job.
void* worker_loop(void* arg) {
  auto* worker = static_cast<Worker*>(arg);
  pthread_setspecific(pool.worker_key, worker);
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
  pthread_mutex_lock(&pool.mutex);
  Ticket* ticket = nullptr;
  for (;;) {
    if (!ticket) ticket = take_next(worker);
    if (!ticket) {
      if (worker->exiting) break;
      // Idle from here on: the loop may wake it before it waits, which the semaphore keeps.
      enter_idle(worker);
      pthread_mutex_unlock(&pool.mutex);
      if (!wait_idle(worker)) break;
      continue;
    }
    Worker* helper = wake_helper();
    pthread_mutex_unlock(&pool.mutex);
    if (helper) sem_post(&helper->wake);
    JobHeader* job = ticket->job;
    job->err = 0;
    job->ret = job->worker_fn(reinterpret_cast<char*>(job) + kHeaderSize, &job->err);
    pthread_mutex_lock(&pool.mutex);
    finish(worker, ticket);
    Ticket* next = take_next(worker);
    const bool idle = !next && !worker->exiting;
    if (idle) enter_idle(worker);
    pthread_mutex_unlock(&pool.mutex);
    post_finished(ticket);
    if (idle) {
      if (!wait_idle(worker)) break;
    } else {
      pthread_mutex_lock(&pool.mutex);
    }
    ticket = next;
  }
  pthread_mutex_unlock(&pool.mutex);
  return nullptr;
}

// Runs a blocking call inside a cancellable region: -1 with EINTR in *err when the job was
// asked to stop before the call.
template <class Call>
long in_region(Worker* worker, int32_t* err, bool* refused, Call call) {
  if (enter_cancellable_region(worker)) {
    *err = EINTR;
    *refused = true;
    return -1;
  }
  long result = call();
  int saved = errno;
  leave_cancellable_region(worker);
  errno = saved;
  return result;
}

int32_t io_job(IoJobData& job, int32_t* err, bool writing) {
  uint8_t* at = job.buf + job.offset;
  if (job.position >= 0) {
    ssize_t n = writing ? pwrite(job.fd, at, job.len, job.position)
                        : pread(job.fd, at, job.len, job.position);
    if (n < 0) *err = errno;
    return static_cast<int32_t>(n);
  }
  Worker* worker = get_current_worker();
  for (;;) {
    bool refused = false;
    long n = in_region(worker, err, &refused, [&] {
      return writing ? write(job.fd, at, job.len) : read(job.fd, at, job.len);
    });
    if (refused) return -1;
    if (n >= 0) return static_cast<int32_t>(n);
    // A SIGUSR2 from outside the runtime also interrupts the call; only a requested
    // cancellation may end the job.
    if (errno == EINTR && worker && worker->state.load() == kRunning) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *err = errno;
      return -1;
    }
    pollfd p{job.fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
    long polled = in_region(worker, err, &refused, [&] { return poll(&p, 1, -1); });
    if (refused) return -1;
    if (polled < 0 && errno == EINTR && worker && worker->state.load() == kRunning) continue;
    if (polled < 0) {
      *err = errno;
      return -1;
    }
  }
}

int32_t read_job_worker(IoJobData& job, int32_t* err) {
  return io_job(job, err, false);
}
int32_t write_job_worker(IoJobData& job, int32_t* err) {
  return io_job(job, err, true);
}
int32_t console_job_worker(IoJobData&, int32_t* err) {
  *err = ENOSYS;
  return -1;
}

struct SleepJobData {
  int32_t ms;
};
int32_t sleep_job_worker(SleepJobData& job, int32_t*) {
  timespec ts{job.ms / 1000, static_cast<long>(job.ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
  return 0;
}

// ---- signal thread state ----

struct SignalState {
  bool lock_ready = false;
  bool thread_running = false;
  pthread_t thread{};
  pthread_mutex_t lock;
  sigset_t wait_set;
  bool terminating = false;
};
SignalState signals;

void* sigwait_thread_worker(void*) {
  sigset_t copy;
  pthread_mutex_lock(&signals.lock);
  copy = signals.wait_set;
  pthread_mutex_unlock(&signals.lock);
  pthread_sigmask(SIG_SETMASK, &copy, nullptr);
  for (;;) {
    pthread_mutex_lock(&signals.lock);
    copy = signals.wait_set;
    pthread_mutex_unlock(&signals.lock);
    pthread_sigmask(SIG_SETMASK, &copy, nullptr);
    errno = 0;
    int received = 0;
    if (sigwait(&copy, &received) > 0) return nullptr;
    pthread_mutex_lock(&signals.lock);
    bool post = received != 0 && received != SIGUSR2 && sigismember(&signals.wait_set, received);
    bool terminating = signals.terminating;
    pthread_mutex_unlock(&signals.lock);
    if (terminating) return nullptr;
    if (post) {
      notify_event_loop(static_cast<int32_t>(static_cast<uint32_t>(received) | 0x80000000u));
      continue;
    }
    if (errno != 0 && errno != EINTR) return nullptr;
  }
}

}  // namespace

// ---- jobs ----

void* make_job(size_t data_size, FreeFn free_fn, WorkerFn worker_fn, CancelFn cancel_fn) {
  void* block =
      ::operator new(kHeaderSize + data_size, std::align_val_t(alignof(std::max_align_t)));
  auto* header = ::new (block) JobHeader{0, 0, worker_fn, free_fn, cancel_fn};
  return reinterpret_cast<char*>(header) + kHeaderSize;
}

JobHeader* job_header(void* data) {
  return reinterpret_cast<JobHeader*>(static_cast<char*>(data) - kHeaderSize);
}

void free_job(void* data) {
  JobHeader* header = job_header(data);
  if (header->free_fn) header->free_fn(data);
  header->~JobHeader();
  ::operator delete(header, std::align_val_t(alignof(std::max_align_t)));
}

void* make_sleep_job(int32_t ms) {
  return make_typed_job<SleepJobData, sleep_job_worker>({ms});
}

void* make_read_job(int32_t fd, uint8_t* buf, int32_t offset, int32_t len, int64_t position) {
  return make_typed_job<IoJobData, read_job_worker>({fd, buf, offset, len, position});
}

void* make_write_job(int32_t fd, const uint8_t* buf, int32_t offset, int32_t len,
                     int64_t position) {
  return make_typed_job<IoJobData, write_job_worker>(
      {fd, const_cast<uint8_t*>(buf), offset, len, position});
}

void* make_read_console_job(int32_t fd, uint8_t* buf, int32_t offset, int32_t len) {
  return make_typed_job<IoJobData, console_job_worker>({fd, buf, offset, len, -1});
}

void* make_write_console_job(int32_t fd, const uint8_t* buf, int32_t offset, int32_t len) {
  return make_typed_job<IoJobData, console_job_worker>(
      {fd, const_cast<uint8_t*>(buf), offset, len, -1});
}

// ---- pool ----

namespace {

// A new worker thread, counted as running; null with errno when no thread could be made.
Worker* spawn_worker() {
  auto* worker = new Worker();
  sem_init(&worker->wake, 0, 0);
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  int rc = spawn_failures_for_testing > 0
               ? (--spawn_failures_for_testing, EAGAIN)
               : pthread_create(&worker->thread, nullptr, worker_loop, worker);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (rc != 0) {
    sem_destroy(&worker->wake);
    delete worker;
    errno = rc;
    return nullptr;
  }
  return worker;
}

void join_worker(Worker* worker) {
  pthread_join(worker->thread, nullptr);
  sem_destroy(&worker->wake);
  delete worker;
}

// Under the pool's mutex: takes the most recently idle worker off the idle list and counts it
// as running (to be posted after the unlock); null when none idles.
Worker* wake_idle_worker() {
  if (pool.idle.empty()) return nullptr;
  Worker* worker = pool.idle.back();
  pool.idle.pop_back();
  worker->woken = true;
  ++pool.running;
  return worker;
}

Worker* wake_helper() {
  if (pool.queue.empty() || pool.running >= pool.soft_workers ||
      pool.queue.size() <= pool.running - pool.executing) {
    return nullptr;
  }
  return wake_idle_worker();
}

// Under the pool's mutex: room for `wanted` more threads within the bound, reserved.
size_t reserve_workers(size_t wanted) {
  const size_t total = pool.workers.size() + pool.reserved;
  const size_t room = total < static_cast<size_t>(pool.max_workers) ? pool.max_workers - total : 0;
  const size_t count = std::min(wanted, room);
  pool.reserved += count;
  pool.running += count;
  return count;
}

// Makes `count` threads reserved before; the number made.
size_t spawn_workers(size_t count, int* err) {
  size_t made = 0;
  std::vector<Worker*> created;
  for (; made < count; ++made) {
    Worker* worker = spawn_worker();
    if (!worker) {
      *err = errno;
      break;
    }
    created.push_back(worker);
  }
  Lock lock;
  pool.workers.insert(pool.workers.end(), created.begin(), created.end());
  pool.reserved -= count;
  pool.running -= count - made;
  return made;
}

void signal_workers(const std::vector<Worker*>& workers) {
  // Posted after the unlock, so that a woken worker does not block on the mutex at once.
  for (Worker* worker : workers)
    sem_post(&worker->wake);
}

int32_t cancel_worker(Worker* worker) {
  int32_t state = worker->state.load();
  if (state == kCancelled || state == kDone) return 1;
  if (state == kRunning) {
    int32_t expected = kRunning;
    if (!worker->state.compare_exchange_strong(expected, kCancelRequested)) return 1;
  }
  if (worker->job && worker->job->cancel_fn) {
    return worker->job->cancel_fn(reinterpret_cast<char*>(worker->job) + kHeaderSize);
  }
  pthread_kill(worker->thread, SIGUSR2);
  return 1;
}

}  // namespace

int init_thread_pool(int event_bus, int32_t max_workers) {
  if (pool.initialized) std::abort();
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &chld, &pool.saved_sigmask);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = cancellation_signal_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: an interrupted blocking call fails with EINTR
  sigaction(SIGUSR2, &action, nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pool.notify_fd = fds[1];
  pool.completion_fd = fds[0];
  if (platform::event_bus::register_fd(event_bus, fds[0], true) != 1) {
    int saved = errno == 0 ? EINVAL : errno;
    close(fds[0]);
    close(fds[1]);
    errno = saved;
    return -1;
  }
  pthread_key_create(&pool.worker_key, nullptr);
  // Held for a few instructions at a time by the loop and the workers: a short spin beats
  // sleeping in the kernel when they meet.
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&pool.mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  pool.max_workers = max_workers < 1 ? 1 : max_workers;
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  pool.soft_workers = std::clamp<size_t>(cores > 0 ? static_cast<size_t>(cores) : 4, 4, 16);
  pool.soft_workers = std::min(pool.soft_workers, static_cast<size_t>(pool.max_workers));
  pool.idle_limit_ms = 10000;
  pool.started = pool.started_seen = 0;
  pool.progress_at = platform::clock::monotonic_ms();
  pool.initialized = true;
  pool_ready.store(true);
  return fds[0];
}

void destroy_thread_pool() {
  if (!pool.initialized) std::abort();
  std::vector<Worker*> workers;
  {
    Lock lock;
    workers.swap(pool.workers);
    pool.idle.clear();
    for (Worker* worker : workers)
      worker->exiting = true;
  }
  signal_workers(workers);
  for (Worker* worker : workers)
    join_worker(worker);
  pool.running = 0;
  pool.finished.store(nullptr);
  pool.finished_posted.store(false);
  pool.initialized = false;
  pool_ready.store(false);
  pthread_mutex_destroy(&pool.mutex);
  pthread_sigmask(SIG_SETMASK, &pool.saved_sigmask, nullptr);
  close(pool.completion_fd);
  close(pool.notify_fd);
  pthread_key_delete(pool.worker_key);
}

const sigset_t& saved_sigmask() {
  return pool.saved_sigmask;
}

int submit(Ticket* ticket) {
  Worker* woken = nullptr;
  size_t to_spawn = 0;
  {
    Lock lock;
    ticket->phase = Ticket::Phase::Queued;
    ticket->worker = nullptr;
    ticket->node.owner = ticket;
    pool.queue.push_back(&ticket->node);
    // A worker woken or being made and not yet running a job takes this one; otherwise one
    // idle worker is woken, or a new one made, while fewer than the soft bound run. A worker
    // that takes a job wakes the next one while more jobs wait, and a worker finishing a job
    // takes the next without sleeping.
    const size_t looking = pool.running - pool.executing;
    if (pool.running < pool.soft_workers) {
      if (looking == 0) {
        woken = wake_idle_worker();
        if (!woken) to_spawn = reserve_workers(1);
      } else if (pool.idle.empty() && pool.queue.size() > looking) {
        to_spawn = reserve_workers(1);  // a worker takes one job: the others need threads too
      }
    }
  }
  if (woken) sem_post(&woken->wake);
  if (to_spawn == 0) return 0;
  int err = 0;
  if (spawn_workers(1, &err) == 1) return 0;
  Lock lock;
  if (!pool.workers.empty() || ticket->phase != Ticket::Phase::Queued) {
    return 0;  // a worker will take it when its job ends, or the stall check adds one
  }
  // No thread could be made and none exists: the job cannot run.
  pool.queue.remove(&ticket->node);
  ticket->phase = Ticket::Phase::Withdrawn;
  errno = err;
  return -1;
}

bool withdraw(Ticket* ticket) {
  Lock lock;
  if (ticket->phase != Ticket::Phase::Queued) return false;
  pool.queue.remove(&ticket->node);
  ticket->phase = Ticket::Phase::Withdrawn;
  return true;
}

int32_t cancel(Ticket* ticket, int32_t* answer) {
  // Under the mutex the worker cannot finish this job and take the next one meanwhile, so the
  // request reaches this job only.
  Lock lock;
  if (ticket->phase != Ticket::Phase::Running) return 0;
  *answer = cancel_worker(ticket->worker);
  return 1;
}

void retry_cancellation(Ticket* ticket) {
  Lock lock;
  if (ticket->phase != Ticket::Phase::Running) return;
  Worker* worker = ticket->worker;
  int32_t state = worker->state.load();
  if (state == kCancelled || state == kDone) return;
  cancel_worker(worker);
}

Ticket* take_finished() {
  // Cleared before the list is taken: a ticket pushed after the exchange posts a record again.
  pool.finished_posted.store(false);
  Ticket* newest = pool.finished.exchange(nullptr, std::memory_order_acquire);
  Ticket* oldest = nullptr;
  while (newest) {
    Ticket* next = newest->next_finished;
    newest->next_finished = oldest;
    oldest = newest;
    newest = next;
  }
  return oldest;
}

void tend(int64_t now_ms) {
  std::vector<Worker*> to_signal;
  std::vector<Worker*> to_join;
  size_t to_spawn = 0;
  {
    Lock lock;
    if (pool.queue.empty() || pool.started != pool.started_seen) {
      pool.started_seen = pool.started;
      pool.progress_at = now_ms;
    } else if (now_ms - pool.progress_at >= kStallMs) {
      // Jobs wait and no worker took one for a while: the running ones are blocked. Every
      // waiting job gets a worker of its own, within the bound.
      pool.progress_at = now_ms;
      // Workers woken or being made take a job each already.
      const size_t looking = pool.running - pool.executing;
      size_t wanted = pool.queue.size() > looking ? pool.queue.size() - looking : 0;
      for (; wanted > 0 && !pool.idle.empty(); --wanted)
        to_signal.push_back(wake_idle_worker());
      to_spawn = reserve_workers(wanted);
    }
    while (pool.idle.size() > kKeptIdleWorkers &&
           pool.idle.front()->idle_since + pool.idle_limit_ms <= now_ms) {
      Worker* worker = pool.idle.front();
      pool.idle.pop_front();
      worker->exiting = true;
      pool.workers.erase(std::find(pool.workers.begin(), pool.workers.end(), worker));
      to_join.push_back(worker);
    }
  }
  signal_workers(to_signal);
  signal_workers(to_join);
  for (Worker* worker : to_join)
    join_worker(worker);
  if (to_spawn > 0) {
    int err = 0;
    spawn_workers(to_spawn, &err);
  }
}

int32_t tend_timeout(int64_t now_ms) {
  Lock lock;
  int64_t until = -1;
  // A stalled queue is looked at again while a worker could still be added.
  const bool can_add = !pool.idle.empty() ||
                       pool.workers.size() + pool.reserved < static_cast<size_t>(pool.max_workers);
  if (!pool.queue.empty() && can_add) {
    until = std::max<int64_t>(0, pool.progress_at + kStallMs - now_ms);
  }
  if (pool.idle.size() > kKeptIdleWorkers) {
    int64_t retire =
        std::max<int64_t>(0, pool.idle.front()->idle_since + pool.idle_limit_ms - now_ms);
    until = until < 0 ? retire : std::min(until, retire);
  }
  return static_cast<int32_t>(std::min<int64_t>(until, 1 << 30));
}

PoolCounts pool_counts() {
  Lock lock;
  return {pool.idle.size(), pool.running, pool.queue.size(), pool.workers.size()};
}

void set_idle_limit_ms(int32_t ms) {
  pool.idle_limit_ms = ms;
}

void fail_next_spawns_for_testing(int count) {
  spawn_failures_for_testing = count;
}

Worker* get_current_worker() {
  if (!pool.initialized) return nullptr;
  return static_cast<Worker*>(pthread_getspecific(pool.worker_key));
}

int fetch_completion(int fd, int32_t* records, int capacity) {
  return static_cast<int>(read(fd, records, static_cast<size_t>(capacity) * sizeof(int32_t)));
}

void notify_event_loop(int32_t record) {
  write_record(pool.notify_fd, record);
}

// ---- cancellation ----

int32_t enter_cancellable_region(Worker* worker) {
  if (!worker) return 0;
  worker->in_cancellable_region.store(1);
  if (worker->state.load() == kCancelRequested) {
    worker->state.store(kCancelled);
    worker->in_cancellable_region.store(0);
    return 1;
  }
  return 0;
}

void leave_cancellable_region(Worker* worker) {
  if (worker) worker->in_cancellable_region.store(0);
}

// ---- signals ----

int32_t get_signal_by_index(int32_t index) {
  switch (index) {
    case 0:
      return SIGINT;
    case 1:
      return SIGTERM;
    case 2:
      return SIGHUP;
    default:
      return -1;
  }
}

namespace {

// Whether the process ignores the signal. A cancellation signal ignored when the process started
// (SIGHUP under nohup, SIGINT for a background start from a non-interactive shell) stays ignored:
// blocked and waited for it would still reach the signal thread, since the kernel keeps a blocked
// signal even when its action is to ignore it.
bool ignored(int32_t signal_number) {
  struct sigaction current {};
  return sigaction(signal_number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

}  // namespace

void set_global_cancellation_signals(const int32_t* unblock, size_t unblock_count,
                                     const int32_t* cancel, size_t cancel_count) {
  if (!signals.lock_ready) {
    signals.lock_ready = true;
    signals.terminating = false;
    pthread_mutex_init(&signals.lock, nullptr);
  }
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  pthread_mutex_lock(&signals.lock);
  sigemptyset(&signals.wait_set);
  for (size_t i = 0; i < unblock_count; ++i) {
    if (unblock[i] > 0 && unblock[i] <= 32) sigdelset(&mask, unblock[i]);
  }
  for (size_t i = 0; i < cancel_count; ++i) {
    if (cancel[i] > 0 && cancel[i] <= 32 && !ignored(cancel[i])) {
      sigaddset(&mask, cancel[i]);
      sigaddset(&signals.wait_set, cancel[i]);
    }
  }
  sigaddset(&signals.wait_set, SIGUSR2);
  pthread_mutex_unlock(&signals.lock);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  if (signals.thread_running) pthread_kill(signals.thread, SIGUSR2);
}

void start_signal_handler() {
  if (!signals.lock_ready || signals.thread_running) std::abort();
  signals.thread_running = true;
  sigset_t saved;
  pthread_sigmask(SIG_SETMASK, &signals.wait_set, &saved);
  if (pthread_create(&signals.thread, nullptr, sigwait_thread_worker, nullptr) != 0) {
    // Without the thread the cancellation signals stay blocked until the loop ends.
    signals.thread_running = false;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void terminate_signal_handler() {
  if (!signals.thread_running) return;
  pthread_mutex_lock(&signals.lock);
  signals.terminating = true;
  pthread_mutex_unlock(&signals.lock);
  pthread_kill(signals.thread, SIGUSR2);
  pthread_join(signals.thread, nullptr);
  pthread_mutex_destroy(&signals.lock);
  signals.lock_ready = false;
  signals.thread_running = false;
}

void terminate_process_by_signal(int32_t signal_number) {
  if (signal_number > 0 && signal_number <= 32) {
    // The default action, whatever handler or ignoring came in meanwhile: a raised signal that is
    // ignored or handled would let the process go on to exit 0.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  std::fflush(nullptr);
  raise(signal_number);
}

}  // namespace async::internal::event_loop::native
