// Test support: a table of cases judged in a child of the test, for a set-up the test's own
// process must not keep (a seccomp filter cannot be lifted). Test-only code.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>

namespace testing_support {

// Runs `set_up`, then `held` for each of the `count` cases in turn, in a child of the test, and
// expects every case to hold: a failure names the first that did not (by `name_of`), or says
// `set_up_failed`. The child's exit status carries the verdict: 1 + the index of the first case
// that went otherwise, 0 when all held.
inline void expect_cases_in_child(const std::function<bool()>& set_up, size_t count,
                                  const std::function<bool(size_t)>& held,
                                  const std::function<std::string(size_t)>& name_of,
                                  const char* set_up_failed) {
  constexpr int not_set_up = 255;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!set_up()) ::_exit(not_set_up);
    for (size_t i = 0; i < count; ++i) {
      if (!held(i)) ::_exit(static_cast<int>(i) + 1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const int first_failed = WEXITSTATUS(status);
  EXPECT_EQ(first_failed, 0) << (first_failed == not_set_up ? std::string(set_up_failed)
                                 : static_cast<size_t>(first_failed) <= count
                                     ? name_of(static_cast<size_t>(first_failed) - 1)
                                     : std::string("?"));
}

}  // namespace testing_support
