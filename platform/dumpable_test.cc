#include "platform/dumpable.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In a child of the test, which the mark would otherwise outlive.
TEST(Dumpable, AMarkedProcessIsNoLongerDumpable) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool before = platform::is_dumpable() == 1;
    const bool marked = platform::make_undumpable() == 0;
    const bool after = platform::is_dumpable() == 0;
    ::_exit(before && marked && after ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
