// Decodes arbitrary input in pieces of varying size with varying output room; must never crash,
// and when both this decoder and zlib accept the member, both give the same bytes and stop at the
// same place.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "async/internal/gzip_internal.h"

namespace {

using async::internal::gzip_internal::Decoder;
using async::internal::gzip_internal::FormatError;
using async::internal::gzip_internal::WriteResult;

// Bounds the memory an input that expands enormously can use. It is tested between steps, so the
// output can pass it by up to one buffer.
constexpr std::size_t output_cap = 1 << 20;

struct Result {
  bool finished = false;
  std::size_t consumed = 0;
  std::vector<std::uint8_t> output;
};

// Feeds the decoder pieces of 1 to 300 bytes with 1 to 4096 bytes of output room. The sizes derive
// from `seed` alone, so the same input repeats the same run.
Result ours(std::span<const std::uint8_t> data, std::uint32_t seed) {
  Result result;
  Decoder decoder;
  // The xorshift steps below would stay at zero forever if they started there; setting the low bit
  // prevents that.
  std::uint32_t state = seed | 1;
  auto random = [&](std::uint32_t bound) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return 1 + state % bound;
  };
  std::vector<std::uint8_t> out(4096);
  std::size_t next = 0;
  std::span<const std::uint8_t> available;
  int idle_calls = 0;
  try {
    while (!decoder.is_finished() && result.output.size() < output_cap) {
      if (available.size() >= decoder.minimum_input_size()) {
        const auto room = std::span(out).first(random(4096));
        const WriteResult step = decoder.write(available, room);
        // Checked before the counts are used, since they bound the copy from `room` and the
        // subspan below.
        if (step.consumed > available.size() || step.produced > room.size()) std::abort();
        result.output.insert(result.output.end(), room.begin(), room.begin() + step.produced);
        available = available.subspan(step.consumed);
        result.consumed += step.consumed;
        if (step.consumed > 0 || step.produced > 0) {
          idle_calls = 0;
          continue;
        }
        if (!available.empty() && available.size() >= decoder.minimum_input_size()) {
          // Three calls in a row without progress are tolerated; the fourth aborts.
          if (++idle_calls > 3) std::abort();  // the decoder promised progress
          continue;
        }
      }
      if (!available.empty()) {
        // A rest shorter than the decoder's minimum is handed over for it to hold, and counts as
        // consumed, before the next piece replaces it.
        decoder.write_partial_data(available);
        result.consumed += available.size();
      }
      available = {};
      // The input ended before the member did, so `finished` stays false and nothing is compared.
      if (next == data.size()) return result;
      const std::size_t n = std::min<std::size_t>(random(300), data.size() - next);
      available = data.subspan(next, n);
      next += n;
    }
  } catch (const FormatError&) {
    return result;
  }
  result.finished = decoder.is_finished();
  return result;
}

Result zlib(std::span<const std::uint8_t> data) {
  Result result;
  z_stream z{};
  // 15 selects the largest window, and adding 16 makes zlib accept a gzip wrapper only.
  if (inflateInit2(&z, 15 + 16) != Z_OK) std::abort();
  z.next_in = const_cast<std::uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  std::vector<std::uint8_t> chunk(65536);
  int status;
  do {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&z, Z_NO_FLUSH);
    // `avail_out` is the room left over: with 1000 left, the first 64536 bytes are appended.
    result.output.insert(result.output.end(), chunk.begin(), chunk.end() - z.avail_out);
  } while (status == Z_OK && result.output.size() < output_cap);
  result.finished = status == Z_STREAM_END;
  result.consumed = z.total_in;
  inflateEnd(&z);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t seed = 0;
  for (int i = 0; i < 4; ++i)
    seed = (seed << 8) | data[i];
  const std::span<const std::uint8_t> input(data + 4, size - 4);
  const Result a = ours(input, seed);
  if (!a.finished) return 0;
  const Result b = zlib(input);
  if (!b.finished) return 0;
  // Reached only when both decoders finished, so a disagreement about whether the input is valid
  // is not reported. Comparing `consumed` also catches a different idea of where the member ends
  // when other bytes follow it.
  if (a.output != b.output || a.consumed != b.consumed) std::abort();
  return 0;
}
