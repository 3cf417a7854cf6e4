#pragma once

#include <cstdint>

namespace async::internal::env_util {

// Which operating system's error numbers the predicates of os_error speak: 0 Linux, 1 macOS,
// 2 Windows. Fixed at start-up; tests switch it to check the other tables.
inline int32_t platform = 0;

// The process id, read once at start-up.
extern const int32_t current_process;

// Sets the platform code and the error numbers that depend on it.
void set_platform(int32_t code);

}  // namespace async::internal::env_util

extern "C" {
int32_t wrenfold_async_getpid();
}
