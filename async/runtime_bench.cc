// The runtime core against libuv: descriptor readiness round trips, worker-pool job round
// trips, and the memory of many sleeping coroutines against as many libuv timers.
#include <fcntl.h>
#include <unistd.h>
#include <uv.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "async/coroutine.h"
#include "async/event_loop.h"
#include "async/internal/io_handle.h"

namespace {

using async::Async;
namespace coroutine = async::internal::coroutine;
namespace event_loop = async::internal::event_loop;
using async::internal::fd_util::FileKind;

// Used by both ping-pong benchmarks and in their item counts, so the reported rates are per round
// trip and can be compared.
constexpr int kRoundTrips = 100000;

// Puts the read end in fds[0] and the write end in fds[1]. Failure aborts, since a benchmark
// without its pipe has nothing to measure.
void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
}

// The second field of statm is the resident set in pages, so 2500 pages of 4096 bytes give
// 10240000. If the file cannot be read or parsed, the result is 0.
int64_t resident_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// ---- pipe ping-pong ----

void BM_PipePingPong_Ours(benchmark::State& state) {
  for (auto _ : state) {
    event_loop::with_event_loop(
        []() -> Async<void> {
          // One pipe carries the byte to the echo coroutine and the other brings it back. Only one
          // byte is under way at a time, so each side has to wait for the other on every trip.
          int there[2], back[2];
          make_pipe(there);
          make_pipe(back);
          auto a_out = event_loop::IoHandle::from_fd(there[1], FileKind::Pipe, true, false);
          auto b_in = event_loop::IoHandle::from_fd(there[0], FileKind::Pipe, true, true);
          auto b_out = event_loop::IoHandle::from_fd(back[1], FileKind::Pipe, true, false);
          auto a_in = event_loop::IoHandle::from_fd(back[0], FileKind::Pipe, true, true);
          // The coroutine uses the handles through references to this frame, so it must finish
          // before the frame or the handles go away.
          coroutine::Coroutine echo = coroutine::spawn([&]() -> Async<void> {
            uint8_t buffer[64];  // the same read size as the peer's
            for (int i = 0; i < kRoundTrips; ++i) {
              co_await b_in->read(buffer, 0, sizeof buffer, "@bench.read()");
              co_await b_out->write(buffer, 0, 1, "@bench.write()");
            }
          });
          uint8_t buffer[64] = {7};
          for (int i = 0; i < kRoundTrips; ++i) {
            co_await a_out->write(buffer, 0, 1, "@bench.write()");
            co_await a_in->read(buffer, 0, sizeof buffer, "@bench.read()");
          }
          // Waits for the echo side before closing, because it works on the same handles.
          co_await echo.wait();
          for (auto* h : {&a_out, &b_in, &b_out, &a_in})
            (*h)->close();
        },
        1024);
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_PipePingPong_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

// State shared by the four pipe handles, each of which points back to it through its data field.
// It lives on the stack of the benchmark, so the handles must be fully closed before it goes out
// of scope.
struct UvPingPong {
  uv_pipe_t a_out, b_in, b_out, a_in;
  int trips_left = kRoundTrips;
  char byte = 7;
  char buffer[64];
};

// Both readers get the same buffer. That works because callbacks run one after another on the loop
// thread and use only the number of bytes, never the content.
void uv_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  auto* pp = static_cast<UvPingPong*>(handle->data);
  *buf = uv_buf_init(pp->buffer, sizeof pp->buffer);
}

void uv_send(uv_pipe_t* pipe, char* byte) {
  uv_buf_t buf = uv_buf_init(byte, 1);
  // Writes at once, without a request object to allocate. With a single byte under way the pipe
  // has room, so anything but 1 written byte is treated as fatal.
  if (uv_try_write(reinterpret_cast<uv_stream_t*>(pipe), &buf, 1) != 1) std::abort();
}

// Closing the handles leaves the loop nothing to wait for, which is what lets uv_run return. They
// are members of pp, so no close callback is needed to free them.
void uv_close_all(UvPingPong* pp) {
  for (uv_pipe_t* p : {&pp->a_out, &pp->b_in, &pp->b_out, &pp->a_in}) {
    uv_close(reinterpret_cast<uv_handle_t*>(p), nullptr);
  }
}

void BM_PipePingPong_Libuv(benchmark::State& state) {
  for (auto _ : state) {
    uv_loop_t loop;
    uv_loop_init(&loop);
    UvPingPong pp;
    int there[2], back[2];
    make_pipe(there);
    make_pipe(back);
    struct Bind {
      uv_pipe_t* pipe;
      int fd;
    };
    for (Bind b : {Bind{&pp.a_out, there[1]}, Bind{&pp.b_in, there[0]}, Bind{&pp.b_out, back[1]},
                   Bind{&pp.a_in, back[0]}}) {
      uv_pipe_init(&loop, b.pipe, 0);
      uv_pipe_open(b.pipe, b.fd);
      b.pipe->data = &pp;
    }
    uv_read_start(reinterpret_cast<uv_stream_t*>(&pp.b_in), uv_alloc,
                  [](uv_stream_t* stream, ssize_t n, const uv_buf_t*) {
                    auto* p = static_cast<UvPingPong*>(stream->data);
                    // Sends one byte back for each byte received, so the count stays right even if
                    // several arrive in one read.
                    for (ssize_t i = 0; i < n; ++i)
                      uv_send(&p->b_out, &p->byte);
                  });
    uv_read_start(reinterpret_cast<uv_stream_t*>(&pp.a_in), uv_alloc,
                  [](uv_stream_t* stream, ssize_t n, const uv_buf_t*) {
                    auto* p = static_cast<UvPingPong*>(stream->data);
                    for (ssize_t i = 0; i < n; ++i) {
                      // Counts a trip when its answer arrives. The last one takes the counter from
                      // 1 to 0, closes the pipes and returns before another byte can be sent on a
                      // closing handle.
                      if (--p->trips_left == 0) {
                        uv_close_all(p);
                        return;
                      }
                      uv_send(&p->a_out, &p->byte);
                    }
                  });
    // The first byte starts the exchange; from here on each answer triggers the next send.
    uv_send(&pp.a_out, &pp.byte);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_PipePingPong_Libuv)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- job round trips ----

constexpr int kJobs = 20000;

// Does no work, so the time measured is that of handing a job to a worker and back.
int32_t nothing(void*, int32_t*) {
  return 0;
}

void BM_JobRoundTrip_Ours(benchmark::State& state) {
  const int concurrency = static_cast<int>(state.range(0));
  for (auto _ : state) {
    event_loop::with_event_loop(
        [concurrency]() -> Async<void> {
          std::vector<coroutine::Coroutine> submitters;
          for (int c = 0; c < concurrency; ++c) {
            submitters.push_back(coroutine::spawn([concurrency]() -> Async<void> {
              // Each submitter has one job and reuses it, which works because the next round
              // starts only after the previous one was awaited. It is freed after the last round.
              void* job = event_loop::native::make_job(0, nullptr, nothing, nullptr);
              for (int i = 0; i < kJobs / concurrency; ++i) {
                co_await event_loop::perform_job_in_worker(job, "@bench.job()", false);
              }
              event_loop::native::free_job(job);
            }));
          }
          for (auto& s : submitters)
            co_await s.wait();
        },
        1024);
  }
  // Uses the rounded number of jobs: for 64 submitters, 20000 / 64 is 312 each, 19968 in all.
  state.SetItemsProcessed(state.iterations() * (kJobs / concurrency) * concurrency);
}
BENCHMARK(BM_JobRoundTrip_Ours)
    ->Args({1, 1024})
    ->Args({64, 1024})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Shared by all chains of jobs. It is changed only on the loop thread, when submitting and in the
// completion callback, so it needs no lock.
struct UvJobs {
  int left_to_submit;
  int done = 0;
};

void uv_submit(uv_loop_t* loop, UvJobs* jobs) {
  auto* work = new uv_work_t;
  work->data = jobs;
  // Counted at submission, not at completion, so that jobs still under way are not submitted a
  // second time by another chain.
  --jobs->left_to_submit;
  uv_queue_work(
      loop, work, [](uv_work_t*) {},
      [](uv_work_t* w, int) {
        auto* j = static_cast<UvJobs*>(w->data);
        ++j->done;
        // Each completion starts the next job, which keeps the number under way constant until
        // none are left. The finished request is deleted afterwards because its loop pointer is
        // still read here.
        if (j->left_to_submit > 0) uv_submit(w->loop, j);
        delete w;
      });
}

void BM_JobRoundTrip_Libuv(benchmark::State& state) {
  const int concurrency = static_cast<int>(state.range(0));
  for (auto _ : state) {
    uv_loop_t loop;
    uv_loop_init(&loop);
    // The same rounded total as in the coroutine benchmark, so both do equal work.
    UvJobs jobs{(kJobs / concurrency) * concurrency};
    for (int c = 0; c < concurrency; ++c)
      uv_submit(&loop, &jobs);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
  }
  state.SetItemsProcessed(state.iterations() * (kJobs / concurrency) * concurrency);
}
BENCHMARK(BM_JobRoundTrip_Libuv)
    ->Args({1, 1024})
    ->Args({64, 1024})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- many sleepers ----

constexpr int kSleepers = 100000;

void BM_ManySleepers_Ours(benchmark::State& state) {
  int64_t per_sleeper = 0;
  for (auto _ : state) {
    event_loop::with_event_loop(
        [&]() -> Async<void> {
          int64_t before = resident_bytes();
          std::vector<coroutine::Coroutine> sleepers;
          // Reserved up front, so growing the vector does not copy it and leave old blocks in the
          // measured memory.
          sleepers.reserve(kSleepers);
          for (int i = 0; i < kSleepers; ++i) {
            sleepers.push_back(
                coroutine::spawn([]() -> Async<void> { co_await event_loop::sleep(1); }));
          }
          co_await coroutine::pause();  // every sleeper has started its sleep
          // Later iterations can reuse heap memory freed by earlier ones and then show little
          // growth, so the largest value is kept.
          per_sleeper = std::max(per_sleeper, (resident_bytes() - before) / kSleepers);
          for (auto& s : sleepers)
            co_await s.wait();
        },
        1024);
  }
  state.SetItemsProcessed(state.iterations() * kSleepers);
  state.counters["resident_bytes_per_item"] = static_cast<double>(per_sleeper);
}
BENCHMARK(BM_ManySleepers_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ManySleepers_Libuv(benchmark::State& state) {
  int64_t per_timer = 0;
  for (auto _ : state) {
    uv_loop_t loop;
    uv_loop_init(&loop);
    int64_t before = resident_bytes();
    std::vector<uv_timer_t*> timers;
    timers.reserve(kSleepers);
    for (int i = 0; i < kSleepers; ++i) {
      auto* t = new uv_timer_t;
      uv_timer_init(&loop, t);
      uv_timer_start(
          t,
          [](uv_timer_t* timer) {
            // The memory is freed in the close callback, because libuv still uses the handle until
            // then. The pointers in the vector dangle afterwards and are not used again.
            uv_close(reinterpret_cast<uv_handle_t*>(timer),
                     [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
          },
          1, 0);
      timers.push_back(t);
    }
    // Measured before the loop runs, so no timer has fired yet and all of them are still
    // allocated.
    per_timer = std::max(per_timer, (resident_bytes() - before) / kSleepers);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
  }
  state.SetItemsProcessed(state.iterations() * kSleepers);
  state.counters["resident_bytes_per_item"] = static_cast<double>(per_timer);
}
BENCHMARK(BM_ManySleepers_Libuv)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
