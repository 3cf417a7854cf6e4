#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

// A baseline that shows the allocator in use: many small short-lived strings.
static void BM_SmallAllocations(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::unique_ptr<std::string>> items;
    items.reserve(1024);
    for (int i = 0; i < 1024; ++i)
      items.push_back(std::make_unique<std::string>(48, 'a'));
    benchmark::DoNotOptimize(items.data());
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_SmallAllocations);
