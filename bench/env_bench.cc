// The run environment against the usual tools: the JSON-lines event drain against fwrite of the
// same lines prebuilt, and the workspace outline against `find | head` in a child process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "async/coroutine.h"
#include "async/event_loop.h"
#include "bench/temp_dir.h"
#include "halyard_protocol/emit.h"
#include "internal/halyard/execution/drain.h"
#include "internal/halyard/setup/outline.h"

namespace {

using halyard_protocol::Event;

constexpr int32_t event_count = 1000000;

void in_loop(std::function<async::Async<void>()> body) {
  async::with_event_loop([&body]() -> async::Async<void> { co_await body(); }, 64);
}

// Points standard output at /dev/null for the object's life; the benchmark's own report goes
// to the saved descriptor again afterwards.
struct StdoutToDevNull {
  int saved;
  StdoutToDevNull() {
    std::fflush(stdout);
    saved = ::dup(1);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, 1);
    ::close(null_fd);
  }
  ~StdoutToDevNull() {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
};

void BM_DrainStdout_Ours(benchmark::State& state) {
  StdoutToDevNull redirect;
  for (auto _ : state) {
    in_loop([]() -> async::Async<void> {
      co_await internal::halyard::execution::with_jsonl_stdout([]() -> async::Async<void> {
        for (int32_t i = 0; i < event_count; ++i)
          halyard_protocol::emit::emit(Event::AgentStep{i});
        co_return;
      });
    });
  }
  state.SetItemsProcessed(state.iterations() * event_count);
}
BENCHMARK(BM_DrainStdout_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same events emitted by a body that yields to the drain every 1,000 events, as a turn does
// at its suspension points: the queue stays short.
void BM_DrainStdout_Ours_Yielding(benchmark::State& state) {
  StdoutToDevNull redirect;
  for (auto _ : state) {
    in_loop([]() -> async::Async<void> {
      co_await internal::halyard::execution::with_jsonl_stdout([]() -> async::Async<void> {
        for (int32_t i = 0; i < event_count; ++i) {
          halyard_protocol::emit::emit(Event::AgentStep{i});
          if (i % 1000 == 999) co_await async::pause();
        }
      });
    });
  }
  state.SetItemsProcessed(state.iterations() * event_count);
}
BENCHMARK(BM_DrainStdout_Ours_Yielding)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DrainStdout_Fwrite(benchmark::State& state) {
  std::vector<std::string> lines;
  lines.reserve(event_count);
  for (int32_t i = 0; i < event_count; ++i)
    lines.push_back(halyard_protocol::emit::event_line(Event::AgentStep{i}));
  FILE* out = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    for (const std::string& line : lines)
      std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
  std::fclose(out);
  state.SetItemsProcessed(state.iterations() * event_count);
}
BENCHMARK(BM_DrainStdout_Fwrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- outline ----

// A tree of 60 x 60 x 56 directories (about 200,000) and a directory of 1,000,000 empty files,
// made once per process and removed at exit.
struct Trees {
  std::string base;
  std::string deep;
  std::string wide;
};

const Trees& trees() {
  static const Trees made = [] {
    Trees t{bench_support::temp_dir("halyard_env_bench"), "", ""};
    t.deep = t.base + "/deep";
    t.wide = t.base + "/wide";
    ::mkdir(t.deep.c_str(), 0755);
    ::mkdir(t.wide.c_str(), 0755);
    for (int a = 0; a < 60; ++a) {
      const std::string first = t.deep + "/d" + std::to_string(a);
      ::mkdir(first.c_str(), 0755);
      for (int b = 0; b < 60; ++b) {
        const std::string second = first + "/e" + std::to_string(b);
        ::mkdir(second.c_str(), 0755);
        const int dir = ::open(second.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int c = 0; c < 56; ++c) {
          std::string name = "f";  // appended: g++ 12 misreads "f" + std::string&& as overlapping
          name += std::to_string(c);
          ::mkdirat(dir, name.c_str(), 0755);
        }
        ::close(dir);
      }
    }
    const int wide = ::open(t.wide.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 1000000; ++i) {
      const int fd = ::openat(wide, ("file" + std::to_string(i)).c_str(),
                              O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    ::close(wide);
    // The atexit handler runs after this static is destroyed, so it keeps its own copy.
    static const std::string* const removal = new std::string("rm -rf '" + t.base + "'");
    std::atexit([] {
      if (std::system(removal->c_str()) != 0)
        std::fputs("could not remove the bench trees\n", stderr);
    });
    return t;
  }();
  return made;
}

void outline_ours(benchmark::State& state, const std::string& root) {
  in_loop([&]() -> async::Async<void> {
    for (auto _ : state) {
      std::optional<std::string> text =
          co_await internal::halyard::setup::dir_outline(root, 3, 100);
      benchmark::DoNotOptimize(text);
    }
  });
}

void outline_find(benchmark::State& state, const std::string& root) {
  const std::string command =
      "cd '" + root + "' && find . -maxdepth 3 -type d -not -name '.*' | head -100 >/dev/null";
  // As from a terminal: find ends at the first write after head has gone.
  struct sigaction default_pipe = {};
  default_pipe.sa_handler = SIG_DFL;
  struct sigaction saved = {};
  ::sigaction(SIGPIPE, &default_pipe, &saved);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
  }
  ::sigaction(SIGPIPE, &saved, nullptr);
}

void BM_DirOutline_Ours_Tree200k(benchmark::State& state) {
  outline_ours(state, trees().deep);
}
void BM_DirOutline_Find_Tree200k(benchmark::State& state) {
  outline_find(state, trees().deep);
}
void BM_DirOutline_Ours_Files1M(benchmark::State& state) {
  outline_ours(state, trees().wide);
}
void BM_DirOutline_Find_Files1M(benchmark::State& state) {
  outline_find(state, trees().wide);
}
BENCHMARK(BM_DirOutline_Ours_Tree200k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirOutline_Find_Tree200k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirOutline_Ours_Files1M)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirOutline_Find_Files1M)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
