// Test support for agent_subtask: a HOME of the test's own and a real git repository in the
// test's temporary directory, plus synchronous wrappers around the asynchronous operations.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "agent_subtask/agent_subtask.h"
#include "testing/files.h"
#include "testing/loop.h"
#include "testing/process_run.h"

namespace agent_subtask::test {

// Runs the asynchronous call in a fresh event loop and returns its value.
template <class F>
auto sync(F call) {
  using Value = async::AwaitResult<decltype(call())>;
  // The void case is split off because an optional cannot hold void. Both branches block until the
  // loop has finished, so lambdas passed here may capture the caller's locals by reference.
  if constexpr (std::is_void_v<Value>) {
    testing_support::run_in_loop([&]() -> async::Async<void> { co_await call(); });
  } else {
    // The loop's body yields nothing, so the result leaves through this captured optional, which
    // also spares Value a default constructor.
    std::optional<Value> out;
    testing_support::run_in_loop([&]() -> async::Async<void> { out.emplace(co_await call()); });
    return std::move(*out);
  }
}

// Resolves symbolic links, so that paths built from the result can be compared with those git
// prints. A path that cannot be resolved comes back unchanged.
inline std::string real(const std::string& path) {
  // With a null buffer realpath allocates the result itself, hence the free below, which does
  // nothing when the call failed and returned null.
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string out = resolved ? resolved : path;
  ::free(resolved);
  return out;
}

// Fixture whose repository does not exist after SetUp: a test calls make_repo first, since the
// helpers run in `repo` unless given another directory.
class SubtaskRepoTest : public ::testing::Test {
 protected:
  testing_support::TempDir tmp;
  std::string root;  // the temporary directory, canonical
  std::string home;
  std::string repo;

  void SetUp() override {
    // Comes first because home and repo are built from the canonical root.
    root = real(tmp.path);
    home = root + "/home";
    repo = root + "/repo";
    ::mkdir(home.c_str(), 0755);
    // git reads identity and defaults from this HOME only; the real ~/.gitconfig stays untouched.
    testing_support::write_text(home + "/.gitconfig",
                                "[user]\n\tname = Test Author\n\temail = author@example.test\n"
                                "[init]\n\tdefaultBranch = main\n");
    ::setenv("HOME", home.c_str(), 1);
    // Inherited values would outrank the setup here: GIT_DIR would point git at another repository
    // whatever the working directory, GIT_CONFIG_GLOBAL would replace the .gitconfig just written,
    // and GIT_AUTHOR_NAME would override its user.name.
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR",
                             "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_AUTHOR_NAME",
                             "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"}) {
      ::unsetenv(name);
    }
  }

  // Runs a shell command in `cwd` (the repository by default); a failure fails the test.
  std::string sh(const std::string& command, const std::string& cwd = "") {
    testing_support::ProgramOptions options;
    options.cwd = cwd.empty() ? repo : cwd;
    testing_support::ProgramRun run =
        testing_support::run_program("/bin/sh", {"-c", command}, options);
    // The expectation is not fatal, so a test goes on after a failed command with whatever it
    // printed.
    EXPECT_EQ(run.status, 0) << command << "\n" << run.out << run.err;
    return run.out;
  }
  // Strips line ends only at the end of the output: "abc\r\n" gives "abc", while breaks between
  // lines stay.
  std::string trimmed(const std::string& command, const std::string& cwd = "") {
    std::string out = sh(command, cwd);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
      out.pop_back();
    return out;
  }
  // Unlike sh, expects nothing of the status, for commands whose non-zero exit is an answer.
  int status_of(const std::string& command, const std::string& cwd = "") {
    testing_support::ProgramOptions options;
    options.cwd = cwd.empty() ? repo : cwd;
    return testing_support::run_program("/bin/sh", {"-c", command}, options).status;
  }

  // Two commits touching src/ and docs/; optional extras.
  void make_repo(bool tarnhub = false, bool submodule = false, bool second_worktree = false) {
    // Runs in root because this command creates repo. The quotes keep the shell from expanding
    // *.log.
    sh("git init -q repo && cd repo && mkdir src docs && echo a > src/a.txt && "
       "echo d > docs/d.txt && echo '*.log' > .gitignore && git add -A && git commit -qm one && "
       "echo b > src/b.txt && git add -A && git commit -qm two",
       root);
    // Stays untracked: nothing adds it, and .gitignore covers only *.log.
    if (tarnhub) sh("mkdir .tarnhub && echo cached > .tarnhub/package.txt");
    if (submodule) {
      sh("git init -q sub-origin && cd sub-origin && echo s > s.txt && git add -A && "
         "git commit -qm sub",
         root);
      // Git refuses local-path submodule clones by default, hence the protocol setting. `submodule
      // add` stages its own changes, so the commit needs no `git add`.
      sh("git -c protocol.file.allow=always submodule add -q ../sub-origin vendor/lib && "
         "git commit -qm submodule");
    }
    // Comes last, so the branch "second" starts from the submodule commit when there is one.
    if (second_worktree) sh("git worktree add -q ../second -b second");
  }

  std::string head(const std::string& cwd = "") { return trimmed("git rev-parse HEAD", cwd); }
  bool branch_exists(const std::string& branch) {
    // The full refs/heads/ name keeps a tag of the same name from counting as the branch.
    return status_of("git rev-parse -q --verify refs/heads/" + branch + " >/dev/null") == 0;
  }

  Geometry geometry(const std::string& workspace = "") {
    Result<Geometry> resolved =
        sync([&]() { return resolve_geometry(workspace.empty() ? repo : workspace); });
    // The message is evaluated only on failure, when the variant does hold an Err. The std::get
    // after it then throws, which ends the test.
    EXPECT_TRUE(std::holds_alternative<Geometry>(resolved)) << std::get<Err>(resolved).message;
    return std::get<Geometry>(resolved);
  }

  Result<Provisioned> try_provision(const std::string& name, std::vector<std::string> paths,
                                    const std::string& nonce,
                                    std::optional<std::string> session = "parent-1",
                                    const std::string& workspace = "") {
    return sync([&]() {
      return provision(workspace.empty() ? repo : workspace, name, paths, nonce, session);
    });
  }
  Provisioned provisioned(const std::string& name, std::vector<std::string> paths,
                          const std::string& nonce) {
    Result<Provisioned> made = try_provision(name, std::move(paths), nonce);
    EXPECT_TRUE(std::holds_alternative<Provisioned>(made)) << std::get<Err>(made).message;
    return std::get<Provisioned>(made);
  }
  // Gives a fixed text on success, so comparing it with an expected refusal fails readably instead
  // of throwing.
  static std::string refusal(const Result<Provisioned>& made) {
    const Err* err = std::get_if<Err>(&made);
    return err ? err->message : "(provisioned)";
  }

  CaptureResult captured(const Provisioned& made) {
    return sync([&]() { return capture(made.geometry, made.entry); });
  }
  // Takes the two parts separately, so a test can pair an entry with a geometry other than the one
  // it was provisioned with.
  CaptureResult captured(const Geometry& geo, const SubtaskEntry& entry) {
    return sync([&]() { return capture(geo, entry); });
  }
};

}  // namespace agent_subtask::test
