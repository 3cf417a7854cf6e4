#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace x::crypto {

// One running SHA-256 computation. Finishing works on copies, so a context can be finished any
// number of times and fed more bytes afterwards.
class SHA256 {
 public:
  using State = std::array<std::uint32_t, 8>;
  using Digest = std::array<std::uint8_t, 32>;

  // Starts from the standard initial hash value.
  SHA256();
  // Starts from the given chaining value.
  explicit SHA256(const State& initial_state);
  static SHA256 new_with_initial_state(const State& initial_state) { return SHA256(initial_state); }

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);

  Digest finalize() const;
  // Finishes the hash and writes the first `word_count` state words big-endian into `output`
  // from `offset`. Raises std::out_of_range when they do not fit there.
  void _finalize_into(std::span<std::uint8_t> output, std::size_t word_count = 8,
                      std::size_t offset = 0) const;

 private:
  State state_;
  std::uint64_t bit_count_ = 0;
  std::array<std::uint8_t, 64> block_{};
  std::uint32_t block_fill_ = 0;
};

SHA256::Digest sha256(std::span<const std::uint8_t> bytes);
SHA256::Digest sha256(std::string_view bytes);

// Two lower-case hexadecimal digits per byte, high four bits first.
std::string bytes_to_hex_string(std::span<const std::uint8_t> bytes);
std::string bytes_to_hex_string(std::string_view bytes);

}  // namespace x::crypto
