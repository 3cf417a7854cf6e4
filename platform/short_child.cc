#include "platform/short_child.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstddef>

namespace platform {

int status_of_short_child(int (*try_it)(void*), void* argument) {
  // Room for the calls a try makes, formatted output included, under the sanitizers too.
  constexpr size_t stack_size = 256 * 1024;
  void* stack = ::mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  const int child = ::clone(try_it, static_cast<char*>(stack) + stack_size,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, argument);
  int error = errno;
  int status = 0;
  if (child > 0) {
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    error = ECHILD;
  }
  ::munmap(stack, stack_size);
  if (child < 0 || !WIFEXITED(status)) {
    errno = error;
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace platform
