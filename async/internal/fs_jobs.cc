#include "async/internal/fs_jobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "async/internal/blocking.h"
#include "async/internal/coroutine.h"
#include "async/internal/os_path.h"
#include "async/internal/os_string.h"
#include "async/os_error.h"
#include "platform/dir.h"
#include "platform/rename.h"

namespace async::internal::event_loop {
namespace {

// Runs `call` on the encoded path, failures naming the path.
template <class F>
Async<int32_t> path_job(std::string_view path, std::string_view context, F call) {
  std::string bytes = os_path::encode(path);
  co_return co_await run_blocking([&bytes, call]() -> int64_t { return call(bytes.c_str()); },
                                  os_path::path_context(context, path));
}

}  // namespace

Async<void> mkdir(std::string_view path, int32_t mode, std::string_view context) {
  co_await path_job(path, context,
                    [mode](const char* p) { return ::mkdir(p, static_cast<mode_t>(mode)); });
}

Async<void> rmdir(std::string_view path, std::string_view context) {
  co_await coroutine::protect_from_cancel(
      [&]() { return path_job(path, context, [](const char* p) { return ::rmdir(p); }); });
}

Async<void> remove(std::string_view path, std::string_view context) {
  co_await coroutine::protect_from_cancel(
      [&]() { return path_job(path, context, [](const char* p) { return ::remove(p); }); });
}

Async<void> remove_tree(std::string_view path, std::string_view context) {
  std::string bytes = os_path::encode(path);
  auto failed = std::make_shared<std::string>();
  int32_t error = 0;
  co_await coroutine::protect_from_cancel([&]() -> Async<void> {
    // The job reports its own error so that the message can name the path that failed.
    co_await run_blocking(
        [&bytes, failed, &error]() -> int64_t {
          if (platform::remove_tree(bytes.c_str(), *failed) != 0) error = errno;
          return 0;
        },
        std::string(context));
  });
  if (error != 0) {
    throw os_error::OSError(error,
                            os_path::path_context(context, os_string::sanitize_utf8(*failed)));
  }
}

Async<void> rename(std::string_view from, std::string_view to, bool replace,
                   std::string_view context) {
  std::string from_bytes = os_path::encode(from);
  std::string to_bytes = os_path::encode(to);
  co_await run_blocking(
      [&from_bytes, &to_bytes, replace]() -> int64_t {
        return platform::rename_path(from_bytes.c_str(), to_bytes.c_str(), replace);
      },
      os_path::rename_context(context, from, to));
}

Async<std::string> realpath(std::string_view path, std::string_view context) {
  std::string result;
  co_await path_job(path, context, [&result](const char* p) -> int64_t {
    char* resolved = ::realpath(p, nullptr);
    if (resolved == nullptr) return -1;
    result = resolved;
    std::free(resolved);
    return 0;
  });
  co_return os_string::sanitize_utf8(result);
}

Async<void> chmod(std::string_view path, int32_t mode, std::string_view context) {
  co_await path_job(path, context,
                    [mode](const char* p) { return ::chmod(p, static_cast<mode_t>(mode)); });
}

Async<void> access(std::string_view path, int32_t check, std::string_view context) {
  static constexpr int checks[] = {F_OK, R_OK, W_OK, X_OK};
  co_await path_job(path, context, [check](const char* p) { return ::access(p, checks[check]); });
}

}  // namespace async::internal::event_loop
