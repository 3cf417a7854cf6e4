/*
 * Allocates, copies and frees raw C heap blocks through functions with C linkage, which Buffer
 * wraps with its own address. Nothing here knows a block's length, so offsets and counts go
 * unchecked apart from the sign of the count.
 */
#include "async/internal/c_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {

void* wrenfold_async_make_c_buffer(int32_t size) {
  return std::malloc(static_cast<size_t>(size > 0 ? size : 0));
}

void wrenfold_async_blit_to_c(void* address, int32_t offset, const void* src, int32_t src_offset,
                              int32_t count) {
  // A zero or negative count copies nothing; cast to size_t, a negative one would become a huge
  // length.
  if (count <= 0) return;
  std::memcpy(static_cast<char*>(address) + offset, static_cast<const char*>(src) + src_offset,
              static_cast<size_t>(count));
}

void wrenfold_async_blit_from_c(const void* address, int32_t offset, void* dst, int32_t dst_offset,
                                int32_t count) {
  if (count <= 0) return;
  std::memcpy(static_cast<char*>(dst) + dst_offset, static_cast<const char*>(address) + offset,
              static_cast<size_t>(count));
}

int32_t wrenfold_async_strlen(const void* address, int32_t offset) {
  return static_cast<int32_t>(std::strlen(static_cast<const char*>(address) + offset));
}

bool wrenfold_async_pointer_is_null(const void* address) {
  return address == nullptr;
}
}

namespace async::internal::c_buffer {

Buffer Buffer::make(int32_t size) {
  void* address = wrenfold_async_make_c_buffer(size);
  // malloc may return null for zero bytes, so null means failure only when bytes were asked for.
  if (address == nullptr && size > 0) throw std::bad_alloc();
  return Buffer{address};
}

void Buffer::free() {
  std::free(address);
  // Makes a second free() on this Buffer harmless; copies of it still hold the old address.
  address = nullptr;
}

void Buffer::blit_to_bytes(int32_t offset, void* dst, int32_t dst_offset, int32_t count) const {
  wrenfold_async_blit_from_c(address, offset, dst, dst_offset, count);
}

void Buffer::blit_from_bytes(int32_t offset, const void* src, int32_t src_offset, int32_t count) {
  wrenfold_async_blit_to_c(address, offset, src, src_offset, count);
}

}  // namespace async::internal::c_buffer
