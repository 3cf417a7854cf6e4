// Waiting primitives and task groups. The ping-pong pair measures the scheduler's own path (a
// value handed to a waiting reader, the reader woken and resumed) against Asio's in-loop
// handler queue: both run without a kernel poll between hops. The _Loop variant runs the same
// exchange under the event loop, which polls the kernel once per turn.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>

#include "async/aqueue.h"
#include "async/coroutine.h"
#include "async/event_loop.h"
#include "async/task_group.h"

namespace {

constexpr int64_t kValues = 1000000;

using async::Async;
using async::aqueue::Queue;

// Sends kValues values through `ping` and waits for each to come back through `pong`.
Async<void> pinger(Queue<int64_t>& ping, Queue<int64_t>& pong, int64_t& sum) {
  for (int64_t i = 0; i < kValues; ++i) {
    ping.try_put(i);
    sum += co_await pong.get();
  }
  ping.close();
}

Async<void> ponger(Queue<int64_t>& ping, Queue<int64_t>& pong) {
  try {
    for (;;)
      pong.try_put(co_await ping.get());
  } catch (const async::aqueue::QueueAlreadyClosed&) {
  }
}

void BM_QueuePingPong_Ours(benchmark::State& state) {
  for (auto _ : state) {
    Queue<int64_t> ping;
    Queue<int64_t> pong;
    int64_t sum = 0;
    async::spawn([&] { return ponger(ping, pong); });
    async::spawn([&] { return pinger(ping, pong, sum); });
    while (async::live_count() > 0)
      async::reschedule();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_QueuePingPong_Ours)->Unit(benchmark::kMillisecond);

void BM_QueuePingPongLoop_Ours(benchmark::State& state) {
  for (auto _ : state) {
    int64_t sum = 0;
    async::with_event_loop(
        [&]() -> Async<void> {
          Queue<int64_t> ping;
          Queue<int64_t> pong;
          co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
            group.spawn_bg([&] { return ponger(ping, pong); });
            co_await pinger(ping, pong, sum);
          });
        },
        16);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_QueuePingPongLoop_Ours)->Unit(benchmark::kMillisecond);

// Two handlers that post each other, each hop carrying the value: the in-loop path of Asio's
// single-threaded io_context.
struct AsioPingPong {
  boost::asio::io_context& io;
  int64_t sum = 0;

  void ping(int64_t i) {
    if (i == kValues) return;
    boost::asio::post(io, [this, i] { pong(i); });
  }
  void pong(int64_t value) {
    boost::asio::post(io, [this, value] {
      sum += value;
      ping(value + 1);
    });
  }
};

void BM_QueuePingPong_AsioPost(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::io_context io(1);
    AsioPingPong game{io};
    game.ping(0);
    io.run();
    benchmark::DoNotOptimize(game.sum);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_QueuePingPong_AsioPost)->Unit(benchmark::kMillisecond);

Async<void> trivial() {
  co_return;
}

void BM_SpawnChildren_Ours(benchmark::State& state) {
  for (auto _ : state) {
    async::with_event_loop(
        []() -> Async<void> {
          co_await async::with_task_group<void>([](async::TaskGroup<void>& group) -> Async<void> {
            for (int64_t i = 0; i < kValues; ++i)
              group.spawn_bg(trivial);
            co_return;
          });
        },
        16);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_SpawnChildren_Ours)->Unit(benchmark::kMillisecond);

}  // namespace
