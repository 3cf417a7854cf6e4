/*
 * Checks mint with fixed inputs, where layout, timestamps and failures are exact, then v7 and
 * random_bytes with the real clock and random source, where only the form and uniqueness of the
 * text can be checked. The last test also carries ids through compact_id and job_storage_name and
 * back to the UUID's digits.
 */
#include "agent_tool/internal/uuid/uuid.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "agent_tool/bgjobs/compact_id.h"
#include "halyard_protocol/job.h"

namespace agent_tool::internal::uuid {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 48;
const std::array<uint8_t, 10> kRandom = {0xFF, 0xEE, 0xDD, 0xCC, 0xBB,
                                         0xAA, 0x99, 0x88, 0x77, 0x66};

// An empty result means that mint succeeded; an exception other than UuidError passes through and
// fails the test.
std::string failure_of(uint64_t now, std::optional<uint64_t> previous,
                       std::optional<std::span<const uint8_t>> random) {
  try {
    mint(now, previous, random);
  } catch (const UuidError& error) {
    return error.what();
  }
  return "";
}

TEST(UuidTest, LayoutOfAMintedId) {
  const auto [id, used] = mint(0x0123456789AB, std::nullopt, kRandom);
  EXPECT_EQ(used, 0x0123456789ABu);
  // Timestamp, version 7 over the first random byte's low nibble, variant 10 over the third.
  EXPECT_EQ(id.to_string(), "01234567-89ab-7fee-9dcc-bbaa99887766");
}

TEST(UuidTest, TimestampsStrictlyIncrease) {
  // The last row uses up the range: kLimit - 2 is the highest previous value that still leaves a
  // successor.
  struct Case {
    const char* name;
    uint64_t now;
    std::optional<uint64_t> previous;
    uint64_t used;
  } cases[] = {
      {"no previous", 1000, std::nullopt, 1000}, {"clock moved on", 1000, 999, 1000},
      {"same millisecond", 1000, 1000, 1001},    {"clock went back a minute", 1000, 61000, 61001},
      {"last room", 5, kLimit - 2, kLimit - 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mint(c.now, c.previous, kRandom).second, c.used) << c.name;
}

TEST(UuidTest, Failures) {
  const std::string entropy = "Cannot allocate UUID: secure entropy unavailable";
  const std::string exhausted = "Cannot allocate UUID: UUID timestamp exhausted";
  const std::array<uint8_t, 9> nine{};
  const std::array<uint8_t, 11> eleven{};
  EXPECT_EQ(failure_of(1, std::nullopt, std::nullopt), entropy);
  EXPECT_EQ(failure_of(1, std::nullopt, nine), entropy);
  // With both faults at once the entropy message wins, because mint checks the random bytes first.
  EXPECT_EQ(failure_of(kLimit, std::nullopt, eleven), entropy);
  EXPECT_EQ(failure_of(kLimit, std::nullopt, kRandom), exhausted);
  EXPECT_EQ(failure_of(1, kLimit - 1, kRandom), exhausted);
}

TEST(UuidTest, FreshIdsAreVersionSevenText) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string text = v7();
    EXPECT_EQ(text.size(), 36u);
    // Eight digits, a hyphen, four digits and another hyphen come first, so index 14 is the
    // version digit.
    EXPECT_EQ(text[14], '7');
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UuidTest, CompactIdsAreFileNameSafe) {
  std::optional<uint64_t> previous;
  for (int i = 0; i < 200; ++i) {
    auto random = random_bytes();
    ASSERT_TRUE(random.has_value());
    // The clock stands still here, so each id after the first takes the previous timestamp plus
    // one, and the last uses 1700000000199.
    const auto [id, used] = mint(1700000000000, previous, *random);
    previous = used;
    const std::string compact = bgjobs::compact_id(id);
    // Sixteen bytes are 128 bits, which need 22 base64 characters of 6 bits when no padding is
    // written.
    EXPECT_EQ(compact.size(), 22u);
    EXPECT_EQ(compact.find_first_of("+/="), std::string::npos) << compact;
    // The storage name decodes it back to the UUID's digits.
    std::string hex = id.to_string();
    std::erase(hex, '-');
    EXPECT_EQ(halyard_protocol::job_storage_name(compact), "uuid-" + hex);
  }
}

}  // namespace
}  // namespace agent_tool::internal::uuid
