// A read of the per-user record of halyard's stores after the record was rewritten, as a child's
// script call does one before it runs. The record names 1,000 projects: each one's sessions folder
// and general-child lock (stores) and its ".git/halyard" registry with no HEAD beside it (refused),
// 3,000 lines. BM_RecordedPlacesReadAfterRewrite/S: S = 0 rewrites the record with the same lines
// before each read (big to big), S = 1 rewrites it empty and reads, then rewrites it whole (none to
// big: the places were found and refused two reads before) and times the second read alone, and
// S = 2 leaves it as it is (the read of a record that did not change).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/temp_dir.h"
#include "platform/state_record.h"

namespace {

// Replaces the record at `path` by one naming `lines`, through a new file renamed over it.
void rewrite(const std::string& path, const std::vector<std::string>& lines) {
  {
    std::ofstream out(path + ".new");
    for (const std::string& line : lines)
      out << line << '\n';
  }
  std::filesystem::rename(path + ".new", path);
}

void BM_RecordedPlacesReadAfterRewrite(benchmark::State& state) {
  const std::string base = bench_support::temp_dir("halyard-record-bench");
  char resolved[PATH_MAX];
  const std::string root = ::realpath(base.c_str(), resolved);
  std::vector<std::string> big;
  for (int i = 0; i < 1000; ++i) {
    const std::string project = root + "/projects/p" + std::to_string(i);
    std::filesystem::create_directories(project + "/.halyard/sessions");
    std::filesystem::create_directories(project + "/.git/halyard");
    std::ofstream(project + "/.halyard/general-child.lock");
    big.push_back(project + "/.halyard/sessions");
    big.push_back(project + "/.halyard/general-child.lock");
    big.push_back(project + "/.git/halyard");
  }
  std::filesystem::create_directories(root + "/state/halyard");
  const std::string record = root + "/state/halyard/state-places";
  const std::optional<std::string> was =
      getenv("HALYARD_TEST_STATE_HOME")
          ? std::optional<std::string>(getenv("HALYARD_TEST_STATE_HOME"))
          : std::nullopt;
  setenv("HALYARD_TEST_STATE_HOME", (root + "/state").c_str(), 1);
  rewrite(record, big);
  platform::RecordedPlaces recorded;
  // The first read walks along every line; the reads measured find them found or refused.
  if (recorded.read({}).size() != 2000) state.SkipWithError("the record's stores were not found");
  const int side = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (side == 1) {
      rewrite(record, {});
      recorded.read_shared({});
    }
    if (side != 2) rewrite(record, big);
    const auto start = std::chrono::steady_clock::now();
    const auto places = recorded.read_shared({});
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (places->size() != 2000) state.SkipWithError("the record's stores were not found");
  }
  if (was)
    setenv("HALYARD_TEST_STATE_HOME", was->c_str(), 1);
  else
    unsetenv("HALYARD_TEST_STATE_HOME");
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_RecordedPlacesReadAfterRewrite)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

}  // namespace
