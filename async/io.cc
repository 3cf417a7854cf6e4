#include "async/io.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "x/failure.h"

namespace async::io {
namespace {

constexpr int64_t max_data_length = std::numeric_limits<int32_t>::max();
constexpr int32_t min_search_capacity = 64 * 1024;

// Consumes n buffered bytes; an emptied buffer starts over at the front of its storage.
void consume(ReaderBuffer& b, int32_t n) {
  b.len -= n;
  b.start = b.len == 0 ? 0 : b.start + n;
}

std::string take_owned(ReaderBuffer& b, int32_t offset, int32_t length) {
  return std::string(b.data.get() + offset, static_cast<size_t>(length));
}

// Length of the well-formed sequence at p, or 0 when it is ill-formed.
size_t sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  auto cont = [&](size_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

size_t find_malformed_utf8(std::string_view bytes) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  const auto* p = begin;
  constexpr uint64_t high_bits = 0x8080808080808080ull;
  while (p < end) {
    // ASCII a block at a time: the common case of JSON and program output. Four words are
    // or-ed before one test, so a long ASCII run costs one branch per 32 bytes.
    while (end - p >= 32) {
      uint64_t w[4];
      std::memcpy(w, p, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & high_bits) != 0) break;
      p += 32;
    }
    if (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & high_bits) == 0) {
        p += 8;
        continue;
      }
    }
    size_t n = sequence_length(p, end);
    if (n == 0) return static_cast<size_t>(p - begin);
    p += n;
  }
  return std::string_view::npos;
}

std::string decode_utf8(std::string_view bytes) {
  size_t bad = find_malformed_utf8(bytes);
  if (bad != std::string_view::npos) throw MalformedUtf8(std::string(bytes.substr(bad)));
  return std::string(bytes);
}

Data& Data::operator=(Data&& other) noexcept {
  if (this == &other) return *this;
  owning_ = other.owning_;
  if (owning_) {
    owned_ = std::move(other.owned_);
    view_ = owned_;
  } else {
    owned_.clear();
    view_ = other.view_;
  }
  other.owning_ = false;
  other.view_ = {};
  return *this;
}

std::string Data::to_bytes() && {
  if (owning_) {
    owning_ = false;
    view_ = {};
    return std::move(owned_);
  }
  return std::string(view_);
}

// ---- buffer operations ----

Async<bool> try_ensure(ReaderBuffer& b, int32_t n, Reader& reader) {
  if (b.len >= n) co_return true;
  b.enlarge_to(n);
  const int32_t capacity = b.capacity;
  while (b.len < n) {
    int32_t got =
        co_await reader._direct_read(b.data.get() + b.start + b.len, capacity - b.start - b.len);
    if (got <= 0) co_return false;
    b.len += got;
  }
  co_return true;
}

Async<std::optional<int32_t>> find_opt(ReaderBuffer& b, std::string_view separator,
                                       Reader& reader) {
  const auto m = static_cast<int32_t>(separator.size());
  if (m == 0) co_return 0;
  int32_t k = 0;
  while (true) {
    const int64_t want = static_cast<int64_t>(k) + m;
    if (want > b.len && b.capacity < min_search_capacity) {
      // Searching reads ahead in large blocks: one read then serves many lines.
      b.enlarge_to(min_search_capacity);
    } else if (want > b.capacity && b.capacity > 0) {
      // A long piece grows the storage geometrically rather than one block per refill.
      b.enlarge_to(static_cast<int32_t>(std::min<int64_t>(
          std::max<int64_t>(want, 2 * static_cast<int64_t>(b.capacity)), max_data_length)));
    }
    // The result is bound before the test: GCC 12 can skip an await inside a condition.
    const bool filled = co_await try_ensure(b, static_cast<int32_t>(want), reader);
    if (!filled) co_return std::nullopt;
    std::string_view region(b.data.get() + b.start + k, static_cast<size_t>(b.len - k));
    size_t found = m == 1 ? region.find(separator[0]) : region.find(separator);
    if (found != std::string_view::npos) co_return k + static_cast<int32_t>(found);
    k = b.len - m + 1;
  }
}

// ---- reader operations ----

Async<int32_t> Reader::read(char* dest, int32_t max_len) {
  ReaderBuffer& b = _get_internal_buffer();
  if (b.len >= 1) {
    int32_t n = std::min(b.len, max_len);
    std::memcpy(dest, b.data.get() + b.start, static_cast<size_t>(n));
    consume(b, n);
    co_return n;
  }
  co_return co_await _direct_read(dest, max_len);
}

Async<int32_t> Reader::drop(int32_t count) {
  ReaderBuffer& b = _get_internal_buffer();
  if (b.len >= count) {
    consume(b, count);
    co_return count;
  }
  int32_t skipped = b.len;
  b.start = 0;
  b.len = 0;
  b.enlarge_to(1);
  while (true) {
    int32_t chunk = co_await _direct_read(b.data.get(), b.capacity);
    if (chunk <= 0) co_return skipped;
    skipped += chunk;
    if (skipped >= count) {
      int32_t surplus = skipped - count;
      b.start = surplus == 0 ? 0 : chunk - surplus;
      b.len = surplus;
      co_return count;
    }
  }
}

