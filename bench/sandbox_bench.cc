// Starting a program under the sandbox. _Ours runs /bin/true through halyard-sandbox with the
// source-write profile of a synthetic workspace of 2,000 directories (each holding a source and
// a data file), so one launch reads the profile, walks the workspace, adds a Landlock rule per
// grant and confines itself before the exec; _Plain starts /bin/true directly. The difference is
// what the sandbox adds to each confined command.
//
// BM_SandboxWorkerLaunch/N starts /bin/true as a worker's script starts, under the worker profile
// of a worktree holding N submodule folders (each kept from the script by a rule and a read-only
// mount of its own): N = 1000 against N = 0 is what the folders add to each script call. S = 0
// and S = 1 as for BM_SandboxLaunchWithStores below.
// BM_SandboxLaunchAtMounts/N starts it under a lab's profile (one writable call directory) with N
// more mounts on the machine, made in a private mount namespace of the benchmark's own (bind
// mounts of one folder; as root, or where user namespaces are allowed): N = 3000 and 10000
// against N = 0 is what each script call pays for the mounts of a container host.
// BM_SandboxLaunchWithStores/N/S starts it as an explore child's script starts, under a lab's
// profile that withholds its workspace's store and N stores of other projects that the per-user
// record lists (halyard's own state): N = 100 and 1000 against N = 0 is what the record costs each
// script call. S = 0 is this build's halyard-sandbox; S = 1 the one the variable
// HALYARD_BENCH_BASELINE_SANDBOX names (skipped where it is not set), so that two builds are
// measured in one run, alternated.
// BM_SandboxLaunchWithStoresUnshared/N/S/B is the same where no mount namespace is made
// (--without-mount-namespace), so that Landlock alone withholds every store: B = 1 with the
// folder holding the projects bound at a second path too, so that each folder on the way up from
// a store is found there and walked into.
// BM_SandboxWorkerModes/O/S runs a worker's script where no mount namespace is made
// (--without-mount-namespace), under the worker profile of a worktree holding 10,000 files in 100
// folders below src/tree: O = 0 `chmod -R` over them (each iteration turns the group's write right
// the other way, so every file's mode changes), O = 1 `cp -a` of them into src/copy (removed
// between iterations, untimed). Every mode change there, and every change of times (cp -a sets
// each copy's), goes to the sandbox's supervisor, which judges its place and makes it. S = 0 and
// S = 1 as for BM_SandboxLaunchWithStores below.
// BM_ParseKeptCovers/N reads the profile of an explore child's script call that uses the kept
// namespace, with N kept trees named after a lab's rules (as a record of N / 3 projects names
// them, three trees each): N = 2000 against N = 0 is what parsing the kept forms adds to a call.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "agent_tool/internal/sandbox/kept_covers.h"
#include "agent_tool/internal/sandbox/lab_profile.h"
#include "agent_tool/internal/sandbox/profile_rules.h"
#include "agent_tool/internal/sandbox/worker_profile.h"
#include "bench/temp_dir.h"
#include "platform/landlock.h"

extern char** environ;

namespace {

namespace sandbox = agent_tool::internal::sandbox;

constexpr int kTopDirs = 40;
constexpr int kDirsPerTop = 49;  // 40 + 40 * 49 = 2,000 directories

struct Workspace {
  std::string base;
  std::string profile_file;

