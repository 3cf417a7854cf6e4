// Locating and applying one edit in a 50 MB file against a plain std::string find and splice on
// the raw bytes (the least any edit must do), for an LF file, a CR LF file and a hit that only
// the quote-normalised search finds; the needle sits near the end. Each also reports the peak
// memory of one run as a multiple of the file. BM_EditCall_* time a whole edit call on a .txt
// file (no syntax gate, no build check) against reading, splicing and writing the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "agent_tool/edit/edit.h"
#include "async/event_loop.h"
#include "async/fs.h"
#include "bench/temp_dir.h"
#include "x/utf.h"

namespace {

constexpr size_t kFileBytes = 50u << 20;

// The quote-normalised hit is searched from line 1 (the whole file) and from near the end.
enum Variant { Lf = 0, CrLf = 1, Quote = 2, QuoteAnchored = 3 };

struct Sample {
  std::string content;
  std::string needle;  // what the model sends
  std::string raw;     // the same text as the file holds it
  int32_t start_line = 1;
};

const Sample& sample(Variant variant) {
  static Sample samples[4];
  Sample& s = samples[variant];
  if (!s.content.empty()) return s;
  const std::string eol = variant == CrLf ? "\r\n" : "\n";
  const std::string line =
      "    let value = compute(“left”, 'right') + other_value;  // ünïcode" + eol;
  s.content.reserve(kFileBytes + 256);
  int32_t lines = 0;
  while (s.content.size() < kFileBytes - 4 * line.size()) {
    s.content += line;
    ++lines;
  }
  s.raw = "fn target() {" + eol + "  return “done”;" + eol + "}" + eol;
  s.content += s.raw;
  s.content += line;
  s.needle = variant == Lf     ? "fn target() {\n  return “done”;\n}\n"
             : variant == CrLf ? "fn target() {\n  return “done”;\n}\n"
                               : "fn target() {\n  return \"done\";\n}\n";
  s.start_line = variant == QuoteAnchored ? lines - 10 : 1;
  return s;
}

agent_tool::edit::EditInput input_for(const Sample& s) {
  agent_tool::edit::EditInput input;
  input.path = "big.bdl";
  input.old_string = s.needle;
  input.new_string = "fn target() {\n  return 0;\n}\n";
  input.start_line = s.start_line;
  return input;
}

size_t ours(const Sample& s, const agent_tool::edit::EditInput& input) {
  if (!x::utf::is_valid_utf8(s.content)) std::abort();
  auto located = agent_tool::edit::locate_edit(s.content, input, "/w/big.bdl");
  if (!located) std::abort();
  return located->new_content.size();
}

size_t plain_find(const Sample& s, const agent_tool::edit::EditInput& input) {
  const size_t at = s.content.find(s.raw);
  if (at == std::string::npos) std::abort();
  std::string out;
  out.reserve(s.content.size() - s.raw.size() + input.new_string.size());
  out.append(s.content, 0, at);
  out += input.new_string;
  out.append(s.content, at + s.raw.size());
  return out.size();
}

// Peak resident memory of one run, above what the process held before it, plus the file
// itself, as a multiple of the file.
double peak_ratio(const std::function<size_t()>& run) {
  const pid_t child = ::fork();
  if (child == 0) {
    benchmark::DoNotOptimize(run());
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  const double before =
      static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
  const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;
  return (peak - before + static_cast<double>(kFileBytes)) / static_cast<double>(kFileBytes);
}

void BM_EditLocate_Ours(benchmark::State& state) {
  const Sample& s = sample(static_cast<Variant>(state.range(0)));
  const auto input = input_for(s);
  for (auto _ : state)
    benchmark::DoNotOptimize(ours(s, input));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.content.size()));
  state.counters["peak_x_file"] = peak_ratio([&] { return ours(s, input); });
}
BENCHMARK(BM_EditLocate_Ours)
    ->Arg(Lf)
    ->Arg(CrLf)
    ->Arg(Quote)
    ->Arg(QuoteAnchored)
    ->Unit(benchmark::kMillisecond);

void BM_EditLocate_Find(benchmark::State& state) {
  const Sample& s = sample(static_cast<Variant>(state.range(0)));
  const auto input = input_for(s);
  for (auto _ : state)
    benchmark::DoNotOptimize(plain_find(s, input));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.content.size()));
  state.counters["peak_x_file"] = peak_ratio([&] { return plain_find(s, input); });
}
BENCHMARK(BM_EditLocate_Find)
    ->Arg(Lf)
    ->Arg(CrLf)
    ->Arg(Quote)
    ->Arg(QuoteAnchored)
    ->Unit(benchmark::kMillisecond);

// ---- whole calls on a .txt file ----

struct TxtFile {
  std::string dir;
  std::string path;
  TxtFile() {
    dir = bench_support::temp_dir("halyard_edit_bench");
    path = dir + "/big.txt";
    std::ofstream(path, std::ios::binary) << sample(Lf).content;
  }
  ~TxtFile() {
    std::string remove = "rm -rf '" + dir + "'";
    (void)std::system(remove.c_str());
  }
};

void in_loop(std::function<async::Async<void>()> body) {
  async::with_event_loop([&body]() -> async::Async<void> { co_await body(); }, 64);
}

void BM_EditCall_Ours(benchmark::State& state) {
  TxtFile file;
  auto map = std::make_shared<agent_tool::FileStateMap>();
  const std::string a = "fn target() {\n  return “done”;\n}\n";
  const std::string b = "fn target() {\n  return 0;\n}\n";
  bool flip = false;
  in_loop([&]() -> async::Async<void> {
    for (auto _ : state) {
      x::json::Json arguments = x::json::Json::object({{"path", "big.txt"},
                                                       {"old_string", flip ? b : a},
                                                       {"new_string", flip ? a : b},
                                                       {"start_line", 1}});
      flip = !flip;
      std::string root = file.dir;
      agent_tool::ToolAction action = co_await agent_tool::edit::execute_with_workspace(
          std::move(root), map, std::move(arguments), std::nullopt);
      if (action.if_output()->is_error) std::abort();
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_EditCall_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EditCall_ReadWrite(benchmark::State& state) {
  TxtFile file;
  const std::string a = "fn target() {\n  return “done”;\n}\n";
  const std::string b = "fn target() {\n  return 0;\n}\n";
  bool flip = false;
  in_loop([&]() -> async::Async<void> {
    for (auto _ : state) {
      std::string reading = file.path;
      std::string content = co_await async::fs::read_file(std::move(reading));
      const std::string& from = flip ? b : a;
      const std::string& to = flip ? a : b;
      flip = !flip;
      const size_t at = content.find(from);
      if (at == std::string::npos) std::abort();
      content.replace(at, from.size(), to);
      std::string writing = file.path;
      async::io::Data data(std::move(content));
      co_await async::fs::write_file(std::move(writing), std::move(data));
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_EditCall_ReadWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
