// Files and child processes against plain C: reading a whole file, collecting a child's output
// through a pipe, starting and waiting for a child, and reading lines from a pipe and from memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "async/event_loop.h"
#include "async/fs.h"
#include "async/process.h"
#include "bench/temp_dir.h"

// Benchmarks come in pairs that do the same work, once through the async library and once through
// system or C library calls, over shared sizes and shell commands, so a change to a constant or
// command shifts both sides together. The async side runs its whole measuring loop inside one
// event loop, which keeps that loop's set-up out of the figures. Most bodies abort when a byte
// count, line count or exit status is off, so a run that lost data yields no number. Wall time is
// used throughout, because CPU time of this process would leave out the children and the waiting.
extern char** environ;

namespace {

// Keep this a multiple of the 1 MiB block that big_file writes: 256 blocks end exactly here, while
// another size would round the file up and falsify the throughput, which is computed from this
// constant.
constexpr int64_t file_bytes = 256LL << 20;
constexpr int64_t pipe_bytes = 256LL << 20;
// Has to divide by 40, the lines in one LineBlocks block; otherwise the in-memory benchmarks come
// up short and abort.
constexpr int64_t line_count = 1000000;
// Each line is 199 letters and a newline, 200 bytes, so a run carries 200,000,000 bytes. `yes`
// never ends by itself; it dies once `head` has gone, and the shell reports the status of `head`,
// the last command of the pipeline.
const std::string line_command =
    "yes " + std::string(199, 'l') + " | head -n " + std::to_string(line_count);
const std::string bulk_command = "head -c " + std::to_string(pipe_bytes) + " /dev/zero";

// The file is made on the first call, which both file benchmarks make ahead of their measuring
// loop, so writing it is not timed.
const std::string& big_file() {
  static const std::string path = [] {
    std::string p = bench_support::temp_root() + "/halyard_streams_bench";
    int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    std::vector<char> block(1 << 20, 'f');
    for (int64_t done = 0; done < file_bytes; done += block.size()) {
      if (::write(fd, block.data(), block.size()) < 0) std::abort();
    }
    ::close(fd);
    std::atexit([] { ::unlink(big_file().c_str()); });
    return p;
  }();
  return path;
}

// A coroutine lambda reaches its captures through the closure object, so the closure has to
// outlive every suspension. Holding it in `body`, in this frame, does that while the event loop
// runs.
void in_loop(std::function<async::Async<void>()> body) {
  async::with_event_loop([&body]() -> async::Async<void> { co_await body(); }, 64);
}

// ---- whole file ----

void BM_ReadFile_Ours(benchmark::State& state) {
  const std::string& path = big_file();
  in_loop([&]() -> async::Async<void> {
    for (auto _ : state) {
      std::string data = co_await async::fs::read_file(path);
      benchmark::DoNotOptimize(data.data());
    }
  });
  state.SetBytesProcessed(state.iterations() * file_bytes);
}
BENCHMARK(BM_ReadFile_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadFile_Pread(benchmark::State& state) {
  const std::string& path = big_file();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    ::fstat(fd, &st);
    // The string is zero-filled before the first read, so this side pays for touching the whole
    // buffer once more than the reads alone would.
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < data.size()) {
      // A read may return less than asked, so `done` advances the place in the buffer and the file
      // offset together.
      ssize_t n = ::pread(fd, data.data() + done, data.size() - done, done);
      if (n <= 0) break;
      done += n;
    }
    ::close(fd);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(state.iterations() * file_bytes);
}
BENCHMARK(BM_ReadFile_Pread)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- a child's output through a pipe ----

std::vector<std::string> shell_args(const std::string& command) {
  return {"-c", command};
}

void BM_CollectStdout_Ours(benchmark::State& state) {
  const auto args = shell_args(bulk_command);
  in_loop([&]() -> async::Async<void> {
    for (auto _ : state) {
      auto collected = co_await async::process::collect_stdout("/bin/sh", args);
      if (collected.stdout.size() != pipe_bytes) std::abort();
    }
  });
  state.SetBytesProcessed(state.iterations() * pipe_bytes);
}
BENCHMARK(BM_CollectStdout_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

// Starts /bin/sh -c `command` with its standard output on a pipe; returns the read end.
pid_t start_shell(const std::string& command, int& read_end, bool nonblocking) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe's own descriptors close on exec, but the copy made by dup2 does not carry that flag,
  // so the shell keeps only descriptor 1.
  posix_spawn_file_actions_adddup2(&actions, p[1], 1);
  std::string c = command;
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, c.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, sh, &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(p[1]);
  // The parent's write end is closed by now; left open, it would keep the reader from ever seeing
  // end of file. Only the read end becomes nonblocking, so the child's writes still block when the
  // pipe is full.
  if (nonblocking) ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  // The caller takes over both results: it closes `read_end` and waits for the returned pid.
  read_end = p[0];
  return pid;
}

void BM_CollectStdout_CPipe(benchmark::State& state) {
  for (auto _ : state) {
    int fd;
    pid_t pid = start_shell(bulk_command, fd, true);
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    std::string out(4096, '\0');
    size_t filled = 0;
    while (true) {
      // Growing when full also keeps the read length above zero, as a zero-length read returns 0
      // and would pass for end of file. From 4096 bytes, 16 doublings reach exactly 256 MiB, and a
      // 17th makes room for the read that finds the end.
      if (filled == out.size()) out.resize(out.size() * 2);
      ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
      if (n > 0) {
        filled += n;
      } else if (n == 0) {
        break;
      } else if (errno == EAGAIN) {
        // Reached only when the pipe is empty. A hang-up is reported without being asked for, so
        // the writer's exit ends this wait too.
        epoll_event got;
        ::epoll_wait(ep, &got, 1, -1);
      } else {
        std::abort();
      }
    }
    out.resize(filled);
    ::close(ep);
    ::close(fd);
    int status;
    ::waitpid(pid, &status, 0);
    if (out.size() != pipe_bytes) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * pipe_bytes);
}
BENCHMARK(BM_CollectStdout_CPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- start and wait ----

void BM_SpawnWait_Ours(benchmark::State& state) {
  const std::vector<std::string> no_args;
  in_loop([&]() -> async::Async<void> {
    for (auto _ : state) {
      const int32_t code = co_await async::process::run("/bin/true", no_args);
      if (code != 0) std::abort();
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnWait_Ours)->UseRealTime();

void BM_SpawnWait_PosixSpawn(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) std::abort();
    int status;
    ::waitpid(pid, &status, 0);
    // The raw wait status is 0 only for a normal exit with code 0, so this catches death by signal
    // as well.
    if (status != 0) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnWait_PosixSpawn)->UseRealTime();

// ---- lines ----

void BM_ReadLines_Ours(benchmark::State& state) {
  const auto args = shell_args(line_command);
  in_loop([&]() -> async::Async<void> {
    for (auto _ : state) {
      co_await async::with_task_group<void>(
          [&](async::TaskGroup<void>& group) -> async::Async<void> {
            auto [reader, output] = async::process::read_from_process();
            async::process::SpawnOptions options;
            options.stdout = std::move(output);
            auto child = co_await async::process::spawn(group, "/bin/sh", args, std::move(options));
            int64_t lines = 0;
            // The output is drained before the child is waited for. It is far larger than a pipe
            // holds, so waiting first would leave the writer blocked and the wait without end.
            while (true) {
              auto line = co_await reader.read_until("\n");
              if (!line) break;
              ++lines;
            }
            reader.close();
            const int32_t code = co_await child.wait();
            if (lines != line_count || code != 0) std::abort();
          });
    }
  });
  state.SetItemsProcessed(state.iterations() * line_count);
}
BENCHMARK(BM_ReadLines_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadLines_Getline(benchmark::State& state) {
  for (auto _ : state) {
    int fd;
    // The pipe stays blocking here, since stdio would take EAGAIN for a read error and end the
    // count early.
    pid_t pid = start_shell(line_command, fd, false);
    FILE* in = ::fdopen(fd, "r");
    // A null pointer with zero capacity makes getline allocate the buffer, which it then reuses
    // for the following lines; it is freed once after the loop.
    char* line = nullptr;
    size_t cap = 0;
    int64_t lines = 0;
    while (::getline(&line, &cap, in) > 0)
      ++lines;
    std::free(line);
    // Closes the pipe's descriptor along with the stream, so `fd` needs no close of its own.
    std::fclose(in);
    int status;
    ::waitpid(pid, &status, 0);
    if (lines != line_count) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * line_count);
}
BENCHMARK(BM_ReadLines_Getline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// ---- lines without a pipe: the splitting alone ----

namespace {

// The same million lines handed over in 8000-byte blocks, as `head` writes them into the pipe
// above, from memory: what is left is the cost of splitting and checking the lines.
struct LineBlocks {
  std::string block;
  // 1,000,000 / 40 gives 25,000 blocks.
  int64_t blocks_left = line_count / 40;
  size_t offset = 0;

  LineBlocks() {
    for (int i = 0; i < 40; ++i)
      block += std::string(199, 'l') + "\n";
  }
  // Never copies past the end of a block: requests of 4096 bytes get 4096, then 3904, then start
  // on the next block. Once all blocks are used up it returns 0, which both readers take as the
  // end of input.
  size_t next(char* dest, size_t max_len) {
    if (blocks_left == 0) return 0;
    const size_t n = std::min(max_len, block.size() - offset);
    std::memcpy(dest, block.data() + offset, n);
    offset += n;
    if (offset == block.size()) {
      offset = 0;
      --blocks_left;
    }
    return n;
  }
};

// Supplies the buffer and the raw read beneath the inherited read_until, so the library's own line
// splitting runs with no pipe or child involved.
struct BlockReader : async::io::Reader {
  LineBlocks source;
  async::io::ReaderBuffer buffer;
  async::io::ReaderBuffer& _get_internal_buffer() override { return buffer; }
  async::Async<int32_t> _direct_read(char* dest, int32_t max_len) override {
    co_return static_cast<int32_t>(source.next(dest, static_cast<size_t>(max_len)));
  }
};

void BM_SplitLines_Ours(benchmark::State& state) {
  in_loop([&]() -> async::Async<void> {
    for (auto _ : state) {
      // A source can be read through only once, so each iteration needs a new one. Building its
      // block is timed, here and in the getline version alike.
      BlockReader reader;
      int64_t lines = 0;
      while (true) {
        auto line = co_await reader.read_until("\n");
        if (!line) break;
        ++lines;
      }
      if (lines != line_count) std::abort();
    }
  });
  state.SetItemsProcessed(state.iterations() * line_count);
}
BENCHMARK(BM_SplitLines_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SplitLines_Getline(benchmark::State& state) {
  for (auto _ : state) {
    LineBlocks source;
    cookie_io_functions_t functions{};
    // The lambda captures nothing, so it converts to the C function pointer wanted here; the
    // source arrives through the cookie instead. The other callbacks stay null, so fclose leaves
    // the source alone.
    functions.read = [](void* cookie, char* dest, size_t size) -> ssize_t {
      return static_cast<ssize_t>(static_cast<LineBlocks*>(cookie)->next(dest, size));
    };
    FILE* in = ::fopencookie(&source, "r", functions);
    char* line = nullptr;
    size_t cap = 0;
    int64_t lines = 0;
    while (::getline(&line, &cap, in) > 0)
      ++lines;
    std::free(line);
    std::fclose(in);
    if (lines != line_count) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * line_count);
}
BENCHMARK(BM_SplitLines_Getline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
