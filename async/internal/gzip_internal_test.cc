/*
 * Checks the incremental gzip decoder against zlib, the gzip and pigz tools and streams assembled
 * bit by bit. Seeded corpora are compressed by a recipe, cut into pieces and passed through
 * decode_in_pieces, which follows the feeding loop a stream reader uses and reports the output,
 * whether the member ended and how much input was left over. Streams that a normal compressor
 * would not produce come from BitWriter and the block builders on top of it; bad_cases pairs such
 * streams, and damaged valid ones, with the error kind and message they must raise. The last tests
 * cover the tree builder, the CRC routines, bit reversal and the text forms of the error.
 */
#include "async/internal/gzip_internal.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace async::internal::gzip_internal {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The SplitMix64 step: the state moves on by a fixed odd constant and the result is a mix of it.
// It depends on nothing but the state, so a seed gives the same corpus on every run and a failure
// can be repeated.
std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

Bytes text_corpus(std::size_t size, std::uint64_t seed) {
  static const char* const words[] = {"the",    "gzip",      "decoder",  "window",   "history",
                                      "stream", "block",     "{\"id\":", "\"name\"", "value",
                                      "},",     "[1, 2, 3]", "lorem",    "ipsum",    "dolor",
                                      "sit",    "amet",      "network",  "reader",   "writer",
                                      "true",   "false",     "null",     "0.125"};
  // One random number drives a whole step through different bits of itself: the word from the full
  // value, the separator from bit 8 up, the rare letter run from bit 16 up.
  std::uint64_t state = seed;
  Bytes out;
  while (out.size() < size) {
    const std::uint64_t r = next_random(state);
    const char* word = words[r % std::size(words)];
    out.insert(out.end(), word, word + std::strlen(word));
    out.push_back((r >> 8) % 11 == 0 ? '\n' : ' ');
    // About one step in 97 adds 20 letters that are unlikely to have occurred before, which breaks
    // up the repeated words with literals.
    if ((r >> 16) % 97 == 0) {
      for (int i = 0; i < 20; ++i)
        out.push_back(static_cast<std::uint8_t>('a' + (r >> (i + 20)) % 26));
    }
  }
  // The loop stops at or past the wanted size, so the last word or run may be cut here to make the
  // length exact.
  out.resize(size);
  return out;
}

// Keeps only the low byte of each random number. Such data hardly compresses, so it exercises
// literals and stored data rather than copies.
Bytes random_corpus(std::size_t size, std::uint64_t seed) {
  std::uint64_t state = seed;
  Bytes out(size);
  for (auto& b : out)
    b = static_cast<std::uint8_t>(next_random(state));
  return out;
}

// The defaults describe a plain level 6 stream. Callers use designated initialisers, which must
// follow the declaration order of these fields, and `flush` has no effect while `flush_every` is
// 0.
struct ZlibOptions {
  int level = 6;
  int strategy = Z_DEFAULT_STRATEGY;
  int flush_every = 0;  // bytes of input between flushes, 0 for none
  int flush = Z_SYNC_FLUSH;
  // The optional member header fields; none when absent.
  const gz_header* header = nullptr;
};

