// File status queries of descriptors and paths, run on worker threads (bits and slots as in
// platform/stat.h).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "async/async.h"
#include "async/internal/fd_util.h"

namespace async::internal::event_loop {

// The answer area of a query: needed size, returned mask and up to twelve slots.
struct StatAnswer {
  int32_t needed = 0;
  int32_t returned = 0;
  std::array<int64_t, 12> slots{};
};

struct FileTime {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

// Each waits for its job without being cancellable. Failures are OSError with `context`
// (followed by ": " and the quoted path for the path queries).
Async<StatAnswer> fstatx(int32_t fd, uint32_t mask, std::string_view context);
Async<StatAnswer> statx(std::string_view path, int32_t dir_fd, bool follow, uint32_t mask,
                        std::string_view context);

// The slots of the answer; OSError ENOTSUP with `context` alone when the attribute is missing.
Async<StatAnswer> fstatx_single(int32_t fd, uint32_t mask, std::string_view context);
Async<StatAnswer> statx_single(std::string_view path, int32_t dir_fd, bool follow, uint32_t mask,
                               std::string_view context);

Async<int64_t> file_size(int32_t fd, std::string_view context);
Async<FileTime> mtime(int32_t fd, std::string_view context);
Async<FileTime> ctime(int32_t fd, std::string_view context);
Async<FileTime> mtime_by_path(std::string_view path, bool follow, std::string_view context);
Async<fd_util::FileKind> file_kind_by_path(std::string_view path, int32_t dir_fd, bool follow,
                                           std::string_view context);

}  // namespace async::internal::event_loop
