/*
 * Checks that the reported path is absolute, names the test binary, resolves on disk and is the
 * same from both functions.
 */
#include "env/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

TEST(CurrentExe, NamesThisTestProgram) {
  const std::string path = env::current_exe();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_NE(path.find("env_tests"), std::string::npos) << path;
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(path.c_str(), resolved), nullptr);
  EXPECT_EQ(env::current_exe_internal(), path);
}
