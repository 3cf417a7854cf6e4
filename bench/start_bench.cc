// Start-up cost of the program: spawning `halyard --help` and waiting for it, against spawning
// /bin/true, in the same run. The goal is within 2 ms of /bin/true per start.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

void spawn_and_wait(benchmark::State& state, const std::string& program,
                    std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (std::string& word : args)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_StartHelp_Ours(benchmark::State& state) {
  spawn_and_wait(state, std::string(HALYARD_BINARY_DIR) + "/halyard", {"--help"});
}
BENCHMARK(BM_StartHelp_Ours)->Unit(benchmark::kMicrosecond);

void BM_StartHelp_True(benchmark::State& state) {
  spawn_and_wait(state, "/bin/true", {});
}
BENCHMARK(BM_StartHelp_True)->Unit(benchmark::kMicrosecond);

}  // namespace
