// Subtask worktrees in a 10,000-file repository: one worker's whole cycle (provision, a one-file
// change, capture, hand-off) against a shell script running the same git commands, and
// provisioning alone against a plain `git worktree add -b`.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <variant>

#include "agent_subtask/agent_subtask.h"
#include "bench/temp_dir.h"
#include "testing/loop.h"

namespace {

// Any non-zero result of system() ends the whole benchmark program: a command that exits with an
// error, one killed by a signal, or a shell that could not be started.
void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

// One repository for every benchmark of this file, with a HOME of its own that gives git an
// identity; removed at exit.
struct BenchRepo {
  std::string dir;
  std::string home;
  std::string repo;

  BenchRepo() {
    std::string made = bench_support::temp_dir("halyard_subtask_bench");
    // Given a null buffer, realpath allocates its result, so the path is copied into dir and the
    // allocation is then freed. The other paths are built on this resolved one.
    char* real = ::realpath(made.c_str(), nullptr);
    dir = real;
    ::free(real);
    home = dir + "/home";
    repo = dir + "/repo";
    // The doubled backslashes leave \n and \t for the shell's printf to turn into line breaks and
    // tabs.
    run_shell("mkdir '" + home +
              "' && printf '[user]\\n\\tname = Bench\\n\\temail = b@example.test\\n' > '" + home +
              "/.gitconfig'");
    // The commit below needs the identity in the new .gitconfig, so HOME points there while git
    // runs and is put back afterwards.
    const std::string saved = HomeSwap::current();
    ::setenv("HOME", home.c_str(), 1);
    // 100 directories of 100 files make the 10,000, and src/a.txt is one more. That file has a
    // job: git does not track empty directories, so without it a new checkout would have no src to
    // write change.txt into. Automatic gc and maintenance are off so that git does not start
    // housekeeping in the middle of a measurement.
    run_shell("cd '" + dir +
              "' && git init -q repo && cd repo && git config gc.auto 0 && git config "
              "maintenance.auto false && mkdir src && echo a > src/a.txt && "
              "for d in $(seq 0 99); do mkdir lib$d; for f in $(seq 0 99); do echo \"$d $f\" > "
              "lib$d/f$f.txt; done; done && git add -A && git commit -qm base");
    ::setenv("HOME", saved.c_str(), 1);
    const std::string remove = "rm -rf '" + dir + "'";
    // The handler passed to atexit can capture nothing, so the command lives in a static string.
    // It is constructed before the handler is registered, and exit work runs in reverse order, so
    // the string still exists when the handler reads it.
    static std::string at_exit;
    at_exit = remove;
    std::atexit([] { (void)std::system(at_exit.c_str()); });
  }

  // Sets HOME to the benchmark's own for the life of the value.
  struct HomeSwap {
    // Member initialisers run before the constructor body, so this holds the old HOME, which the
    // destructor restores.
    std::string saved = current();
    explicit HomeSwap(const std::string& home) { ::setenv("HOME", home.c_str(), 1); }
    ~HomeSwap() { ::setenv("HOME", saved.c_str(), 1); }
    static std::string current() {
      const char* value = std::getenv("HOME");
      return value ? value : "";
    }
  };

