#pragma once

#include <cstdint>

namespace async::internal::c_buffer {

// A block of the C heap shared with C code. It stores no length: every operation takes explicit
// offsets and counts, which callers keep inside the block. The maker owns it and calls free().
struct Buffer {
  void* address = nullptr;

  // A new block of `size` bytes, contents undefined; throws std::bad_alloc when the heap refuses.
  static Buffer make(int32_t size);

  void free();
  void blit_to_bytes(int32_t offset, void* dst, int32_t dst_offset, int32_t count) const;
  void blit_from_bytes(int32_t offset, const void* src, int32_t src_offset, int32_t count);
};

}  // namespace async::internal::c_buffer

extern "C" {
void* wrenfold_async_make_c_buffer(int32_t size);
void wrenfold_async_blit_to_c(void* address, int32_t offset, const void* src, int32_t src_offset,
                              int32_t count);
void wrenfold_async_blit_from_c(const void* address, int32_t offset, void* dst, int32_t dst_offset,
                                int32_t count);
int32_t wrenfold_async_strlen(const void* address, int32_t offset);
bool wrenfold_async_pointer_is_null(const void* address);
}