  Workspace() {
    char resolved[PATH_MAX];
    base = realpath(bench_support::temp_dir("halyard-sandbox-bench").c_str(), resolved);
    const std::string root = base + "/ws";
    mkdir(root.c_str(), 0755);
    std::ofstream(root + "/tarn.mod") << "name = \"bench\"\n";
    std::vector<std::string> literals;
    for (int top = 0; top < kTopDirs; ++top) {
      const std::string dir = root + "/pkg" + std::to_string(top);
      mkdir(dir.c_str(), 0755);
      for (int sub = 0; sub < kDirsPerTop; ++sub) {
        const std::string leaf = dir + "/mod" + std::to_string(sub);
        mkdir(leaf.c_str(), 0755);
        std::ofstream(leaf + "/main.bdl") << "fn main() {}\n";
        std::ofstream(leaf + "/data.txt") << "data\n";
        literals.push_back(leaf);
      }
      literals.push_back(dir);
    }
    // The profile the scan would give for this tree, written as the agent writes it.
    std::string text = "(version 1)\n(allow default)\n(deny file-write* (regex \"" +
                       sandbox::sbpl_string_escape(sandbox::source_write_regex(root)) + "\"))\n";
    text += "(allow file-write* (regex \"" +
            sandbox::sbpl_string_escape(sandbox::source_write_build_carveout_regex(root)) +
            "\"))\n";
    for (const std::string& literal : literals)
      text += "(deny file-write* (literal \"" + sandbox::sbpl_string_escape(literal) + "\"))\n";
    const std::string call = base + "/call";
    mkdir(call.c_str(), 0755);
    mkdir((call + "/build").c_str(), 0755);
    profile_file = call + "/build/source-write.sb";
    text += "(allow file-write* (subpath \"" + call + "\"))\n";
    text += "\n(deny file-write* (literal \"" + profile_file + "\"))\n";
    std::ofstream(profile_file) << text;
  }
  ~Workspace() { (void)system(("rm -rf '" + base + "'").c_str()); }
};

int run_to_end(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv)
    pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the sandbox can confine here; the benchmark is skipped, saying why, where not.
bool sandbox_runs_here(benchmark::State& state) {
  if (platform::landlock_abi_version() >= 3) return true;
  state.SkipWithError("Landlock (ABI 3 or later) is not available");
  return false;
}

// Runs `argv` once for each iteration of `state`.
void launch_each_iteration(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    if (run_to_end(argv) != 0) {
      state.SkipWithError("the sandboxed launch failed");
      return;
    }
  }
}

std::string real_temp_dir(const char* name) {
  char resolved[PATH_MAX];
  return realpath(bench_support::temp_dir(name).c_str(), resolved);
}

