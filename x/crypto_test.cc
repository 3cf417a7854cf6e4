/*
 * Checks the SHA-256 context and the hex writer against known digests, against differently split
 * input and against the sha256sum program. The parameterised tests run once per block compressor:
 * the fixture swaps the process-wide selection before a test and puts it back afterwards. The
 * plain tests at the end run with whatever is selected then, and the last one depends on that
 * restoring.
 */
#include "x/crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "x/internal/sha256_compress.h"

namespace {

using x::crypto::bytes_to_hex_string;
using x::crypto::SHA256;
namespace internal = x::crypto::internal;

std::string hex_of(std::string_view message) {
  return bytes_to_hex_string(x::crypto::sha256(message));
}

// Bytes (131 i + 7) mod 256, a pattern without period 64 so block mix-ups show.
std::string pattern(std::size_t length) {
  std::string bytes(length, '\0');
  // The sequence repeats after 256 bytes, or four blocks. Bytes 64 places apart differ by 131 * 64
  // mod 256 = 192, so neighbouring blocks are never equal.
  for (std::size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<char>((i * 131 + 7) % 256);
  return bytes;
}

struct Implementation {
  // Ends up in the test's name, where gtest accepts letters, digits and underscores, and in the
  // name of a temporary directory.
  const char* name;
  internal::CompressBlocks compress;
  bool needs_sha_extensions;
};

// Runs every digest test once per block compressor, restoring the selected one afterwards.
class Sha256Test : public testing::TestWithParam<Implementation> {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once and the test body does not run, but TearDown still does, with
    // saved_ null.
    if (GetParam().needs_sha_extensions && !internal::cpu_has_sha_extensions()) {
      GTEST_SKIP() << "this CPU has no SHA extensions";
    }
    // Must be read before the next line replaces the selection, or TearDown would put back the
    // compressor under test.
    saved_ = internal::selected_compress_blocks();
    internal::select_compress_blocks(GetParam().compress);
  }
  void TearDown() override {
    if (saved_ != nullptr) internal::select_compress_blocks(saved_);
  }

 private:
  internal::CompressBlocks saved_ = nullptr;
};

TEST_P(Sha256Test, KnownDigests) {
  struct Case {
    const char* what;
    std::string message;
    const char* digest;
  };
  // The lengths sit around the padding limits. 55 bytes plus the 0x80 byte and the 8 length bytes
  // make exactly 64; 56 bytes need a second block; 64 bytes leave an empty tail, so the last block
  // is padding alone. The pattern of 1000 bytes is 15 whole blocks and a tail of 40, and 1 MiB is
  // 16384 blocks with no tail.
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two-block example", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896-bit example",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"55 bytes: one block", std::string(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"56 bytes: length spills", std::string(56, 'a'),
       "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"63 bytes", std::string(63, 'a'),
       "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {"64 bytes: padding-only block", std::string(64, 'a'),
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"65 bytes", std::string(65, 'a'),
       "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {"1000 pattern bytes", pattern(1000),
       "533b698850849b7908b20a22658f639c0b2a476f1791f85f50188287c31a9aba"},
      {"1 MiB", pattern(1 << 20),
       "b7f7ba5ce5463b3c84a283f779d7a652cbf99122de5923ba51627607ff1497d5"},
      {"one million a", std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hex_of(c.message), c.digest) << c.what;
}

TEST_P(Sha256Test, PiecesGiveTheSameDigest) {
  const std::string message = pattern(5000);
  const std::string whole = hex_of(message);
  // These reach the different paths of update(). In {63, 2} the second piece completes a block
  // with one byte and leaves one over; {64} never uses the held block; in {1, 127} the second
  // piece fills the block with 63 bytes and the other 64 are compressed straight from the input.
  std::vector<std::vector<std::size_t>> splits = {{1}, {63, 2}, {64}, {65}, {1, 127}, {4096}};
  // The fixed seed gives the same sizes on every run, so a failure can be repeated.
  std::mt19937 random(42);
  std::vector<std::size_t> random_sizes;
  for (int i = 0; i < 40; ++i)
    random_sizes.push_back(random() % 300);
  splits.push_back(random_sizes);
  for (const auto& sizes : splits) {
    SHA256 context;
    std::size_t at = 0, step = 0;
    while (at < message.size()) {
      // The sizes are used in rotation and the last piece is cut to fit: {4096} gives pieces of
      // 4096 and 904 bytes.
      const std::size_t size = std::min(sizes[step++ % sizes.size()], message.size() - at);
      context.update(std::string_view(message).substr(at, size));
      at += size;
    }
    EXPECT_EQ(bytes_to_hex_string(context.finalize()), whole) << sizes.front();
  }
}

TEST_P(Sha256Test, FinishingLeavesTheContextUsable) {
  SHA256 context;
  context.update("ab");
  const SHA256::Digest first = context.finalize();
  // Would fail if finishing padded the held block in place or advanced the context's own state.
  EXPECT_EQ(context.finalize(), first);
  EXPECT_EQ(first, x::crypto::sha256("ab"));
  context.update("c");
  // This is the digest of "abc", so the two bytes held before the earlier calls to finalize()
  // still count.
  EXPECT_EQ(bytes_to_hex_string(context.finalize()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_P(Sha256Test, AgreesWithSha256sumOnAGeneratedFile) {
  // The process id and the compressor's name keep concurrent runs, and the two instances of this
  // test, from sharing a file.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("x_crypto_test." + std::to_string(::getpid()) + "." + GetParam().name);
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "data.bin";
  std::mt19937 random(1234);
  // 3 MiB is 49152 whole blocks, and the extra 17 bytes leave a tail to pad.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (char& byte : content)
    byte = static_cast<char>(random());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before sha256sum opens it.
  std::ofstream(file, std::ios::binary).write(content.data(), content.size());

  std::string output(64, '\0');
  const std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // sha256sum prints the 64 digits first and the file name after them, so the rest is left unread.
  // If the program cannot be run, the read comes up short and the test stops here.
  ASSERT_EQ(std::fread(output.data(), 1, 64, pipe), 64u);
  ::pclose(pipe);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(hex_of(content), output);
}

INSTANTIATE_TEST_SUITE_P(
    Compressors, Sha256Test,
    testing::Values(Implementation{"portable", internal::compress_blocks_portable, false},
                    Implementation{"sha_extensions", internal::compress_blocks_sha_extensions,
                                   true}),
    [](const testing::TestParamInfo<Implementation>& info) { return info.param.name; });

TEST(Sha256, InitialStateAndPartialOutput) {
  const SHA256::State standard = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  SHA256 given = SHA256::new_with_initial_state(standard);
  given.update("abc");
  EXPECT_EQ(given.finalize(), x::crypto::sha256("abc"));

  // Two words at offset 3: bytes 3..10 hold the digest's first 8 bytes, the rest untouched.
  std::vector<std::uint8_t> out(12, 0xEE);
  given._finalize_into(out, 2, 3);
  EXPECT_EQ(bytes_to_hex_string(out), "eeeeeeba7816bf8f01cfeaee");
  // Three words take 12 bytes, but only 11 remain after offset 1.
  EXPECT_THROW(given._finalize_into(out, 3, 1), std::out_of_range);
  // The state has 8 words, so a count of 9 is refused whatever the size of the output.
  EXPECT_THROW(given._finalize_into(out, 9, 0), std::out_of_range);
}

TEST(Sha256, HexDigits) {
  const std::uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
  EXPECT_EQ(bytes_to_hex_string(bytes), "000fa0ff");
  // The length is given because the text starts with a zero byte; measured as a C string it would
  // be empty.
  EXPECT_EQ(bytes_to_hex_string(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(bytes_to_hex_string(std::span<const std::uint8_t>()), "");
}

TEST(Sha256, ThisMachineUsesTheSelectedPath) {
  // Holds only while the selection is the one made for this CPU, so a parameterised test that
  // failed to restore it would show up here when run earlier in the same process.
  const internal::CompressBlocks expected = internal::cpu_has_sha_extensions()
                                                ? internal::compress_blocks_sha_extensions
                                                : internal::compress_blocks_portable;
  EXPECT_EQ(internal::selected_compress_blocks(), expected);
}

}  // namespace