Bytes zlib_gzip(const Bytes& data, const ZlibOptions& options) {
  z_stream z{};
  // Window bits of 15 ask for the full 32 KiB window, and adding 16 makes zlib write a gzip
  // wrapper instead of its own.
  EXPECT_EQ(deflateInit2(&z, options.level, Z_DEFLATED, 15 + 16, 8, options.strategy), Z_OK);
  // zlib accepts a header only between deflateInit2 and the first deflate call, and it keeps the
  // pointer, so the caller's gz_header must live until this function returns.
  if (options.header != nullptr) {
    EXPECT_EQ(deflateSetHeader(&z, const_cast<gz_header*>(options.header)), Z_OK);
  }
  // The bound is taken after the header is set so that it counts the optional fields. It does not
  // allow for flushes, which add bytes each time, hence the extra 64 bytes and an eighth of the
  // input.
  Bytes out(deflateBound(&z, data.size()) + 64 + data.size() / 8);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  std::size_t at = 0;
  for (;;) {
    // Without flushing the step is the whole input and the loop runs once. Empty input also works:
    // n is 0, `last` is true at once and deflate is called with Z_FINISH.
    const std::size_t step = options.flush_every > 0 ? options.flush_every : data.size();
    const std::size_t n = std::min(step, data.size() - at);
    z.next_in = const_cast<std::uint8_t*>(data.data() + at);
    z.avail_in = static_cast<uInt>(n);
    at += n;
    // The piece that reaches the end is finished rather than flushed. 600 bytes with flush_every
    // 100 give five flushes and then Z_FINISH on the sixth piece, with no empty piece after it.
    const bool last = at == data.size();
    const int result = deflate(&z, last ? Z_FINISH : options.flush);
    if (last) {
      EXPECT_EQ(result, Z_STREAM_END);
      break;
    }
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Output of an outside compressor run on `data` in a directory of this test's own.
// `keep_name` leaves the tool's default of writing the file name into the header.
Bytes tool_gzip(const char* tool, const Bytes& data, bool keep_name = false) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a string literal.
  char dir_template[] = "/tmp/gzip_internal_test.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  EXPECT_NE(dir, nullptr);
  const std::string input = std::string(dir) + "/input";
  const std::string output = std::string(dir) + "/input.gz";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the tool opens the file.
  std::ofstream(input, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // With -c the tool writes to standard output and leaves the input file in place; -n keeps the
  // name and time stamp out of the header.
  const std::string command =
      std::string(tool) + (keep_name ? " -6 -c " : " -n -6 -c ") + input + " > " + output;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream file(output, std::ios::binary);
  Bytes out((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // rmdir removes only an empty directory, so both files have to go first.
  std::remove(input.c_str());
  std::remove(output.c_str());
  rmdir(dir);
  return out;
}

// When `finished` is false the input ran out before the member's end; `output` then holds what was
// decoded so far and `unconsumed` keeps its default of 0.
struct Decoded {
  Bytes output;
  bool finished = false;
  std::size_t unconsumed = 0;  // bytes of the input the decoder left alone at the end
};

// Feeds `data` the way a stream reader does: pieces of `piece` bytes, `room` bytes of output per
// call, short tails staged in the decoder.
Decoded decode_in_pieces(const Bytes& data, std::size_t piece, std::size_t room) {
  // With pieces of one byte, the first nine header bytes are staged one at a time while the
  // minimum falls from 10 to 1; the tenth byte then meets the minimum and write sees the whole
  // header.
  Decoder decoder;
  Decoded result;
  Bytes out(room);
  std::size_t next = 0;
  std::span<const std::uint8_t> available;
  int idle_calls = 0;
  while (!decoder.is_finished()) {
    // Both sides can be 0: when the decoder needs no more input, write is called with an empty
    // span and can still deliver output.
    if (available.size() >= decoder.minimum_input_size()) {
      const WriteResult step = decoder.write(available, out);
      // Only the first `produced` bytes belong to this call. The rest of `out` is left from
      // earlier calls, because the buffer is reused.
      result.output.insert(result.output.end(), out.begin(), out.begin() + step.produced);
      available = available.subspan(step.consumed);
      if (step.consumed > 0 || step.produced > 0) {
        idle_calls = 0;
        continue;
      }
      // (0, 0) with enough input only follows a change of state: ask for the minimum again.
      if (!available.empty() && available.size() >= decoder.minimum_input_size()) {
        // A decoder stuck in one state would loop here for ever. The fourth idle call in a row is
        // reported as a failure instead.
        if (++idle_calls > 3) {
          ADD_FAILURE() << "no progress with " << available.size() << " bytes available";
          return result;
        }
        continue;
      }
    }
    // What is left here is shorter than the minimum, which write_partial_data requires. The staged
    // bytes count as consumed, so `available` is emptied and the next piece follows them directly.
    if (!available.empty()) decoder.write_partial_data(available);
    available = {};
    // The input ended inside the member. Returning with `finished` still false is how the
    // truncation test recognises this.
    if (next == data.size()) return result;
    const std::size_t n = std::min(piece, data.size() - next);
    available = std::span(data).subspan(next, n);
    next += n;
  }
  // A finished decoder must hold no staged bytes, since they would belong to whatever follows the
  // member and be lost to the caller. A further write must not take any input either.
  EXPECT_EQ(decoder.pending_len(), 0u);
  EXPECT_EQ(decoder.write(available, out).consumed, 0u);
  result.finished = true;
  // The undecoded rest of the current piece plus the pieces never handed over. Because the sum
  // does not depend on where the cuts fell, tests can compare it with an exact size.
  result.unconsumed = available.size() + (data.size() - next);
  return result;
}

// The reference decoder, stopping after the first member. The loop ends on any result but Z_OK, so
// damaged or truncated input leaves it too and then fails the Z_STREAM_END check.
Bytes zlib_inflate(const Bytes& data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  Bytes out;
  Bytes chunk(65536);
  z.next_in = const_cast<std::uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  int result;
  do {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    result = inflate(&z, Z_NO_FLUSH);
    // avail_out is the unused tail of the chunk, so the range ends where inflate stopped writing.
    out.insert(out.end(), chunk.begin(), chunk.end() - z.avail_out);
  } while (result == Z_OK);
  EXPECT_EQ(result, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// ---- Differential table: corpora and compressors against piece sizes and output room ----

struct Stream {
  std::string name;
  Bytes original;
  Bytes compressed;
};

// 90,000 bytes are more than two windows of 32,768, so the decoder's history has to wrap while
// this is decoded.
Bytes text_original() {
  return text_corpus(90'000, 1);
}
Bytes random_original() {
  return random_corpus(40'000, 2);
}
// One long run, which compressors encode as copies that overlap their own output: the source of a
// copy includes bytes the same copy has just written.
Bytes zeros_original() {
  return Bytes(100'000, 0);
}
// Compressible text, then noise, then text again, 75,000 bytes in all, so that a compressor has
// reason to change its coding within one stream.
Bytes mixed_original() {
  Bytes mixed = text_corpus(30'000, 3);
  const Bytes noise = random_corpus(5'000, 4);
  const Bytes text = text_original();
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  mixed.insert(mixed.end(), text.begin(), text.begin() + 40'000);
  return mixed;
}
Bytes large_original() {
  return text_corpus(400'000, 5);
}

// Holds functions instead of data, so listing the recipes costs nothing. The compressors,
// including the outside tools, run only when make_stream is called.
struct StreamRecipe {
  const char* name;
  Bytes (*original)();
  std::function<Bytes(const Bytes&)> compress;
};

// Each test program builds only the stream it decodes.
const std::vector<StreamRecipe>& stream_recipes() {
  // The position in this list is the parameter of GzipDifferential. The last three recipes need
  // the gzip and pigz programs to be found by the shell.
  static const std::vector<StreamRecipe> recipes = {
      {"text_level6", text_original, [](const Bytes& b) { return zlib_gzip(b, {}); }},
      {"text_level1", text_original, [](const Bytes& b) { return zlib_gzip(b, {.level = 1}); }},
      {"text_level9", text_original, [](const Bytes& b) { return zlib_gzip(b, {.level = 9}); }},
      {"text_stored", text_original, [](const Bytes& b) { return zlib_gzip(b, {.level = 0}); }},
      {"text_fixed", text_original,
       [](const Bytes& b) { return zlib_gzip(b, {.strategy = Z_FIXED}); }},
      {"text_huffman_only", text_original,
       [](const Bytes& b) { return zlib_gzip(b, {.strategy = Z_HUFFMAN_ONLY}); }},
      {"text_sync_flush", text_original,
       [](const Bytes& b) { return zlib_gzip(b, {.flush_every = 3000}); }},
      {"text_full_flush", text_original,
       [](const Bytes& b) { return zlib_gzip(b, {.flush_every = 7001, .flush = Z_FULL_FLUSH}); }},
      {"random_level6", random_original, [](const Bytes& b) { return zlib_gzip(b, {}); }},
      {"zeros_level6", zeros_original, [](const Bytes& b) { return zlib_gzip(b, {}); }},
      {"zeros_rle", zeros_original,
       [](const Bytes& b) { return zlib_gzip(b, {.strategy = Z_RLE}); }},
      {"mixed_level6", mixed_original, [](const Bytes& b) { return zlib_gzip(b, {}); }},
      {"mixed_sync_flush", mixed_original,
       [](const Bytes& b) { return zlib_gzip(b, {.level = 3, .flush_every = 1000}); }},
      {"empty", [] { return Bytes{}; }, [](const Bytes& b) { return zlib_gzip(b, {}); }},
      {"text_gzip_tool", text_original, [](const Bytes& b) { return tool_gzip("gzip", b); }},
      {"mixed_pigz_tool", mixed_original, [](const Bytes& b) { return tool_gzip("pigz", b); }},
      {"large_pigz_tool", large_original, [](const Bytes& b) { return tool_gzip("pigz", b); }},
  };
  return recipes;
}

Stream make_stream(const StreamRecipe& recipe) {
  // The original must be compressed before the return statement moves it into the result.
  Bytes original = recipe.original();
  Bytes compressed = recipe.compress(original);
  return {recipe.name, std::move(original), std::move(compressed)};
}

// A `piece` of 0 stands for the whole stream in one piece, whose size is not known until the
// stream is built.
struct Feeding {
  std::size_t piece;
  std::size_t room;
};

class GzipDifferential : public testing::TestWithParam<std::tuple<int, Feeding>> {};

TEST_P(GzipDifferential, DecodesLikeZlib) {
  const auto& [index, feeding] = GetParam();
  const Stream stream = make_stream(stream_recipes()[index]);
  // One more than the compressed size is enough for a single piece; decode_in_pieces cuts it down
  // to what is there.
  const std::size_t piece = feeding.piece == 0 ? stream.compressed.size() + 1 : feeding.piece;
  SCOPED_TRACE(stream.name);
  const Decoded decoded = decode_in_pieces(stream.compressed, piece, feeding.room);
  // These checks stop the test early because a comparison of the bytes says little if the member
  // did not end or the length is wrong.
  ASSERT_TRUE(decoded.finished);
  EXPECT_EQ(decoded.unconsumed, 0u);
  ASSERT_EQ(decoded.output.size(), stream.original.size());
  EXPECT_TRUE(decoded.output == stream.original);
  // zlib decodes the same stream in just one of the twelve feedings, which is enough to show that
  // the recipe itself made a valid stream.
  if (feeding.piece == 0 && feeding.room == 65536) {
    EXPECT_TRUE(zlib_inflate(stream.compressed) == stream.original);
  }
}

// GoogleTest allows only letters, digits and underscores in such names and needs them to be
// unique. Index 0 with Feeding{7, 13} becomes text_level6_piece7_room13.
std::string differential_name(const testing::TestParamInfo<std::tuple<int, Feeding>>& info) {
  const int index = std::get<0>(info.param);
  const Feeding feeding = std::get<1>(info.param);
  return stream_recipes()[index].name + std::string("_piece") +
         (feeding.piece == 0 ? std::string("All") : std::to_string(feeding.piece)) + "_room" +
         std::to_string(feeding.room);
}

// The 17 recipes times 12 feedings make 204 tests. Room for one byte makes the decoder stop inside
// copies, and pieces of one byte make it stop inside codes and header fields.
INSTANTIATE_TEST_SUITE_P(
    Streams, GzipDifferential,
    testing::Combine(testing::Range(0, static_cast<int>(stream_recipes().size())),
                     testing::Values(Feeding{1, 1}, Feeding{1, 13}, Feeding{1, 65536},
                                     Feeding{7, 1}, Feeding{7, 13}, Feeding{7, 65536},
                                     Feeding{4096, 1}, Feeding{4096, 13}, Feeding{4096, 65536},
                                     Feeding{0, 1}, Feeding{0, 13}, Feeding{0, 65536})),
    differential_name);

// Every piece size over short streams: the steps of one call that follow each other must see
// the bits the earlier steps left.
TEST(GzipDecoder, EveryPieceSizeOverShortStreams) {
  // The inputs are short because five streams, 64 piece sizes and four output sizes make 1,280
  // full decodes.
  const Bytes text = text_corpus(600, 21);
  const Bytes long_text = text_corpus(12'000, 22);
  const Bytes streams_to_try[] = {zlib_gzip(text, {}), zlib_gzip(text, {.strategy = Z_FIXED}),
                                  zlib_gzip(text, {.level = 0}),
                                  zlib_gzip(text, {.level = 6, .flush_every = 100}),
                                  zlib_gzip(long_text, {.level = 6, .flush_every = 1500})};
  for (const Bytes& stream : streams_to_try) {
    for (std::size_t piece = 1; piece <= 64; ++piece) {
      for (std::size_t room : {1, 2, 5, 4096}) {
        const Decoded decoded = decode_in_pieces(stream, piece, room);
        ASSERT_TRUE(decoded.finished) << piece << " " << room;
        // The address tells which stream this is: only the fifth was made from `long_text`. A
        // stream added to the array needs its expected text added here.
        ASSERT_TRUE(decoded.output == (&stream == &streams_to_try[4] ? long_text : text))
            << piece << " " << room;
      }
    }
  }
}

// The whole output in one call, with the output buffer exactly the decoded size: the fast loop
// runs to the end of the room and hands over to the careful steps.
TEST(GzipDecoder, OneCallIntoExactRoom) {
  for (const StreamRecipe& recipe : stream_recipes()) {
    const Stream stream = make_stream(recipe);
    SCOPED_TRACE(stream.name);
    Decoder decoder;
    // The spare byte keeps the room from ever being empty. Without it the `empty` recipe would
    // offer no room at all, and a write without room consumes nothing, not even the header.
    Bytes out(stream.original.size() + 1);
    std::size_t consumed = 0, produced = 0;
    int idle_calls = 0;
    while (!decoder.is_finished()) {
      const WriteResult step = decoder.write(std::span(stream.compressed).subspan(consumed),
                                             std::span(out).subspan(produced));
      if (step.consumed == 0 && step.produced == 0) {
        // The counter is not reset by progress here, so a whole stream may contain at most three
        // calls that return (0, 0).
        ASSERT_LT(++idle_calls, 4);
      }
      consumed += step.consumed;
      produced += step.produced;
    }
    EXPECT_EQ(consumed, stream.compressed.size());
    // Cutting to the produced length makes the comparison below check the length as well as the
    // bytes.
    out.resize(produced);
    EXPECT_TRUE(out == stream.original);
  }
}

// ---- Hand-made streams ----

// Bits least significant first; Huffman codes most significant bit first, as DEFLATE sends them.
class BitWriter {
 public:
  // For numbers such as header fields and extra bits. bits(1, 1) followed by bits(1, 2) sets bits
  // 0 and 1 and clears bit 2, so the first byte begins as 0x03.
  void bits(std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i)
      bit((value >> i) & 1);
  }
  // The same bits in the opposite order: code(4, 3) sends 1, 0, 0, while bits(4, 3) sends 0, 0, 1.
  // Using the wrong one gives a different symbol.
  void code(std::uint32_t code, unsigned length) {
    for (unsigned i = length; i-- > 0;)
      bit((code >> i) & 1);
  }
  // The fixed literal/length code of DEFLATE in its four ranges. 'a' (97) is 0x91 in 8 bits, 256
  // is 0 in 7 bits and 285 is 0xC5 in 8 bits. 286 and 287 also have codes here though no valid
  // stream uses them, which the error cases rely on.
  void fixed_literal(unsigned symbol) {
    if (symbol < 144) {
      code(0x30 + symbol, 8);
    } else if (symbol < 256) {
      code(0x190 + symbol - 144, 9);
    } else if (symbol < 280) {
      code(symbol - 256, 7);
    } else {
      code(0xC0 + symbol - 280, 8);
    }
  }
  // Pads with zero bits up to the next byte boundary and adds nothing if already there. A stored
  // block needs this before its length fields.
  void align() {
    while (used_ != 0)
      bit(0);
  }
  // Goes through bits, so it lands on a byte boundary only if align was called or the stream is
  // already aligned.
  void byte(std::uint8_t value) { bits(value, 8); }
  // Call this last: it pads the final byte and moves the buffer out of the writer.
  Bytes take() {
    align();
    return std::move(bytes_);
  }

 private:
  // Fills a byte from bit 0 upwards and appends a new one only when the first bit for it arrives,
  // so an aligned stream never ends in an unused byte.
  void bit(unsigned b) {
    if (used_ == 0) bytes_.push_back(0);
    bytes_.back() |= static_cast<std::uint8_t>(b << used_);
    used_ = (used_ + 1) % 8;
  }
  Bytes bytes_;
  // Bits taken in the last byte, 0 to 7. 0 means that the byte is full or that nothing has been
  // written.
  unsigned used_ = 0;
};

// Canonical codes (most significant bit first) for a list of code lengths.
std::vector<std::uint32_t> canonical_codes(const std::vector<int>& lengths) {
  // Shorter codes come first, and equal lengths go by symbol order. For lengths b=2, 256=2, a=3,
  // 257=3 the first code of length 2 is 0 and of length 3 is (0 + 2) << 1 = 4, which gives b=00,
  // 256=01, a=100, 257=101.
  int count[16] = {};
  for (int n : lengths)
    ++count[n];
  // Symbols of length 0 have no code. Left in the count, they would shift the first code of every
  // length.
  count[0] = 0;
  std::uint32_t next[16] = {};
  for (int n = 1; n < 16; ++n)
    next[n] = (next[n - 1] + count[n - 1]) << 1;
  std::vector<std::uint32_t> codes(lengths.size());
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s] > 0) codes[s] = next[lengths[s]]++;
  }
  return codes;
}

// The ten fixed bytes of a gzip header: magic, method 8 for DEFLATE, no flags, no time stamp, no
// extra flags, and 3 for Unix as the system.
const Bytes gzip_header = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};

// Wraps raw DEFLATE data as a valid member. The CRC-32 and then the size of the original follow,
// both with the lowest byte first, and both come from the caller's `original`, so a wrong
// expectation shows up as a trailer error.
Bytes member(const Bytes& deflate, const Bytes& original) {
  Bytes out = gzip_header;
  out.insert(out.end(), deflate.begin(), deflate.end());
  const std::uint32_t crc =
      static_cast<std::uint32_t>(crc32(0, original.data(), static_cast<uInt>(original.size())));
  const auto size = static_cast<std::uint32_t>(original.size());
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  return out;
}

// A dynamic block header whose code-length code gives symbols 0 to 15 four bits each; writes
// `lengths` (literal/length then distance) as plain code-length symbols.
void dynamic_header(BitWriter& w, bool final, const std::vector<int>& literal_lengths,
                    const std::vector<int>& distance_lengths) {
  // The counts are sent less their smallest values, 257 and 1, so the lists need at least that
  // many entries or the subtraction wraps round.
  w.bits(final ? 1 : 0, 1);
  w.bits(2, 2);
  w.bits(static_cast<std::uint32_t>(literal_lengths.size() - 257), 5);
  w.bits(static_cast<std::uint32_t>(distance_lengths.size() - 1), 5);
  w.bits(19 - 4, 4);
  static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  // Sixteen symbols of four bits use up the code space exactly, so the canonical code of symbol n
  // is n itself. That is why the loops below can write a length directly as its own code.
  for (int symbol : order)
    w.bits(symbol < 16 ? 4 : 0, 3);
  for (int n : literal_lengths)
    w.code(static_cast<std::uint32_t>(n), 4);
  for (int n : distance_lengths)
    w.code(static_cast<std::uint32_t>(n), 4);
}

// Holds either the output or the error. If decoding throws, `output` stays empty, even when some
// bytes had been decoded before.
struct Written {
  Bytes output;
  std::optional<FormatError> error;
};

Written decode_all(const Bytes& data) {
  Written result;
  try {
    Decoded decoded = decode_in_pieces(data, data.size() + 1, 65536);
    result.output = std::move(decoded.output);
  } catch (const FormatError& error) {
    result.error = error;
  }
  return result;
}

// Eight zero bytes take the place of the trailer. The streams built with this must fail inside the
// block, before the trailer's values matter, and the padding keeps them from simply running out of
// input.
Bytes with_header(const Bytes& deflate) {
  Bytes out = gzip_header;
  out.insert(out.end(), deflate.begin(), deflate.end());
  out.resize(out.size() + 8, 0);
  return out;
}

// A complete final block in the fixed code. The second member of a pair is ignored for literals,
// and the symbols are not checked, so invalid ones can be written on purpose.
Bytes fixed_block(std::initializer_list<std::pair<unsigned, unsigned>> symbols) {
  // Each pair: a literal/length symbol and, for lengths, a distance symbol (extra bits 0).
  BitWriter w;
  w.bits(1, 1);
  w.bits(1, 2);
  for (auto [symbol, distance] : symbols) {
    w.fixed_literal(symbol);
    if (symbol > 256) {
      // Length symbols 265 to 284 carry one to five extra bits: (265 - 261) / 4 = 1 and (284 -
      // 261) / 4 = 5. Symbol 285 carries none.
      if (symbol >= 265 && symbol < 285) w.bits(0, (symbol - 261) / 4);
      w.code(distance, 5);
      // Distance symbols 4 to 29 carry (4 - 2) / 2 = 1 up to (29 - 2) / 2 = 13 extra bits. 30 and
      // 31 have a five-bit code but no meaning, so nothing follows them.
      if (distance >= 4 && distance < 30) w.bits(0, (distance - 2) / 2);
    }
  }
  w.fixed_literal(256);
  return w.take();
}

// The body writes everything after the header, including the end-of-block code if it wants one. An
// empty body is enough where the trees themselves must be refused.
Bytes dynamic_block_with(const std::vector<int>& literal_lengths,
                         const std::vector<int>& distance_lengths,
                         const std::function<void(BitWriter&)>& body) {
  BitWriter w;
  dynamic_header(w, true, literal_lengths, distance_lengths);
  body(w);
  return w.take();
}

// Code-length code and symbols written by hand, for errors inside the code-length section.
Bytes code_length_block(unsigned hlit, unsigned hdist, const std::vector<int>& cl_lengths,
                        const std::vector<std::pair<unsigned, unsigned>>& symbols_with_extra) {
  BitWriter w;
  w.bits(1, 1);
  w.bits(2, 2);
  w.bits(hlit - 257, 5);
  w.bits(hdist - 1, 5);
  w.bits(19 - 4, 4);
  static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (int symbol : order)
    w.bits(static_cast<std::uint32_t>(cl_lengths[symbol]), 3);
  // canonical_codes only counts and does not check, so impossible lengths pass through and reach
  // the decoder.
  const auto codes = canonical_codes(cl_lengths);
  for (auto [symbol, extra] : symbols_with_extra) {
    w.code(codes[symbol], static_cast<unsigned>(cl_lengths[symbol]));
    // The repeat symbols are followed by 2, 3 or 7 extra bits, which add to a smallest count of 3,
    // 3 or 11.
    if (symbol == 16) w.bits(extra, 2);
    if (symbol == 17) w.bits(extra, 3);
    if (symbol == 18) w.bits(extra, 7);
  }
  return w.take();
}

// The code-length alphabet has 19 symbols; those not listed get length 0, which means unused.
std::vector<int> cl_lengths_of(std::initializer_list<std::pair<int, int>> pairs) {
  std::vector<int> lengths(19, 0);
  for (auto [symbol, length] : pairs)
    lengths[symbol] = length;
  return lengths;
}

// Literal/length lengths: literals 'a' and 'b' and end of block, 2 bits each... plus one length.
std::vector<int> small_literal_lengths() {
  // The codes come out as a=00, b=01, 256=10, and 11 stays free. The last entry, for symbol 257 (a
  // copy of length 3), is 0 until a test gives it a length.
  std::vector<int> lengths(258, 0);
  lengths['a'] = 2;
  lengths['b'] = 2;
  lengths[256] = 2;
  return lengths;
}

struct BadCase {
  std::string name;
  Bytes stream;
  FormatError::Kind kind;
  std::string message;
};

std::vector<BadCase> bad_cases() {
  using K = FormatError::Kind;
  std::vector<BadCase> cases;
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  const Bytes good = zlib_gzip(hello, {});

  Bytes bad_magic = good;
  // Only the second magic byte is changed, so a decoder that looked at the first alone would
  // accept this stream.
  bad_magic[1] = 0x8C;
  cases.push_back({"bad_magic", bad_magic, K::InvalidHeader, "invalid gzip magic"});
  Bytes bad_method = good;
  bad_method[2] = 7;
  cases.push_back({"bad_method", bad_method, K::InvalidHeader, "unsupported compression method"});
  // The three highest flag bits are reserved in gzip, and each is tried on its own.
  for (std::uint8_t flag : {0x20, 0x40, 0x80}) {
    Bytes flagged = good;
    flagged[3] = flag;
    cases.push_back({"flag_" + std::to_string(flag), flagged, K::InvalidHeader,
                     "reserved gzip header flags are set"});
  }
  gz_header named{};
  named.name = reinterpret_cast<Bytef*>(const_cast<char*>("hello.txt"));
  named.hcrc = 1;
  Bytes bad_header_crc = zlib_gzip(hello, {.header = &named});
  bad_header_crc[4] ^= 1;  // MTIME is covered by the header CRC
  cases.push_back(
      {"header_crc_mismatch", bad_header_crc, K::InvalidHeader, "gzip header CRC mismatch"});

  // 0x07 has the final bit set and both type bits set; type 3 is not defined.
  cases.push_back(
      {"reserved_block_type", with_header({0x07}), K::InvalidBlock, "invalid block type"});
  // A final stored block of length 5. Its complement would be 0xFFFA, sent as FA FF, so the FA FE
  // here does not match.
  cases.push_back({"stored_length_mismatch", with_header({0x01, 0x05, 0x00, 0xFA, 0xFE}),
                   K::InvalidBlock, "stored block length checksum mismatch"});

  // Code-length section errors.
  cases.push_back(
      {"repeat_without_previous",
       with_header(code_length_block(257, 1, cl_lengths_of({{16, 1}, {0, 1}}), {{16, 0}})),
       K::InvalidBlock, "invalid bit length repeat"});
  // Symbol 18 with extra 127 repeats zero 11 + 127 = 138 times. One repeat fits into the 257 + 1 =
  // 258 lengths, but the second would reach 276.
  cases.push_back({"repeat_past_end",
                   with_header(code_length_block(257, 1, cl_lengths_of({{18, 1}, {8, 1}}),
                                                 {{18, 127}, {18, 127}})),
                   K::InvalidBlock, "invalid bit length repeat"});
  // Three codes of one bit need 3/2 of the code space.
  cases.push_back(
      {"oversubscribed_code_length_code",
       with_header(code_length_block(257, 1, cl_lengths_of({{1, 1}, {2, 1}, {3, 1}}), {})),
       K::InvalidBlock, "oversubscribed huffman tree"});
  cases.push_back({"empty_code_length_code",
                   with_header(code_length_block(257, 1, cl_lengths_of({}), {})), K::InvalidBlock,
                   "empty huffman tree"});

  // The length of the end-of-block symbol is given to 'c', so the code keeps its shape and only
  // the missing symbol can be the cause of the error.
  std::vector<int> no_end = small_literal_lengths();
  no_end[256] = 0;
  no_end['c'] = 2;
  cases.push_back({"missing_end_of_block",
                   with_header(dynamic_block_with(no_end, {1, 1}, [](BitWriter&) {})),
                   K::InvalidBlock, "invalid code -- missing end-of-block"});
  cases.push_back({"empty_distance_tree",
                   with_header(dynamic_block_with(small_literal_lengths(), {0}, [](BitWriter&) {})),
                   K::InvalidBlock, "empty huffman tree"});
  // Five codes of two bits need 5/4 of the code space.
  std::vector<int> oversubscribed = small_literal_lengths();
  oversubscribed['c'] = 2;
  oversubscribed['d'] = 2;
  cases.push_back({"oversubscribed_literal_tree",
                   with_header(dynamic_block_with(oversubscribed, {1, 1}, [](BitWriter&) {})),
                   K::InvalidBlock, "oversubscribed huffman tree"});

  // An incomplete literal/length code: the unused code 11 matches nothing.
  cases.push_back({"unused_code",
                   with_header(dynamic_block_with(small_literal_lengths(), {1, 1},
                                                  [](BitWriter& w) { w.code(3, 2); })),
                   K::InvalidBlock, "invalid huffman code"});
  // A single distance code of one bit: the other bit value matches nothing.
  std::vector<int> with_length = small_literal_lengths();
  // Symbol 257 takes the free code 11, so the literal/length code is now complete and the error
  // can only come from the distance.
  with_length[257] = 2;
  cases.push_back({"unused_distance_code",
                   with_header(dynamic_block_with(with_length, {1},
                                                  [](BitWriter& w) {
                                                    w.code(0, 2);  // 'a'
                                                    w.code(3, 2);  // length 3
                                                    w.code(1, 1);  // no such distance
                                                  })),
                   K::InvalidBlock, "invalid huffman code"});

  // A copy from distance 1 before any output exists.
  cases.push_back({"distance_before_output", with_header(fixed_block({{257, 0}})), K::InvalidBlock,
                   "invalid distance too far back"});
  // Distance symbol 1 means distance 2, but only one byte has been written, so this is the nearest
  // distance that must fail.
  cases.push_back({"distance_past_output", with_header(fixed_block({{'a', 0}, {257, 1}})),
                   K::InvalidBlock, "invalid distance too far back"});
  cases.push_back({"distance_code_30", with_header(fixed_block({{'a', 0}, {257, 30}})),
                   K::InvalidBlock, "invalid distance code"});
  cases.push_back({"distance_code_31", with_header(fixed_block({{'a', 0}, {257, 31}})),
                   K::InvalidBlock, "invalid distance code"});
  cases.push_back({"length_code_286", with_header(fixed_block({{286, 0}})), K::InvalidBlock,
                   "invalid literal/length code"});
  cases.push_back({"length_code_287", with_header(fixed_block({{287, 0}})), K::InvalidBlock,
                   "invalid literal/length code"});

  Bytes bad_crc = good;
  // The trailer is the last eight bytes, with the CRC in the first four. Flipping a bit is sure to
  // change the value, which storing a fixed byte would not be.
  bad_crc[bad_crc.size() - 8] ^= 1;
  cases.push_back({"bad_crc", bad_crc, K::InvalidTrailer, "gzip trailer CRC32 mismatch"});
  Bytes bad_size = good;
  // The CRC stays right, so the error must come from the size check.
  bad_size[bad_size.size() - 4] ^= 1;
  cases.push_back({"bad_size", bad_size, K::InvalidTrailer, "gzip trailer input size mismatch"});
  return cases;
}

TEST(GzipDecoder, BadStreamsRaiseTheirErrors) {
  for (const BadCase& c : bad_cases()) {
    SCOPED_TRACE(c.name);
    // The error must not depend on how the input is cut: pieces of one and three bytes go through
    // staging, and the last size gives the whole stream at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.stream.size()}) {
      try {
        decode_in_pieces(c.stream, piece, 64);
        ADD_FAILURE() << "no error with pieces of " << piece;
      } catch (const FormatError& error) {
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.message, c.message);
      }
    }
  }
}

TEST(GzipDecoder, HandMadeStreamsDecode) {
  // The hand-made dynamic block writer itself, on a valid block: "abba" then a copy.
  std::vector<int> lengths = small_literal_lengths();
  // With these lengths b=00, 256=01, a=100 and 257=101. A quarter of the code space stays unused,
  // which the decoder accepts.
  lengths[257] = 3;
  lengths['a'] = 3;
  const Bytes deflate = dynamic_block_with(lengths, {1, 1}, [&](BitWriter& w) {
    const auto codes = canonical_codes(lengths);
    for (unsigned s : {'a', 'b', 'b', 'a'})
      w.code(codes[s], lengths[s]);
    w.code(codes[257], 3);  // length 3
    w.code(1, 1);           // distance code 1: distance 2
    w.code(codes[256], 2);
  });
  // The copy takes three bytes from two back. After "abba" it reads 'b', 'a' and then the 'b' it
  // has just written, so it overlaps itself.
  const Bytes expected = {'a', 'b', 'b', 'a', 'b', 'a', 'b'};
  const Written written = decode_all(member(deflate, expected));
  ASSERT_FALSE(written.error) << written.error->to_repr();
  EXPECT_TRUE(written.output == expected);
}

TEST(GzipDecoder, TruncatedStreamsNeverFinish) {
  const Bytes text = text_corpus(20'000, 9);
  const Bytes compressed = zlib_gzip(text, {});
  // The cuts fall before the header, inside it, right after it, one byte into the DEFLATE data,
  // halfway, just before the trailer and one byte before the end.
  for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{10}, std::size_t{11},
                          compressed.size() / 2, compressed.size() - 8, compressed.size() - 1}) {
    const Bytes truncated(compressed.begin(), compressed.begin() + cut);
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      const Decoded decoded = decode_in_pieces(truncated, piece, 65536);
      EXPECT_FALSE(decoded.finished) << cut;
      // Whatever was decoded before the input ran out must still be a correct start of the text.
      EXPECT_TRUE(std::equal(decoded.output.begin(), decoded.output.end(), text.begin()));
    }
  }
}

TEST(GzipDecoder, HelloFromTheGzipTool) {
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  const Bytes compressed = tool_gzip("gzip", hello);
  Decoder decoder;
  Bytes out(64);
  const WriteResult step = decoder.write(compressed, out);
  EXPECT_EQ(step.consumed, compressed.size());
  EXPECT_EQ(step.produced, 5u);
  EXPECT_TRUE(decoder.is_finished());
  EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "hello");
  // The trailer state holds the CRC register before its final inversion, so it has to be inverted
  // to compare with zlib's value.
  EXPECT_EQ(~decoder.trailer().crc, crc32(0, hello.data(), 5));
  EXPECT_EQ(decoder.trailer().size, 5u);
}

// The optional header fields (RFC 1952: extra field, file name, comment, header CRC, and the
// text hint) are passed over in any combination, whatever the size of the pieces fed.
TEST(GzipDecoder, OptionalHeaderFieldsArePassedOver) {
  const Bytes text = text_corpus(3'000, 31);
  // 300 does not fit into one byte, so both bytes of the extra field's length matter.
  Bytes extra(300, 'x');
  std::string long_name(5000, 'n');
  // The gz_header only points at `extra` and at the strings, so these must outlive the compression
  // below. A null name or comment leaves the field out.
  auto header = [&](bool with_extra, const char* name, const char* comment, bool hcrc,
                    int text_hint) {
    gz_header h{};
    h.text = text_hint;
    if (with_extra) {
      h.extra = extra.data();
      h.extra_len = static_cast<uInt>(extra.size());
    }
    h.name = reinterpret_cast<Bytef*>(const_cast<char*>(name));
    h.comment = reinterpret_cast<Bytef*>(const_cast<char*>(comment));
    h.hcrc = hcrc ? 1 : 0;
    return h;
  };
  // The empty comment in the last header is not a null one: zlib writes the field as a single
  // terminating zero, so the decoder must pass a field without text.
  const gz_header headers[] = {
      header(false, "hello.txt", nullptr, false, 0), header(true, nullptr, nullptr, false, 0),
      header(false, nullptr, "a comment", false, 1), header(false, nullptr, nullptr, true, 0),
      header(true, "name", "comment", true, 1),      header(false, long_name.c_str(), "", true, 0),
  };
  for (const gz_header& h : headers) {
    const Bytes compressed = zlib_gzip(text, {.header = &h});
    for (std::size_t piece : {1, 2, 3, 7, 64, 100000}) {
      const Decoded decoded = decode_in_pieces(compressed, piece, 4096);
      ASSERT_TRUE(decoded.finished) << piece << " flags " << int(compressed[3]);
      EXPECT_TRUE(decoded.output == text) << piece << " flags " << int(compressed[3]);
      EXPECT_EQ(decoded.unconsumed, 0u);
    }
  }
  // The gzip tool writes the file's name (FNAME) unless told not to.
  const Bytes named = tool_gzip("gzip", text, true);
  ASSERT_NE(named[3] & 0x08, 0);
  const Decoded decoded = decode_in_pieces(named, 5, 4096);
  ASSERT_TRUE(decoded.finished);
  EXPECT_TRUE(decoded.output == text);
}

TEST(GzipDecoder, StopsAfterTheFirstMember) {
  const Bytes first = text_corpus(50'000, 11);
  const Bytes second = text_corpus(1'000, 12);
  Bytes both = zlib_gzip(first, {});
  const std::size_t first_size = both.size();
  const Bytes more = zlib_gzip(second, {});
  both.insert(both.end(), more.begin(), more.end());

  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, both.size()}) {
    const Decoded decoded = decode_in_pieces(both, piece, 65536);
    ASSERT_TRUE(decoded.finished);
    EXPECT_TRUE(decoded.output == first);
    // The start of the second member may arrive in the same piece as the end of the first. It must
    // be counted as left over and not be taken in by the decoder.
    EXPECT_EQ(decoded.unconsumed, both.size() - first_size) << piece;
  }
  Decoder decoder;
  // The spare 100 bytes show that the decoder stops because the member ended and not because the
  // room was full.
  Bytes out(first.size() + 100);
  const WriteResult step = decoder.write(both, out);
  EXPECT_EQ(step.consumed, first_size);
  EXPECT_TRUE(decoder.is_finished());
  EXPECT_EQ(decoder.write(std::span(both).subspan(first_size), out).consumed, 0u);
}

TEST(GzipDecoder, NoOutputRoomConsumesNothing) {
  const Bytes compressed = zlib_gzip(text_corpus(1000, 13), {});
  Decoder decoder;
  const WriteResult step = decoder.write(compressed, {});
  EXPECT_EQ(step.consumed, 0u);
  EXPECT_EQ(step.produced, 0u);
  // The complete header was on offer, yet the state has not moved, so the same input can be given
  // again with room.
  EXPECT_EQ(decoder.state(), DecodeState::MemberHeader);
}

TEST(GzipDecoder, LargeStoredBlockFeedsTheWindow) {
  // A stored block of 65 535 bytes, then a fixed block copying from 32 768 bytes back.
  const Bytes stored = random_corpus(65'535, 14);
  BitWriter w;
  w.bits(0, 1);
  w.bits(0, 2);
  w.align();
  // The length 0xFFFF and its complement 0x0000, lowest byte first.
  w.byte(0xFF);
  w.byte(0xFF);
  w.byte(0x00);
  w.byte(0x00);
  for (std::uint8_t b : stored)
    w.byte(b);
  // The stored bytes end on a byte boundary, so the next block starts without padding.
  w.bits(1, 1);
  w.bits(1, 2);
  w.fixed_literal(285);  // length 258
  w.code(29, 5);         // distance 24 577 + 8191
  w.bits(8191, 13);
  w.fixed_literal(256);
  Bytes expected = stored;
  // The index moves with the growing vector, so the source stays exactly 32,768 bytes behind, the
  // largest distance DEFLATE allows.
  for (int i = 0; i < 258; ++i)
    expected.push_back(expected[expected.size() - 32768]);
  const Bytes stream = member(w.take(), expected);
  // With room for 1 or 13 bytes the source of the copy was delivered by earlier calls and must
  // come from the decoder's own history. 70,000 holds all 65,535 + 258 = 65,793 bytes in one
  // buffer.
  for (std::size_t room : {std::size_t{1}, std::size_t{13}, std::size_t{70'000}}) {
    const Decoded decoded = decode_in_pieces(stream, stream.size(), room);
    ASSERT_TRUE(decoded.finished);
    EXPECT_TRUE(decoded.output == expected) << room;
  }
}

TEST(GzipDecoder, MinimumInputSizes) {
  Decoder decoder;
  EXPECT_EQ(decoder.raw_minimum_input_size(), 10u);
  const Bytes compressed = zlib_gzip(text_corpus(5000, 15), {});
  Bytes out(100'000);
  // Staging 4 of the 10 header bytes leaves 10 - 4 = 6 to supply, while the raw minimum stays the
  // same.
  decoder.write_partial_data(std::span(compressed).first(4));
  EXPECT_EQ(decoder.pending_len(), 4u);
  EXPECT_EQ(decoder.minimum_input_size(), 6u);
  // The staged bytes and the next six complete the header; the decoder then stops.
  const WriteResult step = decoder.write(std::span(compressed).subspan(4, 6), out);
  EXPECT_EQ(step.consumed, 6u);
  EXPECT_EQ(decoder.pending_len(), 0u);
  EXPECT_EQ(decoder.state(), DecodeState::BlockHeader);
  EXPECT_EQ(decoder.raw_minimum_input_size(), 1u);
}

TEST(GzipDecoder, StagingTooMuchAborts) {
  // Ten bytes equal the minimum of a new decoder, and a staged tail must be shorter than that. The
  // body runs in a child process, so the abort does not end the test program.
  EXPECT_DEATH(
      {
        Decoder decoder;
        const Bytes ten(10, 0);
        decoder.write_partial_data(ten);
      },
      "runtime internal");
}

// ---- Trees, CRC and error forms ----

TEST(HuffmanTree, RejectsImpossibleLengths) {
  struct Case {
    std::vector<int> lengths;
    std::string message;
  };
  const Case cases[] = {
      {{1, 16}, "invalid huffman code length"},
      {{-1, 1}, "invalid huffman code length"},
      {{0, 0, 0}, "empty huffman tree"},
      {{1, 1, 1}, "oversubscribed huffman tree"},
      {{2, 2, 2, 2, 2}, "oversubscribed huffman tree"},
  };
  // Reaching the line after the call means that no error was raised, so the case is reported by
  // the message it should have given.
  for (const Case& c : cases) {
    try {
      build_huffman_tree(c.lengths, Alphabet::CodeLength);
      ADD_FAILURE() << c.message;
    } catch (const FormatError& error) {
      EXPECT_EQ(error.kind, FormatError::Kind::InvalidBlock);
      EXPECT_EQ(error.message, c.message);
    }
  }
  // Incomplete codes are accepted.
  EXPECT_EQ(build_huffman_tree(std::vector<int>{1}, Alphabet::CodeLength).max_bits, 1u);
  // Codes of 3 and 15 bits leave most of the code space unused, and the zero length is skipped.
  // The longest possible length must still be reported.
  EXPECT_EQ(build_huffman_tree(std::vector<int>{0, 3, 15}, Alphabet::Distance).max_bits, 15u);
}

TEST(Crc32, MatchesZlibAtEveryLengthAndOffset) {
  const Bytes data = random_corpus(5000, 16);
  // Seventeen offsets cover every alignment to 16 bytes and come back to the first.
  for (std::size_t offset = 0; offset < 17; ++offset) {
    // Lengths rise by one up to 300, then by 97. The dense part passes the 128 bytes at which
    // folding may start and covers every remainder after blocks of 16 that the tables must finish.
    for (std::size_t length = 0; offset + length <= data.size(); length += length < 300 ? 1 : 97) {
      const auto view = std::span(data).subspan(offset, length);
      const auto expected =
          static_cast<std::uint32_t>(crc32(0, view.data(), static_cast<uInt>(view.size())));
      // The two forms are checked separately, because crc32_update uses folding only on processors
      // that have it and the table form must be right on its own.
      ASSERT_EQ(~crc32_update(0xFFFFFFFF, view), expected) << offset << " " << length;
      ASSERT_EQ(~crc32_update_tables(0xFFFFFFFF, view), expected) << offset << " " << length;
    }
  }
  const Bytes large = random_corpus(1 << 20, 17);
  EXPECT_EQ(~crc32_update(0xFFFFFFFF, large), crc32(0, large.data(), 1 << 20));
}

TEST(Crc32, Tables) {
  EXPECT_EQ(make_crc32_table(0)[0], 0u);
  EXPECT_EQ(make_crc32_table(0)[1], 0x77073096u);
  EXPECT_EQ(make_crc32_table(0)[255], 0x2D02EF8Du);
  // Table 1 is table 0 followed by one zero byte.
  const auto t0 = make_crc32_table(0);
  const auto t1 = make_crc32_table(1);
  for (std::uint32_t i = 0; i < 256; ++i) {
    // The right side is the table step for a zero byte applied to a table 0 entry. The eight-byte
    // step needs this relation so that its lookups can be combined.
    EXPECT_EQ(t1[i], t0[t0[i] & 0xFF] ^ (t0[i] >> 8));
  }
}

TEST(GzipBits, ReverseBits) {
  EXPECT_EQ(reverse_bits(0b1, 1), 0b1u);
  EXPECT_EQ(reverse_bits(0b110, 3), 0b011u);
  // The count matters: 1011 taken as five bits is 01011, which reverses to 11010.
  EXPECT_EQ(reverse_bits(0b1011, 5), 0b11010u);
  EXPECT_EQ(reverse_bits(0x7FFF, 15), 0x7FFFu);
}

TEST(FormatErrorText, PathAndDebugForms) {
  const FormatError header(FormatError::Kind::InvalidHeader, "invalid gzip magic");
  // The path leaves out the message, so code that compares this text sees only the kind of error;
  // the message appears in the debug form, in quotes.
  EXPECT_STREQ(header.what(), "wrenfold/async/internal/gzip_internal.FormatError.InvalidHeader");
  EXPECT_EQ(header.to_repr(), "InvalidHeader(\"invalid gzip magic\")");
  const FormatError block(FormatError::Kind::InvalidBlock, "x");
  EXPECT_EQ(block.to_string(), "wrenfold/async/internal/gzip_internal.FormatError.InvalidBlock");
  EXPECT_EQ(FormatError(FormatError::Kind::InvalidTrailer, "t").to_string(),
            "wrenfold/async/internal/gzip_internal.FormatError.InvalidTrailer");
}

}  // namespace
}  // namespace async::internal::gzip_internal
