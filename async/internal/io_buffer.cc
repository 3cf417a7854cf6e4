/*
 * Keeps the live bytes contiguous: making room does nothing, slides them to the front or moves
 * them to larger storage, while consuming only advances the start.
 */
#include "async/internal/io_buffer.h"

#include <cstdlib>
#include <cstring>

namespace async::internal::io_buffer {

Buffer::Buffer(int32_t capacity)
    : data(std::make_unique<char[]>(static_cast<size_t>(capacity))), capacity(capacity) {}

void Buffer::enlarge_to(int32_t n) {
  if (static_cast<int64_t>(start) + n <= capacity) return;
  if (capacity < n) {
    // Rounds up to whole KiB: 1025 gives 2048.
    int64_t size = (static_cast<int64_t>(n) + 1023) / 1024 * 1024;
    auto grown = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size));
    if (len > 0) std::memcpy(grown.get(), data.get() + start, static_cast<size_t>(len));
    data = std::move(grown);
    capacity = static_cast<int32_t>(size);
  } else if (len > 0) {
    // The two ranges may overlap, which memcpy does not allow.
    std::memmove(data.get(), data.get() + start, static_cast<size_t>(len));
  }
  start = 0;
}

void Buffer::drop(int32_t n) {
  if (n > len || n < 0) std::abort();
  len -= n;
  // Rewinding an emptied buffer regains the consumed space without a move.
  start = len == 0 ? 0 : start + n;
}

void Buffer::clear() {
  data.reset();
  capacity = 0;
  start = 0;
  len = 0;
}

}  // namespace async::internal::io_buffer
