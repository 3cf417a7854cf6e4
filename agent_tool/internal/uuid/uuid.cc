/*
 * Builds version 7 UUIDs from a 48-bit millisecond timestamp followed by ten random bytes, and
 * throws UuidError when either part cannot be had. mint works only from the values it is given; v7
 * feeds it the wall clock and the result of random_bytes.
 */
#include "agent_tool/internal/uuid/uuid.h"

#include <array>

#include "platform/clock.h"
#include "platform/entropy.h"

namespace agent_tool::internal::uuid {

namespace {

constexpr uint64_t kTimestampLimit = uint64_t{1} << 48;

}  // namespace

std::pair<x::uuid::UUID, uint64_t> mint(uint64_t timestamp_ms, std::optional<uint64_t> previous_ms,
                                        std::optional<std::span<const uint8_t>> random) {
  if (!random || random->size() != 10) {
    throw UuidError("Cannot allocate UUID: secure entropy unavailable");
  }
  if (timestamp_ms >= kTimestampLimit)
    throw UuidError("Cannot allocate UUID: UUID timestamp exhausted");
  if (previous_ms) {
    // The limit is 2^48, so 2^48 - 1 is the last value that fits; one more would overflow the six
    // timestamp bytes.
    if (*previous_ms >= kTimestampLimit - 1) {
      throw UuidError("Cannot allocate UUID: UUID timestamp exhausted");
    }
    if (*previous_ms >= timestamp_ms) timestamp_ms = *previous_ms + 1;
  }
  std::array<uint8_t, 16> bytes{};
  for (int i = 0; i < 6; ++i)
    bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(timestamp_ms >> (8 * (5 - i)));
  for (size_t i = 0; i < 10; ++i)
    bytes[6 + i] = (*random)[i];
  // Setting the version and variant overwrites 6 of the 80 random bits.
  const x::uuid::UUID id = x::uuid::from_bytes(bytes).as_version(x::uuid::Version::other(7));
  return {id, timestamp_ms};
}

std::optional<std::array<uint8_t, 10>> random_bytes() {
  std::array<uint8_t, 10> bytes{};
  if (platform::secure_random(bytes.data(), bytes.size()) != 0) return std::nullopt;
  return bytes;
}

std::string v7() {
  const int64_t now = platform::clock::wall_ms();
  std::optional<std::array<uint8_t, 10>> random = random_bytes();
  std::optional<std::span<const uint8_t>> view;
  if (random) view = std::span<const uint8_t>(*random);
  // A negative clock reading wraps to a huge value in this cast, and mint rejects it as exhausted.
  return mint(static_cast<uint64_t>(now), std::nullopt, view).first.to_string();
}

}  // namespace agent_tool::internal::uuid
