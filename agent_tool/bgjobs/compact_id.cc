/*
 * Packs the UUID six bits at a time: five groups of three bytes give twenty characters, and the
 * byte left over gives two more.
 */
#include "agent_tool/bgjobs/compact_id.h"

#include <array>
#include <cstdint>

namespace agent_tool::bgjobs {

std::string compact_id(const x::uuid::UUID& id) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::array<uint8_t, 16> bytes = id.to_bytes();
  std::string out;
  out.reserve(22);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group =
        (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  // One byte is left of sixteen: two characters, no padding.
  const uint32_t last = uint32_t{bytes[i]} << 16;
  out += kAlphabet[(last >> 18) & 63];
  // The low four bits are zero here; a last byte of 0xFF gives indexes 63 and 48, "_w".
  out += kAlphabet[(last >> 12) & 63];
  return out;
}

}  // namespace agent_tool::bgjobs
