/*
 * Captures the process id during static initialization and switches the os_error numbers that
 * differ between platforms.
 */
#include "async/internal/env_util.h"

#include <unistd.h>

#include "async/os_error.h"

extern "C" int32_t wrenfold_async_getpid() {
  return static_cast<int32_t>(::getpid());
}

namespace async::internal::env_util {

const int32_t current_process = wrenfold_async_getpid();

// Codes other than 1 and 2 share the default branch, so an unknown code gets the same numbers as
// 0.
void set_platform(int32_t code) {
  platform = code;
  switch (code) {
    case 1:
      os_error::errno_ENOTDIR = 20;
      os_error::errno_ENOTSUP = 45;
      break;
    case 2:
      os_error::errno_ENOTDIR = 267;
      os_error::errno_ENOTSUP = 50;
      break;
    default:
      os_error::errno_ENOTDIR = 20;
      os_error::errno_ENOTSUP = 95;
      break;
  }
}

}  // namespace async::internal::env_util
