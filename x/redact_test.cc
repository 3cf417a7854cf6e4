/*
 * Checks redact with secrets on both sides of the eight-character minimum, with repeated and
 * adjacent occurrences, and with an empty or absent secret.
 */
#include "x/redact.h"

#include <gtest/gtest.h>

namespace {

TEST(Redact, MasksSecretsOfEightCharactersAndMore) {
  struct Case {
    const char* name;
    std::string text;
    std::string secret;
    std::string expected;
  } cases[] = {
      {"one-letter key leaves words alone", "expected x", "x", "expected x"},
      {"seven characters are too short to mask", "key 1234567", "1234567", "key 1234567"},
      {"eight characters are masked", "key 12345678.", "12345678", "key [redacted]."},
      {"every occurrence, also back to back", "sk-abcdefsk-abcdef sk-abcdef", "sk-abcdef",
       "[redacted][redacted] [redacted]"},
      {"no secret", "text", "", "text"},
      {"absent secret", "text", "sk-abcdefgh", "text"},
  };
  // The row's name is printed on failure, since two rows share the same text and expected result.
  for (const Case& c : cases)
    EXPECT_EQ(x::redact::redact(c.text, c.secret), c.expected) << c.name;
}

}  // namespace
