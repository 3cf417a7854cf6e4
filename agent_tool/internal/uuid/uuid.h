// Identifiers that never repeat within a process, carry their creation time and are safe in file
// names: UUIDs of version 7 with a monotonic millisecond timestamp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "x/failure.h"
#include "x/uuid.h"

namespace agent_tool::internal::uuid {

// "Cannot allocate UUID: secure entropy unavailable" or "Cannot allocate UUID: UUID timestamp
// exhausted".
struct UuidError : x::Failure {
  using x::Failure::Failure;
};

// The UUID for `timestamp_ms` and 10 random bytes, and the timestamp used: one more than
// `previous_ms` when the clock has not passed it, so successive timestamps strictly increase.
std::pair<x::uuid::UUID, uint64_t> mint(uint64_t timestamp_ms, std::optional<uint64_t> previous_ms,
                                        std::optional<std::span<const uint8_t>> random);

// Ten bytes of the secure random source, or none when it failed.
std::optional<std::array<uint8_t, 10>> random_bytes();

// The canonical text of a fresh UUID.
std::string v7();

}  // namespace agent_tool::internal::uuid
