#include "async/io.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Where the byte `separator` first occurs in a run of bytes, and how many bytes before it are
// ASCII, learnt in the same pass: a line of plain ASCII then needs no UTF-8 check of its own.
struct ByteScan {
  size_t at = std::string_view::npos;  // npos when the byte does not occur
  size_t ascii = 0;                    // the bytes before `ascii` are below 0x80; at most `at`
};

ByteScan scan_for_byte(const char* data, size_t n, char separator) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(separator);
  const auto load = [p](size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
  };
  while (i + 16 <= n) {
    if (i + 32 <= n) {
      // Two blocks per test while they hold neither the separator nor a byte from 0x80.
      const __m128i a = load(i);
      const __m128i b = load(i + 16);
      const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(a, wanted), _mm_cmpeq_epi8(b, wanted));
      if (_mm_movemask_epi8(_mm_or_si128(hits, _mm_or_si128(a, b))) == 0) {
        i += 32;
        continue;
      }
    }
    const __m128i v = load(i);
    const auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, wanted)));
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (found != 0) {
      const int k = std::countr_zero(found);
      const unsigned high_before = high & ((1u << k) - 1);
      const int ascii = high_before != 0 ? std::countr_zero(high_before) : k;
      return {i + static_cast<size_t>(k), i + static_cast<size_t>(ascii)};
    }
    if (high != 0) {
      i += static_cast<size_t>(std::countr_zero(high));
      break;
    }
    i += 16;
  }
#endif
  for (; i < n && p[i] < 0x80; ++i) {
    if (p[i] == static_cast<unsigned char>(separator)) return {i, i};
  }
  // Past the ASCII prefix only the separator is looked for.
  const void* hit =
      i < n ? std::memchr(p + i, static_cast<unsigned char>(separator), n - i) : nullptr;
  if (hit == nullptr) return {std::string_view::npos, i};
  return {static_cast<size_t>(static_cast<const unsigned char*>(hit) - p), i};
}

// Raises MalformedUtf8 unless `bytes` is well-formed; the first `ascii` bytes are known ASCII.
void check_utf8(std::string_view bytes, size_t ascii) {
  if (ascii >= bytes.size()) return;
  const size_t bad = find_malformed_utf8(bytes.substr(ascii));
  if (bad != std::string_view::npos) throw MalformedUtf8(std::string(bytes.substr(ascii + bad)));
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

namespace {

// find_opt with the bytes before offset k already searched in vain.
Async<std::optional<int32_t>> find_from(ReaderBuffer& b, std::string_view separator, Reader& reader,
                                        int32_t k) {
  const auto m = static_cast<int32_t>(separator.size());
  if (m == 0) co_return 0;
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

}  // namespace

Async<std::optional<int32_t>> find_opt(ReaderBuffer& b, std::string_view separator,
                                       Reader& reader) {
  return find_from(b, separator, reader, 0);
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

namespace {

// The next piece when the read-ahead already holds its separator, consumed with it; otherwise
// false, with `searched` set to where a search must go on. A plain function: its values stay in
// registers instead of the coroutine frame.
bool take_buffered_piece(ReaderBuffer& b, std::string_view separator, std::string& text,
                         int32_t& searched) {
  const auto m = static_cast<int32_t>(separator.size());
  const char* live = b.data.get() + b.start;
  if (m == 1 && b.len >= 1) {
    // A one-byte separator is looked for in the same pass that learns whether the piece is ASCII.
    const ByteScan scan = scan_for_byte(live, static_cast<size_t>(b.len), separator[0]);
    if (scan.at == std::string_view::npos) {
      searched = b.len;
      return false;
    }
    const std::string_view piece(live, scan.at);
    check_utf8(piece, scan.ascii);
    text.assign(piece);
    consume(b, static_cast<int32_t>(scan.at) + 1);
    return true;
  }
  if (m > 1 && b.len >= m) {
    const std::string_view region(live, static_cast<size_t>(b.len));
    const size_t at = region.find(separator);
    if (at == std::string_view::npos) {
      searched = b.len - m + 1;
      return false;
    }
    check_utf8(region.substr(0, at), 0);
    text.assign(region.substr(0, at));
    consume(b, static_cast<int32_t>(at) + m);
    return true;
  }
  searched = 0;
  return false;
}

}  // namespace

Async<std::optional<std::string>> Reader::read_until(std::string_view separator) {
  ReaderBuffer& b = _get_internal_buffer();
  const auto m = static_cast<int32_t>(separator.size());
  // Most pieces are already in the read-ahead: found there, they cost no search coroutine.
  std::string text;
  int32_t searched = 0;
  if (take_buffered_piece(b, separator, text, searched)) co_return std::move(text);
  // The search goes on behind what was searched here: a long line is scanned once.
  const std::optional<int32_t> found = co_await find_from(b, separator, *this, searched);
  if (found) {
    text = decode_utf8(std::string_view(b.data.get() + b.start, *found));
    consume(b, *found + m);
    co_return std::move(text);
  }
  if (b.len == 0) co_return std::nullopt;
  text = decode_utf8(b.live());
  b.start = 0;
  b.len = 0;
  co_return std::move(text);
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
