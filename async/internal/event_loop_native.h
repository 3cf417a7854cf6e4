// The native side of the event loop: the worker-thread pool with its job blocks and completion
// pipe, job cancellation by SIGUSR2, and the signal thread. Worker threads and the signal thread
// touch no coroutine; they only post 4-byte completion records to the pipe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include <pthread.h>
#include <signal.h>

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
  int32_t job_id = 0;
  JobHeader* job = nullptr;
  std::atomic<int32_t> state{kRunning};
  std::atomic<int32_t> in_cancellable_region{0};
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};

// The read end of the completion pipe, registered with `event_bus`; -1 with errno.
int init_thread_pool(int event_bus);
void destroy_thread_pool();
// The signal mask of the thread that set the pool up, from before the pool changed it; child
// processes start with it.
const sigset_t& saved_sigmask();
// A new worker already running the job; null with errno when no thread could be made.
Worker* spawn_worker(int32_t job_id, void* job_data);
void wake_worker(Worker* worker, int32_t job_id, void* job_data);
void worker_enter_idle(Worker* worker);
void free_worker(Worker* worker);
// The calling thread's worker record, or null.
Worker* get_current_worker();
// Reads up to `capacity` records; the number of bytes read, or -1 with errno.
int fetch_completion(int fd, int32_t* records, int capacity);
void notify_event_loop(int32_t record);

// Makes the next `count` thread creations fail with EAGAIN (tests of the failure path).
void fail_next_spawns_for_testing(int count);

// Cancellation of running jobs.
int32_t cancel_worker(Worker* worker);
int32_t worker_check_cancellation_retry(Worker* worker);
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
