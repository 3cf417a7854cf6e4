// Test support: the layouts a worker's run is tried in (as root or as the plain user, on the
// kernel's Landlock or on an older ABI), the end of a parent killed with everything it started, and
// rows of worker runs started side by side, each in a world of its own. Test-only code.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_layouts.h"
#include "testing/git.h"
#include "testing/plain_user.h"
#include "testing/process_census.h"
#include "testing/process_run.h"
#include "testing/run_program.h"
#include "testing/side_by_side.h"

namespace testing_support {

struct WorkerLayout {
  const char* name;
  bool as_plain_user;
  const char* landlock_abi;  // empty: the kernel's
};

inline constexpr WorkerLayout worker_layouts[] = {
    {"as root", false, ""}, {"as a plain user", true, ""}, {"as root, Landlock ABI 1", false, "1"}};

// The layouts a test can use here: the one as the plain user is left out, and said so, where that
// user cannot be run.
inline std::vector<WorkerLayout> worker_layouts_here() {
  std::vector<WorkerLayout> layouts;
  for (const WorkerLayout& layout : worker_layouts) {
    if (layout.as_plain_user) {
      if (const std::optional<std::string> why = plain_user_unavailable()) {
        std::fprintf(stderr, "skipped as a plain user: %s\n", why->c_str());
        continue;
      }
    }
    layouts.push_back(layout);
  }
  return layouts;
}

// Runs `scenario` in every layout usable here (worker_layouts_here), one after the other.
inline void in_every_worker_layout(const std::function<void(const WorkerLayout&)>& scenario) {
  for (const WorkerLayout& layout : worker_layouts_here()) {
    SCOPED_TRACE(layout.name);
    scenario(layout);
  }
}

// Runs `scenario` in every layout usable here at once, for a scenario that makes a world of its
// own in each.
inline void in_every_worker_layout_side_by_side(
    const std::function<void(const WorkerLayout&)>& scenario) {
  const std::vector<WorkerLayout> layouts = worker_layouts_here();
  side_by_side(layouts.size(), [&](std::size_t row) {
    SCOPED_TRACE(layouts[row].name);
    scenario(layouts[row]);
  });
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

// Starts `halyard run --dir <ws> <prompt>` against `server` in `layout`, in the world `dir` (its
// "tmp" and "home" made and given as TMPDIR and HOME; handed whole to the plain user first when
// `as_plain_user`), with `landlock_abi` (when not empty) as HALYARD_SANDBOX_LANDLOCK_ABI.
inline std::unique_ptr<StartedProgram> start_worker_run(
    ChildLayout layout, bool as_plain_user, const std::string& landlock_abi, const TempDir& dir,
    const std::string& ws, const std::string& prompt, const fake_chat::Server& server,
    std::map<std::string, std::string> env = {}) {
  using namespace run_test_support;
  std::filesystem::create_directories(dir / "tmp");
  std::filesystem::create_directories(dir / "home");
  if (as_plain_user && !hand_to_plain_user(dir.path))
    ADD_FAILURE() << "cannot hand the world to the plain user";
  ProgramOptions options = with_fake_toolchain(base_options());
  options.set_env["TMPDIR"] = dir / "tmp";
  options.set_env["HOME"] = dir / "home";
  if (!landlock_abi.empty()) options.set_env["HALYARD_SANDBOX_LANDLOCK_ABI"] = landlock_abi;
  for (auto& [name, value] : env)
    options.set_env[name] = std::move(value);
  std::vector<std::string> words = halyard_in(layout, dir.path);
  std::string program = words.front();
  std::vector<std::string> args(words.begin() + 1, words.end());
  args = concat(args, concat({"run", "--dir", ws, prompt}, model_args(server)));
  if (as_plain_user) run_as_plain_user(program, args);
  return std::make_unique<StartedProgram>(program, args, options);
}

// Makes a Row of each case (those as the plain user only where that user can be run, else said on
// standard error), whose constructor starts its run (`run`), waits up to three minutes for all of
// them to end together, and checks each (`check()`).
template <typename Row, typename Case, std::size_t count>
void run_rows_side_by_side(const Case (&cases)[count]) {
  std::vector<std::unique_ptr<Row>> rows;
  for (const Case& c : cases) {
    if (c.as_plain_user) {
      if (const std::optional<std::string> unavailable = plain_user_unavailable()) {
        std::fprintf(stderr, "skipped the row as a plain user: %s\n", unavailable->c_str());
        continue;
      }
    }
    rows.push_back(std::make_unique<Row>(c));
  }
  within(testing_support::run_limit, [&] {
    for (const std::unique_ptr<Row>& row : rows) {
      if (!row->run->ended()) return false;
    }
    return true;
  });
  for (const std::unique_ptr<Row>& row : rows)
    row->check();
}

// The files the commits on the one branch of the worker `name` ("halyard/<name>--*") change
// from main, one a line, or "no branch: ..."; the checks' git runs as root in any repository.
inline std::string worker_branch_files(const std::string& ws, const std::string& name) {
  const std::string branch =
      git(ws, {"-c", "safe.directory=*", "for-each-ref", "--format=%(refname:short)",
               "refs/heads/halyard/" + name + "--*"});
  if (branch.empty() || branch.find('\n') != std::string::npos) return "no branch: " + branch;
  return git(ws, {"-c", "safe.directory=*", "log", "--format=", "--name-only", "main.." + branch});
}

}  // namespace testing_support
