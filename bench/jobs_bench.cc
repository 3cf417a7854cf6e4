// Background-job output capture against `cat`: a child writing 1 GiB through our capture
// (inline cap 12,000, the rest spilled) versus the same child piped into `cat > /dev/null`; the
// same with a real spill file and with invalid bytes; and the event loop's CPU time while 200
// idle jobs wait.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_tool/bgjobs/bg_job_runtime.h"
#include "agent_tool/shell_exec/shell_execution.h"
#include "async/coroutine.h"
#include "async/event_loop.h"
#include "async/process.h"
#include "async/task_group.h"
#include "bench/temp_dir.h"

namespace {

using agent_tool::shell_exec::ShellExecution;
using agent_tool::shell_exec::StartOptions;
using async::Async;
using async::TaskGroup;

constexpr int64_t kGenBytes = 1LL << 30;
constexpr int64_t kRandomBytes = 256LL << 20;
// The doubled backslash reaches the shell as '\0', which tr reads as the NUL byte, so the
// 1,073,741,824 zeros become letters a: valid one-byte text with no newline in it.
const std::string kGen = "head -c " + std::to_string(kGenBytes) + " /dev/zero | tr '\\0' a";
const std::string kRandom = "head -c " + std::to_string(kRandomBytes) + " /dev/urandom";

// The coroutine refers to the local `body`, so with_event_loop must not return before it has
// ended. Calling through `body` also keeps the caller's lambda alive while its coroutine is
// suspended.
void in_loop(std::function<Async<void>()> body) {
  async::with_event_loop([&body]() -> Async<void> { co_await body(); }, 64);
}

// Runs `script` as a captured execution with `spill` as its spill path and waits for its end.
void capture(benchmark::State& state, const std::string& script, const std::string& spill,
             int64_t bytes) {
  // The timed loop sits inside the coroutine, so one event loop serves all iterations and its
  // setup stays out of the measured time.
  in_loop([&]() -> Async<void> {
    for (auto _ : state) {
      co_await async::with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
        StartOptions options;
        options.program = "sh";
        options.args = {"-c", script};
        options.inline_cap = 12'000;
        // INT32_MAX is 2,147,483,647, about twice the 1,073,741,824 bytes the largest script
        // writes, so the cap leaves room for the whole output.
        options.hard_cap = INT32_MAX;
        options.spill_path = spill;
        options.stop_at_hard_cap = true;
        std::shared_ptr<ShellExecution> execution =
            co_await ShellExecution::start(group, std::move(options));
        co_await execution->wait();
        // Read only after wait() has finished. sh reports the status of a pipeline's last command,
        // so for kGen this is the status of tr.
        if (execution->exit_code() != 0) state.SkipWithError("the child failed");
        benchmark::DoNotOptimize(execution->size());
      });
    }
  });
  // `bytes` must match what `script` writes, since nothing here measures it: three iterations of
  // kGenBytes count as 3 GiB.
  state.SetBytesProcessed(state.iterations() * bytes);
}

void through_cat(benchmark::State& state, const std::string& script, int64_t bytes) {
  in_loop([&]() -> Async<void> {
    for (auto _ : state) {
      // The same script under the same sh, so the two sides differ in who reads the pipe.
      std::vector<std::string> args{"-c", script + " | cat > /dev/null"};
      std::string program = "sh";
      const int32_t code = co_await async::process::run(std::move(program), std::move(args));
      if (code != 0) state.SkipWithError("the child failed");
    }
  });
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_JobCapture_Ours(benchmark::State& state) {
  capture(state, kGen, "/dev/null", kGenBytes);
}
// Real time, because much of the work happens in child processes, whose CPU time is not this
// process's own.
BENCHMARK(BM_JobCapture_Ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_JobCapture_Cat(benchmark::State& state) {
  through_cat(state, kGen, kGenBytes);
}
BENCHMARK(BM_JobCapture_Cat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_JobCaptureSpillFile_Ours(benchmark::State& state) {
  const std::string spill = bench_support::temp_root() + "/halyard_jobs_bench.out";
  capture(state, kGen, spill, kGenBytes);
  ::unlink(spill.c_str());
}
BENCHMARK(BM_JobCaptureSpillFile_Ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_JobCaptureInvalid_Ours(benchmark::State& state) {
  capture(state, kRandom, "/dev/null", kRandomBytes);
}
BENCHMARK(BM_JobCaptureInvalid_Ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_JobCaptureInvalid_Cat(benchmark::State& state) {
  through_cat(state, kRandom, kRandomBytes);
}
BENCHMARK(BM_JobCaptureInvalid_Cat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// User plus system time of all threads in this process; RUSAGE_SELF leaves out the children, so
// the sleep processes add nothing. 1 s 200,000 us user and 0 s 300,000 us system give 1,500,000.
int64_t cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000LL + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

// The process's CPU time over 5 s while 200 `sleep 30` jobs run, as a share of one core.
void BM_IdleJobs_Ours(benchmark::State& state) {
  constexpr int kJobs = 200;
  // Must stay well below the jobs' 30 s, so that they are all still asleep when the window closes.
  constexpr int32_t kWindowMs = 5'000;
  double share = 0;
  in_loop([&]() -> Async<void> {
    for (auto _ : state) {
      co_await async::with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
        agent_tool::bgjobs::JobRuntimeSettings settings(agent_runtime::AgentTaskScope{group});
        auto jobs = std::make_shared<agent_tool::bgjobs::BgJobRuntime>(std::move(settings));
        for (int i = 0; i < kJobs; ++i) {
          agent_tool::bgjobs::JobStart job;
          job.program = "sleep";
          job.args = {"30"};
          job.command = "sleep 30";
          job.watchdog = true;
          co_await jobs->start(std::move(job));
        }
        // Taken after the last start has been awaited, so the cost of spawning 200 processes is
        // not in the share.
        const int64_t before = cpu_us();
        co_await async::sleep(kWindowMs);
        // The window is 5,000 * 1000.0 = 5,000,000 us, so 50,000 us of CPU time gives 0.01.
        share = static_cast<double>(cpu_us() - before) / (kWindowMs * 1000.0);
        // Comes after the share is computed, which keeps the teardown out of it. The lambda holds
        // `jobs` by reference, so it has to be awaited while that local lives.
        co_await async::protect_from_cancel([&jobs]() { return jobs->finalize(); });
      });
    }
  });
  state.counters["cpu_share_of_core"] = share;
}
BENCHMARK(BM_IdleJobs_Ours)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
