/*
 * Fetches file attributes on a worker thread and turns the raw answer into typed values. A query
 * allocates an answer area, lets the job fill it, and decodes it once the job is done. The
 * single-attribute forms add a check that the attribute really came back, and the typed queries at
 * the end go through them before reading a slot. A caller's `context` is read again after the
 * wait, so its characters must stay alive until the query has finished.
 */
#include "async/internal/file_status.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "async/internal/blocking.h"
#include "async/internal/os_path.h"
#include "async/os_error.h"
#include "platform/stat.h"

namespace async::internal::event_loop {
namespace {

// Two 4-byte header fields and twelve 8-byte slots, 104 bytes in all; it must stay in step with
// `StatAnswer::slots`, since decode copies all twelve.
constexpr int answer_size = 8 + 8 * 12;

// Copies the raw answer area into the record.
StatAnswer decode(const char* area) {
  StatAnswer answer;
  std::memcpy(&answer.needed, area, 4);
  std::memcpy(&answer.returned, area + 4, 4);
  // Copies 96 bytes whatever the mask asked for. The area starts zeroed by make_unique, so slots
  // the job left alone read as 0.
  std::memcpy(answer.slots.data(), area + 8, sizeof answer.slots);
  return answer;
}

StatAnswer require(StatAnswer answer, uint32_t mask, std::string_view context) {
  // One matching bit is enough to pass, so this is a full check only for a mask of a single
  // attribute.
  if ((static_cast<uint32_t>(answer.returned) & mask) == 0) {
    throw os_error::OSError(os_error::errno_ENOTSUP, std::string(context));
  }
  return answer;
}

FileTime time_of(const StatAnswer& answer) {
  return FileTime{answer.slots[0], static_cast<int32_t>(answer.slots[1])};
}

}  // namespace

Async<StatAnswer> fstatx(int32_t fd, uint32_t mask, std::string_view context) {
  auto area = std::make_unique<char[]>(answer_size);
  // The job writes through this plain pointer while `area`, held in the coroutine frame, keeps the
  // memory alive across the wait.
  char* raw = area.get();
  co_await run_blocking(
      [fd, mask, raw]() -> int64_t { return platform::fstatx_sync(fd, mask, raw, answer_size); },
      std::string(context));
  co_return decode(raw);
}

Async<StatAnswer> statx(std::string_view path, int32_t dir_fd, bool follow, uint32_t mask,
                        std::string_view context) {
  std::string bytes = os_path::encode(path);
  auto area = std::make_unique<char[]>(answer_size);
  char* raw = area.get();
  // Points into `bytes`, which must be neither changed nor destroyed before the job ends; the
  // lambda copies the pointer, not the text.
  const char* c_path = bytes.c_str();
  std::string path_ctx = os_path::path_context(context, path);
  co_await run_blocking(
      [=]() -> int64_t {
        platform::StatTarget target;
        target.is_path = true;
        target.path = c_path;
        target.fd = dir_fd;
        target.follow_links = follow;
        return platform::generic_stat(target, mask, raw, answer_size);
      },
      path_ctx);
  co_return decode(raw);
}

Async<StatAnswer> fstatx_single(int32_t fd, uint32_t mask, std::string_view context) {
  co_return require(co_await fstatx(fd, mask, context), mask, context);
}

Async<StatAnswer> statx_single(std::string_view path, int32_t dir_fd, bool follow, uint32_t mask,
                               std::string_view context) {
  co_return require(co_await statx(path, dir_fd, follow, mask, context), mask, context);
}

Async<int64_t> file_size(int32_t fd, std::string_view context) {
  co_return (co_await fstatx_single(fd, platform::stat_size, context)).slots[0];
}

Async<FileTime> mtime(int32_t fd, std::string_view context) {
  co_return time_of(co_await fstatx_single(fd, platform::stat_modification_time, context));
}

Async<FileTime> ctime(int32_t fd, std::string_view context) {
  co_return time_of(co_await fstatx_single(fd, platform::stat_change_time, context));
}

Async<FileTime> mtime_by_path(std::string_view path, bool follow, std::string_view context) {
  co_return time_of(co_await statx_single(path, fd_util::invalid_fd, follow,
                                          platform::stat_modification_time, context));
}

Async<fd_util::FileKind> file_kind_by_path(std::string_view path, int32_t dir_fd, bool follow,
                                           std::string_view context) {
  StatAnswer answer = co_await statx_single(path, dir_fd, follow, platform::stat_kind, context);
  co_return static_cast<fd_util::FileKind>(static_cast<int32_t>(answer.slots[0]));
}

}  // namespace async::internal::event_loop
