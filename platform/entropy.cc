/*
 * Fills a buffer piecewise, as getentropy refuses more than 256 bytes: 600 become 256, 256 and 88.
 */
#include "platform/entropy.h"

#include <unistd.h>

#include <algorithm>

namespace platform {

int secure_random(uint8_t* out, size_t size) {
  for (size_t at = 0; at < size;) {
    const size_t piece = std::min<size_t>(size - at, 256);
    if (::getentropy(out + at, piece) != 0) return -1;
    at += piece;
  }
  return 0;
}

}  // namespace platform
