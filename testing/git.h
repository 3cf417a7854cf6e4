// Test support: git run in a test's repository with a fixed identity and none of the machine's
// configuration. Test-only code.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/process_run.h"

namespace testing_support {

// Runs git in `dir`, expects it to succeed, and gives its standard output without the last line
// feed.
inline std::string git(const std::string& dir, const std::vector<std::string>& args) {
  ProgramOptions options;
  options.cwd = dir;
  options.set_env = {
      {"GIT_AUTHOR_NAME", "t"},           {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
      {"GIT_COMMITTER_NAME", "t"},        {"GIT_COMMITTER_EMAIL", "t@example.invalid"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  ProgramRun run = run_program("/usr/bin/git", args, options);
  EXPECT_EQ(run.status, 0) << run.err;
  std::string out = run.out;
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

// A repository at `ws` on branch main with one commit: src/main.txt ("one\n") and a .gitignore
// of the program's own folders and `more_ignored` lines.
inline std::string commit_starter_repository(const std::string& ws,
                                             const std::string& more_ignored = "") {
  std::filesystem::create_directories(ws + "/src");
  git(ws, {"init", "-q", "-b", "main"});
  write_text(ws + "/src/main.txt", "one\n");
  write_text(ws + "/.gitignore", ".halyard/\n.worktrees/\n" + more_ignored);
  git(ws, {"add", "."});
  git(ws, {"commit", "-q", "-m", "base"});
  return git(ws, {"rev-parse", "HEAD"});
}

}  // namespace testing_support
