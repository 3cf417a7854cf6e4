// The benchmark program removes the temporary directories it makes, those of the programs it
// starts included, whether it ends normally or is interrupted: after it, its TMPDIR is empty and
// nothing new named like a benchmark's directory is in /tmp.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/loop.h"
#include "testing/process_run.h"

namespace bench_temp_dirs_test {

namespace {

namespace fs = std::filesystem;
using testing_support::ProgramOptions;
using testing_support::ProgramRun;
using testing_support::StartedProgram;
using testing_support::TempDir;
using testing_support::within;

constexpr std::chrono::seconds limit{180};

// The entries of /tmp named like a benchmark's directory.
std::set<std::string> bench_entries_in_tmp() {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator("/tmp")) {
    std::string name = entry.path().filename();
    if (name.starts_with("halyard") && name.find("bench") != std::string::npos) names.insert(name);
  }
  return names;
}

// How many directories lie below `dir`.
size_t directories_below(const std::string& dir) {
  size_t count = 0;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(dir, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored)) ++count;
  }
  return count;
}

TEST(BenchTempDirs, NothingIsLeftAfterAnEndOrAnInterruption) {
  struct Case {
    const char* name;
    const char* benchmark;
    std::optional<int> signal;  // sent once the benchmark has made its directories
  };
  const std::vector<Case> cases = {
      {"a normal end of a serve benchmark", "BM_ServeTurnLatency_Ours", std::nullopt},
      {"SIGINT during a run benchmark", "BM_RunOneTurn_Ours", SIGINT},
      {"SIGTERM during a subagent benchmark", "BM_SubagentStart_Ours", SIGTERM},
  };
  const std::string program = std::string(HALYARD_BINARY_DIR) + "/bench/halyard_bench";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::set<std::string> before = bench_entries_in_tmp();
    ProgramOptions options;
    options.set_env["TMPDIR"] = dir.path;
    std::string filter = std::string("--benchmark_filter=^") + c.benchmark + "(/|$)";
    // An interrupted benchmark is given time enough never to end by itself (the two chosen run
    // for as long as that asks; the serve benchmark runs a fixed count of turns).
    std::string min_time = std::string("--benchmark_min_time=") + (c.signal ? "600" : "0.01");
    StartedProgram bench(program, {filter, min_time}, options);
    if (c.signal) {
      ASSERT_TRUE(within(limit, [&] { return directories_below(dir.path) >= 3 || bench.ended(); }));
      ASSERT_FALSE(bench.ended()) << "the benchmark ended before it was interrupted";
      ASSERT_EQ(::kill(bench.pid(), *c.signal), 0);
    }
    std::optional<ProgramRun> run = bench.wait_within(limit);
    ASSERT_TRUE(run) << "the benchmark did not end";
    if (!c.signal) {
      EXPECT_EQ(run->status, 0) << run->err;
    }
    EXPECT_TRUE(within(limit, [&] { return fs::is_empty(dir.path); }))
        << "left in TMPDIR: " << directories_below(dir.path) << " directories";
    std::set<std::string> after = bench_entries_in_tmp();
    std::vector<std::string> added;
    for (const std::string& name : after) {
      if (!before.contains(name)) added.push_back(name);
    }
    EXPECT_EQ(added, std::vector<std::string>{}) << "left in /tmp";
  }
}

}  // namespace

}  // namespace bench_temp_dirs_test
