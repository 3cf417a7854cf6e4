// In-memory byte streams for tests of the stream layers: a reader that hands out its bytes in
// pieces of a chosen size, and a writer that records every write. Test-only code.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "async/async.h"
#include "async/internal/event_loop.h"
#include "async/io.h"

namespace memory_streams {

class PieceReader final : public async::io::Reader {
 public:
  explicit PieceReader(std::string data, size_t piece = 1 << 20)
      : data_(std::move(data)), piece_(piece) {}
  async::io::ReaderBuffer& _get_internal_buffer() override { return buffer_; }
  async::Async<int32_t> _direct_read(char* dest, int32_t max_len) override {
    size_t n = std::min({piece_, data_.size() - pos_, static_cast<size_t>(max_len)});
    std::memcpy(dest, data_.data() + pos_, n);
    pos_ += n;
    co_return static_cast<int32_t>(n);
  }
  // Bytes not yet taken from the source (buffered ones included).
  std::string rest() const { return std::string(buffer_.live()) + data_.substr(pos_); }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
  async::io::ReaderBuffer buffer_;
};

class RecordingWriter final : public async::io::Writer {
 public:
  async::Async<int32_t> write_once(const char* src, int32_t len) override {
    writes.emplace_back(src, static_cast<size_t>(len));
    text.append(src, static_cast<size_t>(len));
    co_return len;
  }
  std::string text;
  std::vector<std::string> writes;
};

// Runs a coroutine body on a fresh event loop.
template <class Body>
void run(Body body) {
  async::internal::event_loop::with_event_loop([&]() -> async::Async<void> { co_await body(); }, 2);
}

}  // namespace memory_streams