void BM_SandboxLaunch_Ours(benchmark::State& state) {
  if (!sandbox_runs_here(state)) return;
  Workspace workspace;
  launch_each_iteration(state, {std::string(HALYARD_BINARY_DIR) + "/halyard-sandbox", "-f",
                                workspace.profile_file, "/bin/true"});
}
BENCHMARK(BM_SandboxLaunch_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

// The halyard-sandbox of side `side` of a comparison: this build's, or the baseline's; none where
// the baseline is not named.
std::optional<std::string> sandbox_of_side(int64_t side) {
  if (side == 0) return std::string(HALYARD_BINARY_DIR) + "/halyard-sandbox";
  const char* baseline = getenv("HALYARD_BENCH_BASELINE_SANDBOX");
  if (baseline == nullptr || baseline[0] == '\0') return std::nullopt;
  return std::string(baseline);
}

// A worker's worktree below `base` as halyard makes one: the repository, its administrative
// folder, the worktree with its ".git" file, and a call folder.
struct WorkerWorktree {
  std::string repo;
  std::string worktree;
  std::string admin;
  std::string call;

  explicit WorkerWorktree(const std::string& base)
      : repo(base + "/repo"),
        worktree(repo + "/.worktrees/w--0123abcd"),
        admin(repo + "/.git/worktrees/w--0123abcd"),
        call(base + "/call") {
    for (const std::string& dir : {repo, repo + "/.git", repo + "/.git/worktrees", admin,
                                   repo + "/.worktrees", worktree, call})
      mkdir(dir.c_str(), 0755);
    std::ofstream(worktree + "/.git") << "gitdir: " << admin << "\n";
  }

  // The worker's profile, its submodule folders `folders`, written to a file of the call folder.
  std::string profile_file(const std::vector<std::string>& folders) const {
    const sandbox::WorkerWriteProfileData data =
        sandbox::worker_write_profile_data({repo}, worktree, admin, {call}, folders, {});
    const std::string file = call + "/worker.sb";
    std::ofstream(file) << data.profile;
    return file;
  }
};

// The sandbox program of the side state.range(1) names (sandbox_of_side), where the sandbox runs
// here and that side is there; else the benchmark is skipped, saying why.
std::optional<std::string> sandbox_of_side_here(benchmark::State& state) {
  if (!sandbox_runs_here(state)) return std::nullopt;
  std::optional<std::string> program = sandbox_of_side(state.range(1));
  if (!program)
    state.SkipWithError("HALYARD_BENCH_BASELINE_SANDBOX names no baseline halyard-sandbox");
  return program;
}

void BM_SandboxWorkerLaunch(benchmark::State& state) {
  const std::optional<std::string> program = sandbox_of_side_here(state);
  if (!program) return;
  const std::string base = real_temp_dir("halyard-sandbox-worker-bench");
  const WorkerWorktree worker(base);
  mkdir((worker.worktree + "/vendor").c_str(), 0755);
  std::vector<std::string> folders;
  for (int64_t i = 0; i < state.range(0); ++i) {
    folders.push_back(worker.worktree + "/vendor/module-" + std::to_string(i));
    mkdir(folders.back().c_str(), 0755);
  }
  launch_each_iteration(state, {*program, "-f", worker.profile_file(folders), "/bin/true"});
  (void)system(("rm -rf '" + base + "'").c_str());
}
BENCHMARK(BM_SandboxWorkerLaunch)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({5000, 0})
    ->Args({5000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SandboxWorkerModes(benchmark::State& state) {
  const std::optional<std::string> program = sandbox_of_side_here(state);
  if (!program) return;
  const std::string base = real_temp_dir("halyard-sandbox-modes-bench");
  const WorkerWorktree worker(base);
  for (const std::string& dir : {worker.worktree + "/src", worker.worktree + "/src/tree"})
    mkdir(dir.c_str(), 0755);
  for (int folder = 0; folder < 100; ++folder) {
    const std::string dir = worker.worktree + "/src/tree/d" + std::to_string(folder);
    mkdir(dir.c_str(), 0755);
    for (int file = 0; file < 100; ++file)
      std::ofstream(dir + "/f" + std::to_string(file)) << "file\n";
  }
  const std::string profile_file = worker.profile_file({});
  const bool copies = state.range(0) != 0;
  const std::vector<std::string> remove_copy = {"/bin/rm", "-rf", worker.worktree + "/src/copy"};
  bool writable = false;
  for (auto _ : state) {
    writable = !writable;
    const std::string script =
        copies ? "cp -a src/tree src/copy"
               : std::string("chmod -R g") + (writable ? "+" : "-") + "w src/tree";
    const std::vector<std::string> argv = {*program,
                                           "--without-mount-namespace",
                                           "-f",
                                           profile_file,
                                           "/bin/sh",
                                           "-c",
                                           "cd '" + worker.worktree + "' && " + script};
    if (run_to_end(argv) != 0) {
      state.SkipWithError("the script failed under the sandbox");
      break;
    }
    if (copies) {
      state.PauseTiming();
      run_to_end(remove_copy);
      state.ResumeTiming();
    }
  }
  (void)system(("rm -rf '" + base + "'").c_str());
}
BENCHMARK(BM_SandboxWorkerModes)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Whether this process is in a private mount namespace of its own, which it enters once.
bool in_private_mounts() {
  static const bool entered =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return entered;
}

// `count` bind mounts of one folder below `holder`, itself a mount of its own, in a private mount
// namespace this process enters once; all of them are gone with the holder when this ends.
class ExtraMounts {
 public:
  ExtraMounts(const std::string& holder, int64_t count) : holder_(holder) {
    if (!in_private_mounts() || mount("halyard-bench", holder.c_str(), "tmpfs", 0, nullptr) != 0)
      return;
    holder_mounted_ = true;
    const std::string source = holder + "/source";
    mkdir(source.c_str(), 0755);
    for (int64_t i = 0; i < count; ++i) {
      const std::string point = holder + "/m" + std::to_string(i);
      if (mkdir(point.c_str(), 0755) != 0 ||
          mount(source.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return;
    }
    made_ = true;
  }
  ~ExtraMounts() {
    if (holder_mounted_) umount2(holder_.c_str(), MNT_DETACH);
  }
  bool made() const { return made_; }

 private:
  std::string holder_;
  bool holder_mounted_ = false;
  bool made_ = false;
};

void BM_SandboxLaunchAtMounts(benchmark::State& state) {
  if (!sandbox_runs_here(state)) return;
  const std::string base = real_temp_dir("halyard-sandbox-mounts-bench");
  const std::string holder = base + "/mounts";
  const std::string call = base + "/call";
  mkdir(holder.c_str(), 0755);
  mkdir(call.c_str(), 0755);
  const std::string profile_file = call + "/lab.sb";
  std::ofstream(profile_file)
      << "(version 1)\n(allow default)\n(deny file-write* (subpath \"/\"))\n"
         "(allow file-write* (subpath \""
      << call << "\"))\n(allow file-write* (literal \"/dev/null\"))\n"
      << "(deny file-write* (literal \"" << profile_file << "\"))\n";
  {
    ExtraMounts mounts(holder, state.range(0));
    if (!mounts.made()) {
      state.SkipWithError("no private mount namespace with the extra mounts could be made here");
      return;
    }
    launch_each_iteration(state, {std::string(HALYARD_BINARY_DIR) + "/halyard-sandbox", "-f",
                                  profile_file, "/bin/true"});
  }
  (void)system(("rm -rf '" + base + "'").c_str());
}
BENCHMARK(BM_SandboxLaunchAtMounts)
    ->Arg(0)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Starts /bin/true for each iteration of `state` as an explore child's script starts, under a
// lab's profile withholding its workspace's store and `count` stores of other projects, through
// `program` with `options` before the profile. With `bound`, the folder holding the projects is
// also bound at a second path, in a private mount namespace of the benchmark's own.
void launch_with_stores(benchmark::State& state, const std::string& program, int64_t count,
                        const std::vector<std::string>& options, bool bound) {
  const std::string base = real_temp_dir("halyard-sandbox-stores-bench");
  const std::string ws = base + "/ws";
  const std::string call = base + "/call";
  for (const std::string& dir : {ws, ws + "/src", ws + "/.halyard", ws + "/.halyard/sessions",
                                 base + "/projects", base + "/alias", call})
    mkdir(dir.c_str(), 0755);
  std::vector<std::string> withheld = {ws + "/.halyard/sessions"};
  for (int64_t i = 0; i < count; ++i) {
    const std::string project = base + "/projects/p" + std::to_string(i);
    for (const std::string& dir : {project, project + "/.halyard", project + "/.halyard/sessions"})
      mkdir(dir.c_str(), 0755);
    std::ofstream(project + "/README") << "a project\n";
    withheld.push_back(project + "/.halyard/sessions");
  }
  const bool mounted =
      bound && in_private_mounts() &&
      mount(base.c_str(), (base + "/alias").c_str(), nullptr, MS_BIND, nullptr) == 0;
  if (bound && !mounted) {
    state.SkipWithError("no private mount namespace with the second path could be made here");
  } else {
    const sandbox::LabWriteProfileData data = sandbox::lab_write_profile_data(ws, {call}, withheld);
    const std::string profile_file = call + "/lab.sb";
    std::ofstream(profile_file) << data.profile;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-f", profile_file, "/bin/true"});
    if (::chdir(ws.c_str()) != 0) state.SkipWithError("cannot enter the workspace");
    launch_each_iteration(state, argv);
    if (::chdir("/") != 0) state.SkipWithError("cannot leave the workspace");
  }
  if (mounted) umount2((base + "/alias").c_str(), MNT_DETACH);
  (void)system(("rm -rf '" + base + "'").c_str());
}

void BM_SandboxLaunchWithStores(benchmark::State& state) {
  const std::optional<std::string> program = sandbox_of_side_here(state);
  if (!program) return;
  launch_with_stores(state, *program, state.range(0), {}, false);
}
BENCHMARK(BM_SandboxLaunchWithStores)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SandboxLaunchWithStoresUnshared(benchmark::State& state) {
  const std::optional<std::string> program = sandbox_of_side_here(state);
  if (!program) return;
  launch_with_stores(state, *program, state.range(0), {"--without-mount-namespace"},
                     state.range(2) != 0);
}
BENCHMARK(BM_SandboxLaunchWithStoresUnshared)
    ->Args({1000, 0, 0})
    ->Args({1000, 1, 0})
    ->Args({1000, 0, 1})
    ->Args({1000, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ParseKeptCovers(benchmark::State& state) {
  const std::string home = "/tmp/record_cost-0duf24vc/cost-o8a7fdou/home";
  std::string text =
      "(version 1)\n(allow default)\n(deny file-write* (subpath \"/\"))\n"
      "(allow file-write* (subpath \"/tmp/halyard-explore-lab-.2.b8ff38a7\"))\n"
      "(allow file-write* (literal \"/dev/null\"))\n";
  sandbox::KeptCovers kept{12345, 67890, {"0:123", "0:124"}, {}, {}};
  for (int64_t i = 0; i < state.range(0); ++i) {
    const std::string project = home + "/projects/p" + std::to_string(i / 3);
    kept.trees.push_back(project + (i % 3 == 0   ? "/.halyard/sessions"
                                    : i % 3 == 1 ? "/.halyard/general-child.lock"
                                                 : "/.git/halyard"));
    kept.unmoved.push_back(true);
  }
  text += sandbox::kept_covers_text(kept);
  for (auto _ : state) {
    sandbox::KeptCoverViews read;
    benchmark::DoNotOptimize(sandbox::parse_profile(text, read));
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ParseKeptCovers)->Arg(0)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_SandboxLaunch_Plain(benchmark::State& state) {
  const std::vector<std::string> argv = {"/bin/true"};
  for (auto _ : state) {
    if (run_to_end(argv) != 0) {
      state.SkipWithError("the launch failed");
      return;
    }
  }
}
BENCHMARK(BM_SandboxLaunch_Plain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