Async<std::string> Reader::read_exactly(int32_t count) {
  std::string result(static_cast<size_t>(count), '\0');
  int32_t received = 0;
  while (received < count) {
    int32_t n = co_await read(result.data() + received, count - received);
    if (n == 0) throw ReaderClosed{};
    received += n;
  }
  co_return result;
}

Async<std::optional<std::string>> Reader::read_some(std::optional<int32_t> max_len) {
  ReaderBuffer& b = _get_internal_buffer();
  if (b.len >= 1) {
    if (!max_len || *max_len >= b.len) {
      std::string all = take_owned(b, b.start, b.len);
      b.start = 0;
      b.len = 0;
      co_return all;
    }
    std::string part = take_owned(b, b.start, *max_len);
    consume(b, *max_len);
    co_return part;
  }
  b.enlarge_to(max_len ? *max_len : 1);
  int32_t got = co_await _direct_read(b.data.get(), b.capacity);
  if (got <= 0) co_return std::nullopt;
  if (max_len && *max_len < got) {
    std::string part = take_owned(b, 0, *max_len);
    b.start = *max_len;
    b.len = got - *max_len;
    co_return part;
  }
  std::string all = take_owned(b, 0, got);
  b.start = 0;
  b.len = 0;
  co_return all;
}

Async<std::optional<std::string>> Reader::read_until(std::string_view separator) {
  ReaderBuffer& b = _get_internal_buffer();
  // Most lines are already in the read-ahead: found there, they cost no search coroutine.
  std::optional<int32_t> found;
  if (!separator.empty() && b.len >= static_cast<int32_t>(separator.size())) {
    std::string_view region(b.data.get() + b.start, static_cast<size_t>(b.len));
    const size_t at = separator.size() == 1 ? region.find(separator[0]) : region.find(separator);
    if (at != std::string_view::npos) found = static_cast<int32_t>(at);
  }
  if (!found) found = co_await find_opt(b, separator, *this);
  if (found) {
    std::string text = decode_utf8(std::string_view(b.data.get() + b.start, *found));
    consume(b, *found + static_cast<int32_t>(separator.size()));
    co_return text;
  }
  if (b.len == 0) co_return std::nullopt;
  std::string text = decode_utf8(b.live());
  b.start = 0;
  b.len = 0;
  co_return text;
}

Async<std::string> Reader::read_all() {
  co_return co_await io::read_all(*this);
}

Async<std::string> read_all(Reader& reader, std::span<const std::string_view> prefix,
                            int32_t chunk_size) {
  size_t filled = 0;
  for (std::string_view part : prefix)
    filled += part.size();
  std::string out(filled + static_cast<size_t>(chunk_size), '\0');
  filled = 0;
  for (std::string_view part : prefix) {
    std::memcpy(out.data() + filled, part.data(), part.size());
    filled += part.size();
  }
  while (true) {
    if (filled == out.size()) {
      // Growing geometrically keeps the number of copies constant per byte; one byte beyond the
      // limit is enough to learn that the stream is too long.
      out.resize(static_cast<size_t>(std::min<int64_t>(
          std::max<int64_t>(2 * static_cast<int64_t>(out.size()), out.size() + chunk_size),
          max_data_length + 1)));
    }
    const auto room = static_cast<int32_t>(
        std::min<size_t>(out.size() - filled, static_cast<size_t>(max_data_length)));
    int32_t n = co_await reader.read(out.data() + filled, room);
    if (n < 1) break;
    filled += static_cast<size_t>(n);
    if (filled > static_cast<size_t>(max_data_length)) {
      throw x::Failure("@io.read_all(): data length exceed range of `Int`");
    }
  }
  out.resize(filled);
  co_return out;
}

// ---- writer operations ----

Async<void> Writer::write(Data data) {
  std::string_view bytes = data.to_bytesview();
  size_t offset = 0;
  while (offset < bytes.size()) {
    const auto len = static_cast<int32_t>(
        std::min<size_t>(bytes.size() - offset, static_cast<size_t>(max_data_length)));
    int32_t n = co_await write_once(bytes.data() + offset, len);
    if (n <= 0) throw x::Failure("runtime internal: write_once made no progress");
    offset += static_cast<size_t>(n);
  }
}

Async<void> Writer::write_reader(Reader& reader) {
  ReaderBuffer& b = reader._get_internal_buffer();
  if (b.len >= 1) {
    co_await write(std::string_view(b.data.get() + b.start, static_cast<size_t>(b.len)));
    b.start = 0;
    b.len = 0;
  }
  b.enlarge_to(1);
  const int32_t capacity = b.capacity;
  while (true) {
    int32_t n = co_await reader._direct_read(b.data.get(), capacity);
    if (n < 1) co_return;
    co_await write(std::string_view(b.data.get(), static_cast<size_t>(std::min(n, capacity))));
  }
}

}  // namespace async::io
