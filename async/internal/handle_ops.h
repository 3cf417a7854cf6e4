// The event-loop handle operations the streams of this package use, over char buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "async/async.h"
#include "async/internal/fd_util.h"
#include "async/internal/io_handle.h"

namespace async::internal::event_loop {

// Aborts when the running loop already holds a handle for fd.
inline std::shared_ptr<IoHandle> handle_from_fd(int32_t fd, fd_util::FileKind kind, bool watch,
                                                bool read_only) {
  return IoHandle::from_fd(fd, kind, watch, read_only);
}

// The offset is fixed at 0, so dest is where the first byte lands. Both dest and the text behind
// context must stay alive until the read completes, since both may be used after a suspension.
inline Async<int32_t> handle_read(IoHandle& handle, char* dest, int32_t max_len,
                                  std::string_view context) {
  return handle.read(reinterpret_cast<uint8_t*>(dest), 0, max_len, context);
}

inline Async<int32_t> handle_write(IoHandle& handle, const char* src, int32_t len,
                                   std::string_view context) {
  return handle.write(reinterpret_cast<const uint8_t*>(src), 0, len, context);
}

// Holds the handle by reference, so the caller keeps it alive until this resumes.
inline Async<void> handle_wait_read(IoHandle& handle) {
  co_await handle.wait_read();
}

// Also wakes coroutines still waiting for readiness on the handle.
inline void handle_close(IoHandle& handle) {
  handle.close();
}

}  // namespace async::internal::event_loop
