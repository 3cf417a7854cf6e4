#include "platform/seccomp.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Each call's outcome, judged in a child of the test (the filter cannot be lifted): the exit
// status of the child is the number of the first call that went otherwise, 0 when all held.
TEST(Seccomp, UnixSocketsAndIoUringAreRefusedAndTheRestWorks) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (platform::seccomp_refuse_unix_sockets() != 0) ::_exit(1);
    errno = 0;
    if (::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) != -1 || errno != EACCES) ::_exit(2);
    errno = 0;
    if (::socket(AF_UNIX, SOCK_DGRAM, 0) != -1 || errno != EACCES) ::_exit(3);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ::_exit(4);
    const int inet = ::socket(AF_INET, SOCK_STREAM, 0);
    if (inet < 0) ::_exit(5);
    errno = 0;
    if (::syscall(425 /* io_uring_setup */, 1, nullptr) != -1 || errno != ENOSYS) ::_exit(6);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the first call that went otherwise";
}

}  // namespace
