#include "async/internal/event_loop_native.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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
};
PoolState pool;
int spawn_failures_for_testing = 0;
// Read by the SIGUSR2 handler; the rest of `pool` only by the loop thread and workers.
std::atomic<bool> pool_ready{false};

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

void* worker_loop(void* arg) {
  auto* worker = static_cast<Worker*>(arg);
  pthread_setspecific(pool.worker_key, worker);
  int32_t id = worker->job_id;
  JobHeader* job = worker->job;
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
  while (job) {
    job->err = 0;
    job->ret = job->worker_fn(reinterpret_cast<char*>(job) + kHeaderSize, &job->err);
    worker->state.store(kDone);
    worker->in_cancellable_region.store(0);
    write_record(pool.notify_fd, id);
    pthread_mutex_lock(&worker->mutex);
    while (worker->state.load() == kDone)
      pthread_cond_wait(&worker->cond, &worker->mutex);
    id = worker->job_id;
    job = worker->job;
    pthread_mutex_unlock(&worker->mutex);
  }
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

int init_thread_pool(int event_bus) {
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
  pool.initialized = true;
  pool_ready.store(true);
  return fds[0];
}

void destroy_thread_pool() {
  if (!pool.initialized) std::abort();
  pool.initialized = false;
  pool_ready.store(false);
  pthread_sigmask(SIG_SETMASK, &pool.saved_sigmask, nullptr);
  close(pool.completion_fd);
  close(pool.notify_fd);
  pthread_key_delete(pool.worker_key);
}

const sigset_t& saved_sigmask() {
  return pool.saved_sigmask;
}

Worker* spawn_worker(int32_t job_id, void* job_data) {
  auto* worker = new Worker();
  worker->job_id = job_id;
  worker->job = job_header(job_data);
  pthread_mutex_init(&worker->mutex, nullptr);
  pthread_cond_init(&worker->cond, nullptr);
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  int rc = spawn_failures_for_testing > 0
               ? (--spawn_failures_for_testing, EAGAIN)
               : pthread_create(&worker->thread, nullptr, worker_loop, worker);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (rc != 0) {
    pthread_mutex_destroy(&worker->mutex);
    pthread_cond_destroy(&worker->cond);
    delete worker;
    errno = rc;
    return nullptr;
  }
  return worker;
}

void fail_next_spawns_for_testing(int count) {
  spawn_failures_for_testing = count;
}

void wake_worker(Worker* worker, int32_t job_id, void* job_data) {
  worker->job_id = job_id;
  worker->job = job_data ? job_header(job_data) : nullptr;
  pthread_mutex_lock(&worker->mutex);
  worker->state.store(kRunning);
  pthread_mutex_unlock(&worker->mutex);
  // Signalled after the unlock, so that the woken worker does not block on the mutex at once.
  pthread_cond_signal(&worker->cond);
}

void worker_enter_idle(Worker* worker) {
  worker->job = nullptr;
}

void free_worker(Worker* worker) {
  wake_worker(worker, 0, nullptr);
  pthread_join(worker->thread, nullptr);
  pthread_mutex_destroy(&worker->mutex);
  pthread_cond_destroy(&worker->cond);
  delete worker;
}

Worker* get_current_worker() {
  if (!pool.initialized) return nullptr;
  return static_cast<Worker*>(pthread_getspecific(pool.worker_key));
}

int fetch_completion(int fd, int32_t* records, int capacity) {
  return static_cast<int>(read(fd, records, static_cast<size_t>(capacity) * sizeof(int32_t)));
}

void notify_event_loop(int32_t record) {
  for (;;) {
    ssize_t n = write(pool.notify_fd, &record, sizeof record);
    if (n > 0 || errno != EINTR) return;
  }
}

// ---- cancellation ----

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

int32_t worker_check_cancellation_retry(Worker* worker) {
  if (worker->state.load() == kDone) return 0;
  int32_t state = worker->state.load();
  if (state == kCancelled || state == kDone) return 1;
  if (state == kRunning) {
    int32_t expected = kRunning;
    if (!worker->state.compare_exchange_strong(expected, kCancelRequested)) return 1;
  }
  if (worker->job && worker->job->cancel_fn) {
    worker->job->cancel_fn(reinterpret_cast<char*>(worker->job) + kHeaderSize);
  } else {
    pthread_kill(worker->thread, SIGUSR2);
  }
  return 1;
}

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
    if (cancel[i] > 0 && cancel[i] <= 32) {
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
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  std::fflush(nullptr);
  raise(signal_number);
}

}  // namespace async::internal::event_loop::native
