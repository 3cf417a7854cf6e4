// A read of the per-user record of halyard's stores after the record was rewritten, as a child's
// script call does one before it runs. The record names 1,000 projects: each one's sessions folder
// and general-child lock (stores) and its ".git/halyard" registry with no HEAD beside it (refused),
// 3,000 lines. BM_RecordedPlacesReadAfterRewrite/S: S = 0 rewrites the record with the same lines
// before each read (big to big), S = 1 rewrites it empty and reads, then rewrites it whole (none to
// big: the places were found and refused two reads before) and times the second read alone, and
// S = 2 leaves it as it is (the read of a record that did not change).
//
// BM_RecordedPlacesReadWithPlacesGone/G: the same 1,000 projects and G more lines whose projects
// are gone (a long history, or a disk not mounted), which a record keeps up to its hard size; the
// read of the record as it is, as each script call of a child does, looks for each of them.
//
// BM_RecordStatePlace/L: a run recording a store of its own in a record of L lines whose projects
// are gone: an append below the record's hard size; L = 0 times a record that reaches the hard
// size with each line, so that every write drops the lines recorded first.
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

// HALYARD_TEST_STATE_HOME set for a benchmark's life, so that its record is its own.
class TestStateHome {
 public:
  explicit TestStateHome(const std::string& dir) {
    if (const char* was = getenv("HALYARD_TEST_STATE_HOME")) was_ = was;
    setenv("HALYARD_TEST_STATE_HOME", dir.c_str(), 1);
  }
  TestStateHome(const TestStateHome&) = delete;
  TestStateHome& operator=(const TestStateHome&) = delete;
  ~TestStateHome() {
    if (was_)
      setenv("HALYARD_TEST_STATE_HOME", was_->c_str(), 1);
    else
      unsetenv("HALYARD_TEST_STATE_HOME");
  }

 private:
  std::optional<std::string> was_;
};

// `count` lines of the record's form naming the stores of projects below `root` that are gone.
std::string gone_lines(const std::string& root, int count, const std::string& tag = "") {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += "+" + root + "/gone/" + tag + "project-" + std::to_string(i) + "/.halyard/sessions;\n";
  return text;
}

void BM_RecordedPlacesReadWithPlacesGone(benchmark::State& state) {
  const std::string base = bench_support::temp_dir("halyard-record-bench");
  char resolved[PATH_MAX];
  const std::string root = ::realpath(base.c_str(), resolved);
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    const std::string project = root + "/projects/p" + std::to_string(i);
    std::filesystem::create_directories(project + "/.halyard/sessions");
    std::filesystem::create_directories(project + "/.git/halyard");
    std::ofstream(project + "/.halyard/general-child.lock");
    text += project + "/.halyard/sessions\n" + project + "/.halyard/general-child.lock\n" +
            project + "/.git/halyard\n";
  }
  text += gone_lines(root, static_cast<int>(state.range(0)));
  std::filesystem::create_directories(root + "/state/halyard");
  std::ofstream(root + "/state/halyard/state-places") << text;
  const TestStateHome state_home(root + "/state");
  platform::RecordedPlaces recorded;
  if (recorded.read({}).size() != 2000) state.SkipWithError("the record's stores were not found");
  for (auto _ : state) {
    const auto places = recorded.read_shared({});
    if (places->size() != 2000) state.SkipWithError("the record's stores were not found");
  }
  state.counters["record_bytes"] = static_cast<double>(text.size());
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_RecordedPlacesReadWithPlacesGone)
    ->Arg(0)
    ->Arg(3000)
    ->Arg(10000)
    ->Arg(40000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_RecordStatePlace(benchmark::State& state) {
  const std::string base = bench_support::temp_dir("halyard-record-bench");
  char resolved[PATH_MAX];
  const std::string root = ::realpath(base.c_str(), resolved);
  const TestStateHome state_home(root + "/state");
  std::filesystem::create_directories(root + "/state/halyard");
  const std::string record = root + "/state/halyard/state-places";
  const int lines = static_cast<int>(state.range(0));
  std::string text = gone_lines(root, lines);
  // A record that every line takes past its hard size: as many lines as it holds, each long.
  const bool at_bound = lines == 0;
  if (at_bound) {
    const std::string long_name(2000, 'x');
    for (int i = 0; text.size() <= (4u << 20); ++i)
      text += "+" + root + "/gone/" + long_name + std::to_string(i) + "/.halyard/sessions;\n";
  }
  std::ofstream(record) << text;
  int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(record) << text;
    const std::string place = root + "/p" + std::to_string(next++) + "/.halyard/sessions";
    std::filesystem::create_directories(place);
    state.ResumeTiming();
    platform::record_state_place(place);
  }
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_RecordStatePlace)
    ->Arg(3000)
    ->Arg(40000)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
