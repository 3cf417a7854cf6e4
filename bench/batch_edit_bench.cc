// One multi_edit call of 100 edits across 20 files of 1 MB each (.txt files: no syntax gate, no
// build check) against the same splices done with std::string find/replace and plain writes.
// Every iteration flips the markers back, so both sides always change every file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent_tool/multi_edit/multi_edit.h"
#include "async/event_loop.h"
#include "bench/temp_dir.h"

namespace {

constexpr int kFiles = 20;
constexpr int kEditsPerFile = 5;
constexpr size_t kFileBytes = 1u << 20;

// The files both benchmarks edit. marker_lines[f][k] is the line of marker k in file f, counted
// from 1, as the edits need it.
struct Workspace {
  std::string dir;
  std::vector<std::vector<int32_t>> marker_lines;

  Workspace() {
    dir = bench_support::temp_dir("halyard_batch_bench");
    const std::string line = "    let value = compute(left, right) + other_value;  // padding\n";
    const int32_t lines = static_cast<int32_t>(kFileBytes / line.size());
    for (int f = 0; f < kFiles; ++f) {
      std::string content;
      content.reserve(kFileBytes + 1024);
      std::vector<int32_t> markers;
      for (int32_t n = 1; n <= lines; ++n) {
        if (n % (lines / kEditsPerFile) == 0 && static_cast<int>(markers.size()) < kEditsPerFile) {
          content += "MARK_" + std::to_string(f) + "_" + std::to_string(markers.size()) + "\n";
          // The marker takes the place of a filler line, so n is its real line number.
          markers.push_back(n);
        } else {
          content += line;
        }
      }
      std::ofstream(path(f), std::ios::binary) << content;
      marker_lines.push_back(markers);
    }
  }
  ~Workspace() {
    std::string command = "rm -rf '" + dir + "'";
    (void)system(command.c_str());
  }
  std::string path(int f) const { return dir + "/f" + std::to_string(f) + ".txt"; }
};

Workspace& workspace() {
  // Made on first use and shared by both benchmarks; the directory is removed when the static is
  // destroyed at exit.
  static Workspace w;
  return w;
}

// Built by appending: g++ 12 misreads `"f" + std::string&&` as an overlapping copy.
std::string file_name(int f) {
  std::string name = "f";
  name += std::to_string(f);
  name += ".txt";
  return name;
}

std::string marker(const char* word, int f, int k) {
  // marker("MARK", 3, 1) gives "MARK_3_1". MARK and DONE are equally long, so a flip changes
  // neither file sizes nor line numbers.
  return std::string(word) + "_" + std::to_string(f) + "_" + std::to_string(k);
}

void BM_BatchEdit_Ours(benchmark::State& state) {
  Workspace& w = workspace();
  auto map = std::make_shared<agent_tool::FileStateMap>();
  // Entry 0 turns MARK into DONE and entry 1 turns it back. Both are built ahead, so an iteration
  // only pays for copying one.
  x::json::Json arguments[2];
  for (int flip = 0; flip < 2; ++flip) {
    x::json::Array edits;
    for (int f = 0; f < kFiles; ++f)
      for (int k = 0; k < kEditsPerFile; ++k)
        edits.push_back(x::json::Json::object({{"file", file_name(f)},
                                               {"old_string", marker(flip ? "DONE" : "MARK", f, k)},
                                               {"new_string", marker(flip ? "MARK" : "DONE", f, k)},
                                               {"start_line", w.marker_lines[f][k]},
                                               {"end_line", w.marker_lines[f][k]}}));
    arguments[flip] = x::json::Json::object({{"edits", x::json::Json(std::move(edits))}});
  }
  async::with_event_loop(
      [&]() -> async::Async<void> {
        int flip = 0;
        for (auto _ : state) {
          // The call consumes its arguments, so each iteration passes a copy.
          x::json::Json args = arguments[flip];
          auto running =
              agent_tool::multi_edit::execute_with_workspace(w.dir, map, std::move(args), {});
          agent_tool::ToolAction action = co_await std::move(running);
          // A failed edit would leave the files out of step with flip, and every later iteration
          // would search for the wrong word.
          if (action.if_output()->is_error) std::abort();
          flip ^= 1;
        }
      },
      64);
  // Leave the markers as they were for the baseline.
  if (state.iterations() % 2 == 1) {
    async::with_event_loop(
        [&]() -> async::Async<void> {
          x::json::Json args = arguments[1];
          auto running =
              agent_tool::multi_edit::execute_with_workspace(w.dir, map, std::move(args), {});
          co_await std::move(running);
        },
        64);
  }
}
BENCHMARK(BM_BatchEdit_Ours)->Unit(benchmark::kMillisecond);

void BM_BatchEdit_Baseline(benchmark::State& state) {
  Workspace& w = workspace();
  int flip = 0;
  for (auto _ : state) {
    for (int f = 0; f < kFiles; ++f) {
      std::ifstream in(w.path(f), std::ios::binary);
      std::stringstream all;
      all << in.rdbuf();
      std::string content = all.str();
      for (int k = 0; k < kEditsPerFile; ++k) {
        const std::string from = marker(flip ? "DONE" : "MARK", f, k);
        const size_t at = content.find(from);
        // A missing marker means that the files are not in the state flip expects, so the timings
        // would be worthless.
        if (at == std::string::npos) std::abort();
        content.replace(at, from.size(), marker(flip ? "MARK" : "DONE", f, k));
      }
      std::ofstream(w.path(f), std::ios::binary | std::ios::trunc) << content;
    }
    flip ^= 1;
  }
  // As above, flip is 1 after an odd number of iterations. Restoring outside the timed loop lets
  // the next run, which starts with flip at 0, find MARK again.
  if (flip == 1) {
    for (int f = 0; f < kFiles; ++f) {
      std::ifstream in(w.path(f), std::ios::binary);
      std::stringstream all;
      all << in.rdbuf();
      std::string content = all.str();
      for (int k = 0; k < kEditsPerFile; ++k) {
        const std::string from = marker("DONE", f, k);
        content.replace(content.find(from), from.size(), marker("MARK", f, k));
      }
      std::ofstream(w.path(f), std::ios::binary | std::ios::trunc) << content;
    }
  }
}
BENCHMARK(BM_BatchEdit_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace
