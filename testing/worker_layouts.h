// Test support: the layouts a worker's run is tried in (as root or as nobody, on the kernel's
// Landlock or on an older ABI), and the end of a parent killed with everything it started.
// Test-only code.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/nobody.h"
#include "testing/process_census.h"
#include "testing/process_run.h"

namespace testing_support {

struct WorkerLayout {
  const char* name;
  bool as_nobody;
  const char* landlock_abi;  // empty: the kernel's
};

inline constexpr WorkerLayout worker_layouts[] = {
    {"as root", false, ""}, {"as nobody", true, ""}, {"as root, Landlock ABI 1", false, "1"}};

// Runs `scenario` in every layout; the one as nobody is skipped, and said so, where nobody cannot
// be run here.
inline void in_every_worker_layout(const std::function<void(const WorkerLayout&)>& scenario) {
  for (const WorkerLayout& layout : worker_layouts) {
    SCOPED_TRACE(layout.name);
    if (layout.as_nobody) {
      if (const std::optional<std::string> why = nobody_unavailable()) {
        std::fprintf(stderr, "skipped as an ordinary user: %s\n", why->c_str());
        continue;
      }
    }
    scenario(layout);
  }
}

// Kills `run` with SIGKILL and expects every process below it to end within 30 s.
inline void kill_with_everything_below(StartedProgram& run) {
  const std::vector<ProcessEntry> below = processes_below(run.pid());
  ::kill(run.pid(), SIGKILL);
  for (const ProcessEntry& process : below) {
    EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return !process_alive(process.pid); }))
        << process.pid;
  }
  run.wait();
}

}  // namespace testing_support
