// Decoding 64 MiB of mixed text and JSON, compressed by zlib at level 6, against zlib's inflate
// and libdeflate's whole-buffer decompressor. Throughput counts decoded bytes.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "async/internal/gzip_internal.h"

namespace {

using async::internal::gzip_internal::Decoder;
using async::internal::gzip_internal::WriteResult;

// The input shared by the benchmarks. After compression only the size of `original` is used, as
// the expected output length and for the throughput figure.
struct Corpus {
  std::vector<std::uint8_t> original;
  std::vector<std::uint8_t> compressed;
};

// The state is a counter advanced by a fixed step, and the result is a mix of its bits. Unsigned
// overflow wraps, so a given seed yields the same sequence each time.
std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

// Prose paragraphs and JSON records in turn, from a fixed seed.
std::vector<std::uint8_t> mixed_text(std::size_t size) {
  static const char* const words[] = {
      "the",     "of",      "and",        "stream",   "request", "response", "buffer",  "window",
      "decoder", "session", "agent",      "tool",     "model",   "reply",    "content", "token",
      "network", "header",  "connection", "timeout",  "retry",   "event",    "with",    "from",
      "a",       "is",      "was",        "for",      "into",    "between",  "under",   "over",
      "quickly", "slowly",  "carefully",  "returned", "failed",  "opened",   "closed",  "written"};
  std::uint64_t state = 42;
  std::string out;
  out.reserve(size + 1024);
  auto word = [&] { return words[next_random(state) % std::size(words)]; };
  while (out.size() < size) {
    // About one item in three is a paragraph of 2 to 6 sentences with 6 to 17 words each; the
    // others are single JSON lines.
    if (next_random(state) % 3 == 0) {
      const int sentences = 2 + static_cast<int>(next_random(state) % 5);
      for (int s = 0; s < sentences; ++s) {
        const int count = 6 + static_cast<int>(next_random(state) % 12);
        for (int w = 0; w < count; ++w) {
          out += word();
          // Words are separated by a space, and the last one of a sentence gets a full stop and a
          // space.
          out += w + 1 < count ? " " : ". ";
        }
      }
      out += "\n\n";
    } else {
      char record[320];
      // One random number feeds all numeric fields. If its last six digits are 123456, the id is
      // 123456 and the score 23456 / 1000, printed as 23.4560.
      const std::uint64_t r = next_random(state);
      std::snprintf(record, sizeof record,
                    "{\"id\":%llu,\"name\":\"%s %s\",\"tags\":[\"%s\",\"%s\"],\"score\":%.4f,"
                    "\"active\":%s,\"count\":%u}\n",
                    static_cast<unsigned long long>(r % 1000000), word(), word(), word(), word(),
                    static_cast<double>(r % 100000) / 1000.0, (r >> 20) & 1 ? "true" : "false",
                    static_cast<unsigned>((r >> 24) % 5000));
      out += record;
    }
  }
  // The loop stops only after passing `size`, so the last item may be cut in the middle.
  out.resize(size);
  return {out.begin(), out.end()};
}

// Built on the first call and kept until exit. The benchmarks fetch it before their timed loop, so
// generating and compressing are not measured.
const Corpus& corpus() {
  static const Corpus value = [] {
    Corpus c;
    c.original = mixed_text(std::size_t{64} << 20);
    z_stream z{};
    // Window bits 15 select the largest window, and the added 16 makes zlib write a gzip header
    // and trailer instead of its own.
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialised stream. Its worst-case size lets a single Z_FINISH call
    // complete, so any result but Z_STREAM_END is fatal.
    c.compressed.resize(deflateBound(&z, c.original.size()));
    z.next_in = c.original.data();
    z.avail_in = static_cast<uInt>(c.original.size());
    z.next_out = c.compressed.data();
    z.avail_out = static_cast<uInt>(c.compressed.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    // Trims the buffer to the real length, so that decoders see no bytes after the trailer.
    c.compressed.resize(z.total_out);
    deflateEnd(&z);
    return c;
  }();
  return value;
}

// Compares the length only, not the content. A mismatch marks the run as failed, so a wrong decode
// is not reported as a speed.
void check_size(benchmark::State& state, std::size_t produced) {
  if (produced != corpus().original.size()) state.SkipWithError("decoded size differs");
}

void BM_GzipInflate_Ours(benchmark::State& state) {
  const Corpus& c = corpus();
  // The end of the last block and the trailer are read only with output room left.
  std::vector<std::uint8_t> out(c.original.size() + 1);
  for (auto _ : state) {
    // A fresh decoder per iteration, so its setup is part of the measured time, as inflateInit2 is
    // for zlib.
    Decoder decoder;
    std::size_t consumed = 0;
    std::size_t produced = 0;
    while (!decoder.is_finished()) {
      const WriteResult step = decoder.write(std::span(c.compressed).subspan(consumed),
                                             std::span(out).subspan(produced));
      // With all input consumed and no progress, the stream is incomplete and the loop would never
      // end. Leaving it lets check_size report the short output.
      if (step.consumed == 0 && step.produced == 0 && consumed == c.compressed.size()) break;
      consumed += step.consumed;
      produced += step.produced;
    }
    check_size(state, produced);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.original.size()));
}

void BM_GzipInflate_Zlib(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<std::uint8_t> out(c.original.size());
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    // zlib declares next_in without const by default, but inflate does not write to its input.
    z.next_in = const_cast<std::uint8_t*>(c.compressed.data());
    z.avail_in = static_cast<uInt>(c.compressed.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // All input and the full output room are supplied at once, so one call must reach the end of
    // the stream.
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("zlib failed");
    check_size(state, z.total_out);
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.original.size()));
}

