// Starting a program under the sandbox. _Ours runs /bin/true through halyard-sandbox with the
// source-write profile of a synthetic workspace of 2,000 directories (each holding a source and
// a data file), so one launch reads the profile, walks the workspace, adds a Landlock rule per
// grant and confines itself before the exec; _Plain starts /bin/true directly. The difference is
// what the sandbox adds to each confined command.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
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

void BM_SandboxLaunch_Ours(benchmark::State& state) {
  if (platform::landlock_abi_version() < 3) {
    state.SkipWithError("Landlock (ABI 3 or later) is not available");
    return;
  }
  Workspace workspace;
  const std::vector<std::string> argv = {std::string(HALYARD_BINARY_DIR) + "/halyard-sandbox", "-f",
                                         workspace.profile_file, "/bin/true"};
  for (auto _ : state) {
    if (run_to_end(argv) != 0) {
      state.SkipWithError("the sandboxed launch failed");
      return;
    }
  }
}
BENCHMARK(BM_SandboxLaunch_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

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
