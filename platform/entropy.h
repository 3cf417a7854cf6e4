#pragma once
// The operating system's secure random source.
#include <cstddef>
#include <cstdint>

namespace platform {

// Fills `out` with `size` secure random bytes, asking for at most 256 at a time. Returns 0, or
// -1 with errno set when the source failed (then `out` holds nothing usable).
int secure_random(uint8_t* out, size_t size);

}  // namespace platform
