#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace async::internal::io_buffer {

// The read-ahead buffer of a byte stream: storage of which bytes [start, start + len) are live.
// The owner appends at end() and adds to len after enlarge_to(), and consumes with drop().
// The storage grows in whole KiB and never shrinks until clear().
struct Buffer {
  std::unique_ptr<char[]> data;
  int32_t capacity = 0;
  int32_t start = 0;
  int32_t len = 0;

  Buffer() = default;
  explicit Buffer(int32_t capacity);

  // Room for n bytes counted from start: afterwards start + n <= capacity.
  void enlarge_to(int32_t n);
  // Consumes the first n live bytes; more than len aborts the process.
  void drop(int32_t n);
  // Gives the storage up.
  void clear();

  std::string_view live() const { return {data.get() + start, static_cast<size_t>(len)}; }
  char* end() { return data.get() + start + len; }
};

}  // namespace async::internal::io_buffer
