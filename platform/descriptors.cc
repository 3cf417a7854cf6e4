#include "platform/descriptors.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

#ifdef __NR_close_range
constexpr long nr_close_range = __NR_close_range;
#else
constexpr long nr_close_range = 436;  // the same on every architecture
#endif

}  // namespace

int close_descriptors_from(unsigned first) {
  return static_cast<int>(syscall(nr_close_range, first, ~0U, 0U));
}

std::string descriptor_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace platform
