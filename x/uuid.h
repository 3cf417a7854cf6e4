#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace x::uuid {

// The version number to stamp: one of the five classic versions, or any other number carried
// as it is (version 7 is given this way).
struct Version {
  enum class Tag : std::uint8_t { V1, V2, V3, V4, V5, Other };

  Tag tag = Tag::V4;
  std::int64_t number = 0;  // only for Tag::Other

  static constexpr Version other(std::int64_t number) { return Version{Tag::Other, number}; }

  std::int64_t to_int64() const;
};

// A 128-bit identifier: `high` holds bytes 0..7 and `low` bytes 8..15, byte 0 and byte 8 the
// most significant of their halves.
struct UUID {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  std::array<std::uint8_t, 16> to_bytes() const;
  // The canonical 36-character lower-case form, 8-4-4-4-12 digits.
  std::string to_string() const;
  // Stamps the version into bits 12..15 of the high half and the RFC 9562 variant into the top
  // two bits of the low half; every other bit is kept.
  UUID as_version(Version version) const;

  friend auto operator<=>(const UUID&, const UUID&) = default;
};

// Reads exactly 16 bytes, big-endian per half; any other length raises x::Failure.
UUID from_bytes(std::span<const std::uint8_t> bytes);

}  // namespace x::uuid
