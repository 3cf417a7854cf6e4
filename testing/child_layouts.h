// Test support: the layouts a child run meets besides the installed one (`halyard-contain`
// missing beside halyard; no user namespaces and no capability), and the processes a child's
// script leaves running, found by a marker in their environment whatever became of their pids.
// Test-only code.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "testing/locks.h"
#include "testing/plain_user.h"
#include "testing/process_census.h"
#include "testing/process_run.h"
#include "testing/test_paths.h"

namespace testing_support {

// halyard with only `helper` beside it, in the folder "bin" below `dir`.
inline std::string halyard_beside(const std::string& dir, const std::string& helper) {
  namespace fs = std::filesystem;
  const std::string bin = dir + "/bin";
  fs::create_directories(bin);
  for (const std::string& from : {std::string(HALYARD_EXE), helper}) {
    const std::string to = bin + "/" + fs::path(from).filename().string();
    std::error_code linked;
    fs::create_hard_link(from, to, linked);
    if (linked) fs::copy_file(from, to);
  }
  return bin + "/halyard";
}

// halyard with only halyard-sandbox beside it, in the folder "bin" below `dir`.
inline std::string halyard_without_contain(const std::string& dir) {
  return halyard_beside(dir, HALYARD_SANDBOX_EXE);
}

// The words that run `program` where no user namespace can be made and no capability is held: in
// a user namespace of its own mapping only the user who runs them (root stays root, a plain user
// stays that user, so no run takes another uid's per-user folders), whose limit of nested user
// namespaces is 0, with every capability dropped.
inline std::vector<std::string> without_user_namespaces(const std::string& program) {
  return {"/usr/bin/unshare",
          "--user",
          "--map-current-user",
          "--keep-caps",
          "/bin/sh",
          "-c",
          "echo 0 > /proc/sys/user/max_user_namespaces && exec setpriv --inh-caps=-all "
          "--bounding-set=-all \"$@\"",
          "sh",
          program};
}

// The same as the plain user.
inline std::vector<std::string> plain_user_without_user_namespaces(const std::string& program) {
  std::vector<std::string> words = plain_user_words();
  const std::vector<std::string> confined = without_user_namespaces(program);
  words.insert(words.end(), confined.begin(), confined.end());
  return words;
}

// The words that run `program` as root with every capability dropped, inherited and bounding (a
// container started so, a service whose bounding set is empty): since Linux 5.12 it may enter a
// user namespace but not map itself there, so it makes no namespace of any kind.
inline std::vector<std::string> without_capabilities(const std::string& program) {
  return {"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-all", program};
}

// Why root without capabilities cannot be tried here as Linux since 5.12 makes it, if it cannot:
// the test does not run as root, or root holding no capability may map itself in a user namespace
// here, or makes none at all. Where it can, such a root enters a user namespace but is refused a
// map of itself there.
inline std::optional<std::string> root_without_capabilities_unavailable() {
  if (::geteuid() != 0) return "the test does not run as root";
  std::vector<std::string> words = without_capabilities("/usr/bin/unshare");
  const std::string program = words.front();
  words.erase(words.begin());
  words.insert(words.end(), {"--user", "--map-root-user", "true"});
  const ProgramRun tried = run_program(program, words, {});
  if (tried.status == 0) return "root without capabilities may map itself here";
  if (tried.err.find("Operation not permitted") == std::string::npos)
    return "no user namespace can be made here: " + tried.err;
  return std::nullopt;
}

// Where a child run starts: installed, with `halyard-contain` or `halyard-sandbox` missing,
// without user namespaces, or under a filter of the environment's that refuses unshare (EPERM, as
// a container's default filter does), where root keeps its capabilities and makes no namespace;
// as root without capabilities; or without user namespaces where no filter with a supervisor can
// be had either (the system answers it as a kernel before 5.0 does).
enum class ChildLayout {
  installed,
  no_contain,
  no_sandbox,
  no_user_namespaces,
  unshare_refused,
  root_without_capabilities,
  no_user_namespaces_nor_supervisor,
};

// The words that start halyard in `layout`; the layout without the helper is laid out below `dir`.
inline std::vector<std::string> halyard_in(ChildLayout layout, const std::string& dir) {
  switch (layout) {
    case ChildLayout::no_contain:
      return {halyard_without_contain(dir)};
    case ChildLayout::no_sandbox:
      return {halyard_beside(dir, HALYARD_CONTAIN_EXE)};
    case ChildLayout::no_user_namespaces:
      return without_user_namespaces(HALYARD_EXE);
    case ChildLayout::unshare_refused:
      return {REFUSE_CALLS, "EPERM", "unshare", HALYARD_EXE};
    case ChildLayout::root_without_capabilities:
      return without_capabilities(HALYARD_EXE);
    case ChildLayout::no_user_namespaces_nor_supervisor: {
      std::vector<std::string> words = {REFUSE_CALLS, "EINVAL",
                                        "seccomp:SECCOMP_FILTER_FLAG_NEW_LISTENER"};
      const std::vector<std::string> confined = without_user_namespaces(HALYARD_EXE);
      words.insert(words.end(), confined.begin(), confined.end());
      return words;
    }
    case ChildLayout::installed:
      break;
  }
  return {HALYARD_EXE};
}

// One row of a test that runs children in each layout, as root or as the plain user (plain_user.h).
struct LayoutRow {
  const char* name;
  ChildLayout layout;
  bool as_plain_user;
};

// Installed, with `halyard-contain` missing and without user namespaces as root; installed and
// with the helper missing as the plain user, where the test can run as that user (else it says so
// on standard error and leaves those rows out).
inline std::vector<LayoutRow> child_layout_rows() {
  std::vector<LayoutRow> rows = {
      {"installed, as root", ChildLayout::installed, false},
      {"halyard-contain missing, as root", ChildLayout::no_contain, false},
      {"no user namespaces", ChildLayout::no_user_namespaces, false},
  };
  if (const std::optional<std::string> unavailable = plain_user_unavailable()) {
    std::fprintf(stderr, "skipped the rows as a plain user: %s\n", unavailable->c_str());
    return rows;
  }
  rows.push_back({"installed, as a plain user", ChildLayout::installed, true});
  rows.push_back({"halyard-contain missing, as a plain user", ChildLayout::no_contain, true});
  return rows;
}

// The marker the leftovers of a test's scripts carry in their environment.
inline std::string leftover_marker(const std::string& dir) {
  return "HALYARD_TEST_LEFTOVER=" + dir;
}

// The shell words that start `program` (run by `interpreter`) marked with `marker` so that the
// script that starts it does not wait for it: no stream of the script's stays open in it.
inline std::string leave_running(const std::string& marker, const std::string& interpreter,
                                 const std::string& program, const std::string& arguments) {
  return marker + " " + interpreter + " '" + program + "' " + arguments +
         " </dev/null >/dev/null 2>&1 &";
}

// Ends whatever a failed case leaves, generation after generation, by the marker: a look through
// /proc may miss a hopper's newest generation, so it looks again until none is left and no one
// holds `held_file` (when given) any more.
struct KillMarked {
  std::string marker;
  std::string held_file;
  ~KillMarked() {
    within(std::chrono::seconds(30), [&] {
      const std::vector<int> left = live_marked(marker);
      for (int pid : left)
        ::kill(pid, SIGKILL);
      return left.empty() && (held_file.empty() || !lock_held(held_file));
    });
  }
};

}  // namespace testing_support