void BM_GzipInflate_Libdeflate(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<std::uint8_t> out(c.original.size());
  // Allocated once and reused for all iterations, so its allocation stays outside the timing,
  // unlike the per-iteration setup of the other two.
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    std::size_t produced = 0;
    // Passing &produced makes libdeflate accept output shorter than the buffer and report its
    // length, which check_size then compares.
    if (libdeflate_gzip_decompress(decompressor, c.compressed.data(), c.compressed.size(),
                                   out.data(), out.size(), &produced) != LIBDEFLATE_SUCCESS) {
      state.SkipWithError("libdeflate failed");
    }
    check_size(state, produced);
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_decompressor(decompressor);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.original.size()));
}

// As a stream reader decodes: 64 KiB of output room per call, the output handed on each time.
void BM_GzipInflateChunked_Ours(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<std::uint8_t> out(64 * 1024);
  for (auto _ : state) {
    Decoder decoder;
    std::size_t consumed = 0;
    std::size_t produced = 0;
    while (!decoder.is_finished()) {
      // Each call gets the whole buffer again and overwrites the previous piece; `produced` only
      // counts the total.
      const WriteResult step = decoder.write(std::span(c.compressed).subspan(consumed), out);
      if (step.consumed == 0 && step.produced == 0 && consumed == c.compressed.size()) break;
      consumed += step.consumed;
      produced += step.produced;
      benchmark::DoNotOptimize(out.data());
    }
    check_size(state, produced);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.original.size()));
}

void BM_GzipInflateChunked_Zlib(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<std::uint8_t> out(64 * 1024);
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    z.next_in = const_cast<std::uint8_t*>(c.compressed.data());
    z.avail_in = static_cast<uInt>(c.compressed.size());
    int result;
    // Only the output room is renewed on each turn, as zlib advances next_in itself. Z_OK means
    // more is to come; the end of the stream or any error leaves the loop.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      result = inflate(&z, Z_NO_FLUSH);
      benchmark::DoNotOptimize(out.data());
    } while (result == Z_OK);
    if (result != Z_STREAM_END) state.SkipWithError("zlib failed");
    // total_out adds up over all calls, so it is the full decoded length although the buffer holds
    // only the last piece.
    check_size(state, z.total_out);
    inflateEnd(&z);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.original.size()));
}

BENCHMARK(BM_GzipInflate_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipInflate_Zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipInflate_Libdeflate)->Unit(benchmark::kMillisecond);
// The chunked pair has no libdeflate counterpart, since that library decompresses whole buffers
// only.
BENCHMARK(BM_GzipInflateChunked_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipInflateChunked_Zlib)->Unit(benchmark::kMillisecond);

}  // namespace
