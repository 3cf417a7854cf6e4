/*
 * Exercises the UUID code through its public calls, mostly with one counting byte pattern whose
 * expected results can be read by eye. Bytes go in through from_bytes, may be stamped by
 * as_version, and are checked as halves, bytes or text. The last test builds identifiers from a
 * clock value and random bits and checks that their text sorts by time.
 */
#include "x/uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "x/failure.h"

namespace {

using x::uuid::UUID;
using x::uuid::Version;
using Bytes16 = std::array<std::uint8_t, 16>;

constexpr Bytes16 kCounting = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// A version-7 identifier as the job ids are made: 48 bits of Unix milliseconds, then random
// bits, stamped with version 7 and the RFC variant.
UUID make_v7(std::uint64_t unix_ms, std::mt19937_64& random) {
  Bytes16 bytes;
  // Big-endian: i = 0 takes bits 40..47 and i = 5 the lowest eight, so 1000 (0x3E8) ends in 0x03,
  // 0xE8. Bits above 47 are dropped.
  for (int i = 0; i < 6; ++i)
    bytes[i] = static_cast<std::uint8_t>(unix_ms >> (8 * (5 - i)));
  // The stamp below overwrites the top four bits of byte 6 and the top two of byte 8, leaving 74
  // random bits.
  for (int i = 6; i < 16; ++i)
    bytes[i] = static_cast<std::uint8_t>(random());
  return x::uuid::from_bytes(bytes).as_version(Version::other(7));
}

TEST(Uuid, BytesRoundTrip) {
  const UUID id = x::uuid::from_bytes(kCounting);
  EXPECT_EQ(id.high, 0x0011223344556677u);
  EXPECT_EQ(id.low, 0x8899AABBCCDDEEFFu);
  EXPECT_EQ(id.to_bytes(), kCounting);
  EXPECT_EQ(x::uuid::from_bytes(id.to_bytes()), id);
}

TEST(Uuid, WrongLengthFails) {
  for (std::size_t length : {0u, 15u, 17u}) {
    std::vector<std::uint8_t> bytes(length, 1);
    try {
      x::uuid::from_bytes(bytes);
      // Reached only when from_bytes returns instead of throwing; the loop still tries the
      // remaining lengths.
      ADD_FAILURE() << length;
    } catch (const x::Failure& failure) {
      EXPECT_STREQ(failure.what(), "requires 16 bytes");
    }
  }
}

TEST(Uuid, TextForm) {
  EXPECT_EQ(UUID{}.to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(x::uuid::from_bytes(kCounting).to_string(), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(Uuid, AsVersionStampsOnlyVersionAndVariant) {
  struct Case {
    Bytes16 input;
    std::uint8_t byte6;
    std::uint8_t byte8;
  };
  Bytes16 all_ff;
  all_ff.fill(0xFF);
  // Byte 6 keeps its low nibble (0x66 becomes 0x76), and byte 8 its low six bits (0xFF becomes
  // 0xBF).
  for (const Case& c : {Case{kCounting, 0x76, 0x88}, Case{all_ff, 0x7F, 0xBF}}) {
    const Bytes16 out = x::uuid::from_bytes(c.input).as_version(Version::other(7)).to_bytes();
    EXPECT_EQ(out[6], c.byte6);
    EXPECT_EQ(out[8], c.byte8);
    for (int i : {0, 1, 2, 3, 4, 5, 7, 9, 10, 11, 12, 13, 14, 15})
      EXPECT_EQ(out[i], c.input[i]);
  }
}

TEST(Uuid, VersionNumbers) {
  EXPECT_EQ(Version{Version::Tag::V1}.to_int64(), 1);
  EXPECT_EQ(Version{Version::Tag::V5}.to_int64(), 5);
  EXPECT_EQ(Version::other(7).to_int64(), 7);
  const UUID v4 = UUID{}.as_version(Version{Version::Tag::V4});
  EXPECT_EQ(v4.to_string(), "00000000-0000-4000-8000-000000000000");
  // A number past 15 keeps to the version nibble instead of overwriting the time bits.
  const UUID wide = x::uuid::from_bytes(kCounting).as_version(Version::other(0x17));
  EXPECT_EQ(wide.to_string(), "00112233-4455-7677-8899-aabbccddeeff");
}

TEST(Uuid, Version7LayoutAndTimeOrder) {
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> times = {
      0, 1, 999, 1000, 1'700'000'000'000, 1'700'000'000'001, (std::uint64_t{1} << 48) - 1};
  std::vector<std::string> texts;
  for (std::uint64_t ms : times) {
    const UUID id = make_v7(ms, random);
    const std::string text = id.to_string();
    // An ASSERT, because the fixed indexes below need the full length: 14 is the version digit, 19
    // the one holding the variant.
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '7') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(id.high >> 16, ms) << text;
    texts.push_back(text);
  }
  // Later milliseconds sort later, both as values and as text.
  EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
  // With the sorted check, no equal neighbours means strictly increasing text.
  EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end());
}

}  // namespace
