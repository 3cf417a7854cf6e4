// Test support: git run in a test's repository with a fixed identity and none of the machine's
// configuration. Test-only code.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace testing_support
