#include "x/uuid.h"

#include <initializer_list>

#include "x/failure.h"

namespace x::uuid {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

std::uint64_t read_big_endian(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i)
    value = (value << 8) | bytes[i];
  return value;
}

void write_big_endian(std::uint64_t value, std::uint8_t* bytes) {
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

// Writes the 16 digits of `half` so that its last digit lands at `end - 1`, with a dash before
// each digit position listed in `dash_before` (counted in digits from the half's end).
char* write_half_backwards(std::uint64_t half, char* end, std::initializer_list<int> dash_before) {
  for (int written = 0; written < 16; ++written) {
    for (int position : dash_before) {
      if (written == position) *--end = '-';
    }
    *--end = kDigits[half & 0xF];
    half >>= 4;
  }
  return end;
}

}  // namespace

std::int64_t Version::to_int64() const {
  switch (tag) {
    case Tag::V1:
      return 1;
    case Tag::V2:
      return 2;
    case Tag::V3:
      return 3;
    case Tag::V4:
      return 4;
    case Tag::V5:
      return 5;
    case Tag::Other:
      break;
  }
  return number;
}

UUID from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16) throw x::Failure("requires 16 bytes");
  return UUID{read_big_endian(bytes.data()), read_big_endian(bytes.data() + 8)};
}

std::array<std::uint8_t, 16> UUID::to_bytes() const {
  std::array<std::uint8_t, 16> bytes;
  write_big_endian(high, bytes.data());
  write_big_endian(low, bytes.data() + 8);
  return bytes;
}

std::string UUID::to_string() const {
  std::string text(36, '-');
  char* end = text.data() + text.size();
  // The low half is the last 4+12 digits; the high half the first 8+4+4.
  end = write_half_backwards(low, end, {12});
  *--end = '-';
  write_half_backwards(high, end, {4, 8});
  return text;
}

UUID UUID::as_version(Version version) const {
  // Only the version nibble may change, so a number above 15 keeps its low four bits rather
  // than spilling into the neighbouring timestamp bits.
  const auto nibble = static_cast<std::uint64_t>(version.to_int64()) & 0xF;
  const std::uint64_t stamped_high = (high & ~std::uint64_t{0xF000}) | (nibble << 12);
  const std::uint64_t stamped_low = (low | (std::uint64_t{1} << 63)) & ~(std::uint64_t{1} << 62);
  return UUID{stamped_high, stamped_low};
}

}  // namespace x::uuid
