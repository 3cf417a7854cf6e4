/*
 * Runs the goal baseline capture against real git repositories built by shell commands in a
 * temporary directory and compares the one-line notice it returns. The fixture's git() and
 * init_with_commit() prepare the repository, capture() drives the coroutine on an event loop, and
 * head() asks git itself for the hash the notice should carry. The final test uses run_capture()
 * directly, without the fixture.
 */
#include "internal/halyard/setup/goal_baseline.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "testing/loop.h"

namespace {

namespace stdfs = std::filesystem;
namespace setup = internal::halyard::setup;

// Each test keeps git from finding the project's own checkout above its temporary directory and
// restores PATH afterwards.
struct GoalBaseline : ::testing::Test {
  testing_support::TempDir t;
  // getenv may return null, from which a std::string cannot be built, so an unset PATH is kept as
  // the empty string.
  std::string saved_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  void SetUp() override {
    ::setenv("GIT_CEILING_DIRECTORIES", t.path.c_str(), 1);
    // Only a plain directory: a test that wants a repository runs git init itself, so the
    // no-repository case can use the same capture().
    stdfs::create_directory(t / "repo");
  }
  void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }

  void git(const std::string& args) {
    // The output is dropped because only the exit status counts. The quotes keep a path with
    // spaces as one shell word.
    const std::string command = "cd '" + (t / "repo") + "' && git " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << args;
  }
  void init_with_commit() {
    git("init -q");
    // The identity is set in the repository because a commit can fail on a machine where git has
    // none configured.
    git("config user.name Tester");
    git("config user.email tester@example.invalid");
    std::ofstream(t / "repo/a.txt") << "a\n";
    git("add a.txt");
    git("commit -q -m first");
  }
  std::string head() {
    // The hash goes to a file beside the repository; inside it, the file would be untracked and
    // make the checkout dirty.
    const std::string command =
        "cd '" + (t / "repo") + "' && git rev-parse HEAD > '" + (t / "head") + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string sha;
    std::ifstream(t / "head") >> sha;
    return sha;
  }
  std::string capture() {
    std::string notice;
    testing_support::run_in_loop([&]() -> async::Async<void> {
      notice = co_await setup::capture_goal_baseline(t / "repo");
    });
    return notice;
  }
};

TEST_F(GoalBaseline, CleanCheckout) {
  init_with_commit();
  EXPECT_EQ(capture(), "[goal baseline] sha=" + head() + " dirty=false");
}

TEST_F(GoalBaseline, UntrackedFileMakesItDirty) {
  init_with_commit();
  std::ofstream(t / "repo/new.txt") << "n\n";
  EXPECT_EQ(capture(), "[goal baseline] sha=" + head() + " dirty=true");
}

TEST_F(GoalBaseline, RepositoryWithoutCommitIsUnavailable) {
  // HEAD names no commit yet, so there is no hash to report.
  git("init -q");
  EXPECT_EQ(capture(), "[goal baseline] unavailable");
}

TEST_F(GoalBaseline, NotARepositoryIsUnavailable) {
  EXPECT_EQ(capture(), "[goal baseline] unavailable");
}

TEST_F(GoalBaseline, MissingGitIsUnavailable) {
  stdfs::create_directory(t / "empty-bin");
  ::setenv("PATH", (t / "empty-bin").c_str(), 1);
  EXPECT_EQ(capture(), "[goal baseline] unavailable");
}

TEST_F(GoalBaseline, SlowStatusCountsAsDirty) {
  init_with_commit();
  const std::string real_git = "/usr/bin/git";
  stdfs::create_directory(t / "slow-bin");
  {
    std::ofstream script(t / "slow-bin/git");
    // The script delays only `status` and hands other commands to the real git, so the hash is
    // still found. With exec, sleep replaces the shell, so ending that one process ends the wait.
    script << "#!/bin/sh\n"
           << "if [ \"$1\" = status ]; then exec sleep 600; fi\n"
           << "exec " << real_git << " \"$@\"\n";
  }
  ::chmod((t / "slow-bin/git").c_str(), 0755);
  ::setenv("PATH", ((t / "slow-bin") + ":" + saved_path).c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(capture(), "[goal baseline] sha=" + head() + " dirty=true");
  // Far less than the status would take, with room for the slowest machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60))
      << "the status query is bounded";
}

// Plain function: the argument list is made here, never inside a co_await expression.
async::Async<std::optional<std::string>> capture_sh(std::string script) {
  return setup::run_capture("sh", std::vector<std::string>{"-c", std::move(script)}, "/");
}

TEST(RunCapture, OutputOnlyOnSuccess) {
  testing_support::run_in_loop([]() -> async::Async<void> {
    std::optional<std::string> out = co_await capture_sh("printf hi");
    EXPECT_EQ(out, std::optional<std::string>("hi"));
    // The text is written before the exit, yet the status alone decides.
    out = co_await capture_sh("printf hi; exit 3");
    EXPECT_EQ(out, std::nullopt);
    std::vector<std::string> none;
    out = co_await setup::run_capture("/no/such/program", std::move(none), "/");
    EXPECT_EQ(out, std::nullopt);
  });
}

}  // namespace
