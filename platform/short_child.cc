#include "platform/short_child.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstddef>

namespace platform {

namespace {

struct Try {
  int (*try_it)(void*);
  void* argument;
};

// A filter of the environment may end the child with SIGSYS, which dumps core: the child shares
// this process's memory, and its core would be all of it. The limit is the child's own.
int without_core(void* pointer) {
  const Try& attempt = *static_cast<Try*>(pointer);
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  return attempt.try_it(attempt.argument);
}

}  // namespace

int status_of_short_child(int (*try_it)(void*), void* argument, int* ended_by,
                          bool sharing_descriptors) {
  if (ended_by != nullptr) *ended_by = 0;
  // Room for the calls a try makes, formatted output included, under the sanitizers too.
  constexpr size_t stack_size = 256 * 1024;
  void* stack = ::mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  Try attempt{try_it, argument};
  const int child =
      ::clone(without_core, static_cast<char*>(stack) + stack_size,
              CLONE_VM | CLONE_VFORK | (sharing_descriptors ? CLONE_FILES : 0) | SIGCHLD, &attempt);
  int error = errno;
  int status = 0;
  if (child > 0) {
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    error = ECHILD;
  }
  ::munmap(stack, stack_size);
  if (child > 0 && WIFSIGNALED(status) && ended_by != nullptr) *ended_by = WTERMSIG(status);
  if (child < 0 || !WIFEXITED(status)) {
    errno = error;
    return -1;
  }
  return WEXITSTATUS(status);
}

std::string tried_call_name(const char* call) {
  return call != nullptr ? call : "a call made before the try named one";
}

}  // namespace platform