  // Leaves the repository as it was before the subtask: no checkout, branch or record.
  // Drops the worktree of `stem` and its branch. Ours are made locked, which prune passes over,
  // so the lock goes first (a worktree made by the script's git has none).
  void forget(const std::string& stem) {
    // The order matters: prune drops git's record of a worktree only once its directory is gone,
    // and git refuses to delete a branch that a worktree still has checked out. -D is needed
    // because the subtask's commit is not merged. The last step removes the records of every
    // subtask, not just this one, so call it only when no other subtask is in use.
    run_shell("cd '" + repo + "' && { git worktree unlock .worktrees/" + stem +
              " 2>/dev/null || true; } && rm -rf .worktrees/" + stem +
              " && git worktree prune && git branch -q -D halyard/" + stem +
              " && rm -f .git/halyard/subtasks/*.json");
  }
};

// Built on first call, which each benchmark makes before its timed loop, so the set-up is not
// measured.
BenchRepo& bench_repo() {
  static BenchRepo repo;
  return repo;
}

void BM_SubtaskCycle_Ours(benchmark::State& state) {
  BenchRepo& bench = bench_repo();
  BenchRepo::HomeSwap home(bench.home);
  int round = 0;
  for (auto _ : state) {
    // Round 0 gives the nonce o0, and so the stem bench--o0 that forget receives below. Each
    // benchmark here uses its own letter (o, s, p, w), which keeps their branches and worktrees
    // apart.
    const std::string nonce = std::string("o").append(std::to_string(round++));
    testing_support::run_in_loop([&]() -> async::Async<void> {
      std::vector<std::string> allowed_paths{"src"};
      agent_subtask::Result<agent_subtask::Provisioned> made = co_await agent_subtask::provision(
          bench.repo, "bench", std::move(allowed_paths), nonce, std::nullopt);
      if (!std::holds_alternative<agent_subtask::Provisioned>(made)) std::abort();
      const agent_subtask::Provisioned& subtask = std::get<agent_subtask::Provisioned>(made);
      // The temporary stream closes at the end of this statement, so the change is on disk before
      // capture looks for it. The file lies under src, the one allowed path.
      std::ofstream(subtask.entry.worker_root + "/src/change.txt") << "change\n";
      agent_subtask::CaptureResult captured =
          co_await agent_subtask::capture(subtask.geometry, subtask.entry);
      if (captured.entry.state != agent_subtask::SubtaskState::Committed) std::abort();
      // Hand-off takes the entry that capture returned, not the one from provisioning.
      agent_subtask::Result<agent_subtask::SubtaskEntry> handed =
          co_await agent_subtask::hand_off(subtask.geometry, captured.entry);
      if (!std::holds_alternative<agent_subtask::SubtaskEntry>(handed)) std::abort();
    });
    state.PauseTiming();
    bench.forget("bench--" + nonce);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SubtaskCycle_Ours)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The git commands of one cycle, as a script would run them.
std::string cycle_script(const std::string& repo, const std::string& stem) {
  const std::string branch = "halyard/" + stem;
  // With set -e a failing command fails the script, and run_shell then aborts. The branch check is
  // exempt through || true, since a new stem has no branch yet. commit-tree creates a commit
  // without moving any branch; update-ref then moves the branch only if it still points at base.
  // The script removes its checkout but leaves the branch to forget.
  return "set -e; cd '" + repo +
         "'\n"
         "git rev-parse --show-toplevel --git-common-dir >/dev/null\n"
         "git worktree list --porcelain -z >/dev/null\n"
         "base=$(git rev-parse HEAD)\n"
         "git ls-tree -r -z \"$base\" >/dev/null\n"
         "git rev-parse -q --verify refs/heads/" +
         branch +
         " >/dev/null || true\n"
         "git worktree add .worktrees/" +
         stem + " -b " + branch +
         " \"$base\" >/dev/null 2>&1\n"
         "cd .worktrees/" +
         stem +
         "\n"
         "git rev-parse --absolute-git-dir >/dev/null\n"
         "echo change > src/change.txt\n"
         "git rev-parse HEAD >/dev/null\n"
         "git status --porcelain=v1 -z --untracked-files=all --ignore-submodules=none >/dev/null\n"
         "git add -A\n"
         "tree=$(git write-tree)\n"
         "git diff --name-status -z \"$base\" \"$tree\" >/dev/null\n"
         "git diff --raw -z \"$base\" \"$tree\" >/dev/null\n"
         "commit=$(git commit-tree \"$tree\" -p \"$base\" -m 'subtask bench: worker changes')\n"
         "git update-ref refs/heads/" +
         branch +
         " \"$commit\" \"$base\"\n"
         "git diff --stat \"$base\" \"$commit\" >/dev/null\n"
         "cd ../..\n"
         "rm -rf .worktrees/" +
         stem +
         "\n"
         "git worktree prune\n";
}

void BM_SubtaskCycle_Script(benchmark::State& state) {
  BenchRepo& bench = bench_repo();
  BenchRepo::HomeSwap home(bench.home);
  int round = 0;
  for (auto _ : state) {
    const std::string stem = "bench--s" + std::to_string(round++);
    const std::string script = bench.dir + "/cycle.sh";
    // The same file is overwritten each round, and closed before sh reads it.
    std::ofstream(script) << cycle_script(bench.repo, stem);
    run_shell("sh '" + script + "'");
    state.PauseTiming();
    bench.forget(stem);
    state.ResumeTiming();
  }
}
// Wall time is what counts, because git works in child processes that this process's own CPU time
// does not include.
BENCHMARK(BM_SubtaskCycle_Script)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_SubtaskProvision_Ours(benchmark::State& state) {
  BenchRepo& bench = bench_repo();
  BenchRepo::HomeSwap home(bench.home);
  int round = 0;
  for (auto _ : state) {
    const std::string nonce = std::string("p").append(std::to_string(round++));
    testing_support::run_in_loop([&]() -> async::Async<void> {
      std::vector<std::string> allowed_paths{"src"};
      agent_subtask::Result<agent_subtask::Provisioned> made = co_await agent_subtask::provision(
          bench.repo, "bench", std::move(allowed_paths), nonce, std::nullopt);
      if (!std::holds_alternative<agent_subtask::Provisioned>(made)) std::abort();
    });
    state.PauseTiming();
    // Nothing was captured or handed off, so the checkout and its branch are cleared here, outside
    // the timing.
    bench.forget("bench--" + nonce);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SubtaskProvision_Ours)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_SubtaskProvision_WorktreeAdd(benchmark::State& state) {
  BenchRepo& bench = bench_repo();
  BenchRepo::HomeSwap home(bench.home);
  int round = 0;
  for (auto _ : state) {
    const std::string stem = "bench--w" + std::to_string(round++);
    run_shell("cd '" + bench.repo + "' && git worktree add -q .worktrees/" + stem + " -b halyard/" +
              stem + " HEAD");
    state.PauseTiming();
    bench.forget(stem);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SubtaskProvision_WorktreeAdd)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

}  // namespace
