/*
 * Computes SHA-256 over input that may arrive in pieces, and writes bytes as hexadecimal text. In
 * the running context, state_ and bit_count_ cover the blocks already compressed, while block_ and
 * block_fill_ hold the tail still short of a block. Finishing pads a copy of that tail and
 * compresses it into a copy of the state, so the context stays as it was.
 */
#include "x/crypto.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "x/internal/sha256_compress.h"

namespace x::crypto {
namespace {

constexpr SHA256::State kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr char kHexDigits[] = "0123456789abcdef";

void store_big_endian(std::uint32_t word, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(word >> 24);
  out[1] = static_cast<std::uint8_t>(word >> 16);
  out[2] = static_cast<std::uint8_t>(word >> 8);
  out[3] = static_cast<std::uint8_t>(word);
}

}  // namespace

SHA256::SHA256() : state_(kInitialState) {}

// bit_count_ still starts at 0, so the length in the padding covers just the bytes fed to this
// object, not anything hashed to reach the given state.
SHA256::SHA256(const State& initial_state) : state_(initial_state) {}

void SHA256::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* data = bytes.data();
  std::size_t remaining = bytes.size();
  if (block_fill_ > 0) {
    // With 60 bytes held and 10 arriving, take is 4: the block fills and is compressed, and the
    // other 6 bytes go on below.
    const std::size_t take = std::min<std::size_t>(64 - block_fill_, remaining);
    std::memcpy(block_.data() + block_fill_, data, take);
    block_fill_ += static_cast<std::uint32_t>(take);
    data += take;
    remaining -= take;
    if (block_fill_ < 64) return;
    internal::compress_blocks(state_.data(), block_.data(), 1);
    bit_count_ += 512;
    block_fill_ = 0;
  }
  // Whole blocks are compressed straight from the input; copying them through the block
  // first would give the same state at the cost of a copy.
  if (const std::size_t whole = remaining / 64; whole > 0) {
    internal::compress_blocks(state_.data(), data, whole);
    bit_count_ += 512 * static_cast<std::uint64_t>(whole);
    data += 64 * whole;
    remaining -= 64 * whole;
  }
  // At most 63 bytes are left and block_ is free here, so block_fill_ stays below 64 between
  // calls, which leaves finishing room for the 0x80 byte.
  if (remaining > 0) {
    std::memcpy(block_.data(), data, remaining);
    block_fill_ = static_cast<std::uint32_t>(remaining);
  }
}

void SHA256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

SHA256::Digest SHA256::finalize() const {
  Digest digest;
  _finalize_into(digest);
  return digest;
}

void SHA256::_finalize_into(std::span<std::uint8_t> output, std::size_t word_count,
                            std::size_t offset) const {
  // The offset is compared before it is subtracted, since the unsigned difference would otherwise
  // wrap to a huge size. Nothing has been written when this throws.
  if (word_count > 8 || offset > output.size() || output.size() - offset < 4 * word_count) {
    throw std::out_of_range("SHA256 output too small for the requested words");
  }
  std::uint8_t last[128] = {};
  std::memcpy(last, block_.data(), block_fill_);
  last[block_fill_] = 0x80;
  // The 64-bit length needs bytes 56..63; past 55 it moves into a second block.
  const std::size_t padded = block_fill_ > 55 ? 128 : 64;
  // bit_count_ leaves out the tail, so it is added here: for "abc" the sum is 0 + 8 * 3 = 24, and
  // last[63] becomes 24.
  const std::uint64_t bits = bit_count_ + 8 * static_cast<std::uint64_t>(block_fill_);
  for (int i = 0; i < 8; ++i)
    last[padded - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  State state = state_;
  internal::compress_blocks(state.data(), last, padded / 64);
  for (std::size_t i = 0; i < word_count; ++i) {
    store_big_endian(state[i], output.data() + offset + 4 * i);
  }
}

SHA256::Digest sha256(std::span<const std::uint8_t> bytes) {
  SHA256 context;
  context.update(bytes);
  return context.finalize();
}

SHA256::Digest sha256(std::string_view bytes) {
  SHA256 context;
  context.update(bytes);
  return context.finalize();
}

std::string bytes_to_hex_string(std::span<const std::uint8_t> bytes) {
  std::string text(2 * bytes.size(), '\0');
  char* out = text.data();
  for (std::uint8_t byte : bytes) {
    *out++ = kHexDigits[byte >> 4];
    *out++ = kHexDigits[byte & 0xF];
  }
  return text;
}

std::string bytes_to_hex_string(std::string_view bytes) {
  return bytes_to_hex_string(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace x::crypto
