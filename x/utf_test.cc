/*
 * Checks UTF-8 and UTF-16 validation, conversion, measuring and cutting against tables of
 * hand-written byte sequences. One shared table feeds two validation tests and the UTF-8 to UTF-16
 * test, so a row added there is checked as plain validation, at many block offsets and as a
 * conversion. A further validation test compares results on pseudo-random texts with a loop over
 * `sequence_length`. The remaining tests keep their own local tables and cover lossy output,
 * lengths, truncation and the removal of a cut final character.
 */
#include "x/utf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>

namespace x::utf {
namespace {

// `text` is a std::string rather than a C string so that a row can hold a NUL byte, which needs
// the explicit length in `std::string("a\0b", 3)`.
struct ValidationCase {
  const char* name;
  std::string text;
  bool ok;
  std::size_t position;  // error position when not ok
};

// Rows are also run with 'p' before and 's' after them, so a row must keep its verdict and its
// relative error position under ASCII padding. A truncated row does, because 's' is no
// continuation byte. Positions are byte offsets: 40 'a', two bytes of C3 A9 and 40 'b' put the
// stray 80 at 82. A literal is split where a following letter such as 'a' would otherwise be read
// as part of the hex escape.
const ValidationCase kValidationCases[] = {
    {"empty", "", true, 0},
    {"ASCII", "hello, world", true, 0},
    {"two-byte", "\xC3\xA9", true, 0},
    {"three-byte", "\xE2\x82\xAC", true, 0},
    {"four-byte", "\xF0\x9F\x98\x80", true, 0},
    {"smallest three-byte", "\xE0\xA0\x80", true, 0},
    {"last before surrogates", "\xED\x9F\xBF", true, 0},
    {"first after surrogates", "\xEE\x80\x80", true, 0},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, 0},
    {"byte order mark",
     "\xEF\xBB\xBF"
     "a",
     true, 0},
    {"nul byte", std::string("a\0b", 3), true, 0},
    {"long ASCII then invalid", std::string(70, 'a') + "\xFF", false, 70},
    {"long mixed then invalid", std::string(40, 'a') + "\xC3\xA9" + std::string(40, 'b') + "\x80",
     false, 82},
    {"stray continuation", "a\x80", false, 1},
    {"overlong two-byte C0", "\xC0\xAF", false, 0},
    {"overlong two-byte C1", "\xC1\xBF", false, 0},
    {"overlong three-byte", "ab\xE0\x9F\xBF", false, 2},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", false, 0},
    {"encoded high surrogate", "\xED\xA0\x80", false, 0},
    {"encoded low surrogate", "x\xED\xBF\xBF", false, 1},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false, 0},
    {"F5 lead", "\xF5\x80\x80\x80", false, 0},
    {"FF byte", "\xFF", false, 0},
    {"truncated two-byte", "\xC3", false, 0},
    {"truncated three-byte", "abc\xE2\x82", false, 3},
    {"truncated four-byte", "\xF0\x9F\x98", false, 0},
    {"lead followed by ASCII", "\xE2(\xA1", false, 0},
};

TEST(Utf8Validate, Table) {
  for (const ValidationCase& c : kValidationCases) {
    const Result result = validate_utf8(c.text);
    EXPECT_EQ(result.ok, c.ok) << c.name;
    // On success the position is the text length, while valid rows hold 0, so it is compared for
    // failures only.
    if (!c.ok) {
      EXPECT_EQ(result.position, c.position) << c.name;
    }
    EXPECT_EQ(is_valid_utf8(c.text), c.ok) << c.name;
  }
}

// The block validator covers texts of 16 bytes and more: every case again at every offset
// within a block and across block ends.
TEST(Utf8Validate, TableAtEveryBlockOffset) {
  for (const ValidationCase& c : kValidationCases) {
    // 34 prefixes move a row through every offset of a 16-byte block twice and a little beyond.
    // Prefix 15, for instance, leaves the lead E2 as the last byte of one block and its
    // continuations in the next.
    for (std::size_t prefix = 0; prefix < 34; ++prefix) {
      // Suffix 0 keeps the row at the very end of the text. With prefix 11, "abc" E2 82 then fills
      // exactly 16 bytes, so no padded tail follows and the block validator must notice the cut
      // from the last block alone.
      for (std::size_t suffix : {0, 1, 2, 3, 15, 16, 17}) {
        const std::string text = std::string(prefix, 'p') + c.text + std::string(suffix, 's');
        const Result result = validate_utf8(text);
        ASSERT_EQ(result.ok, c.ok) << c.name << " prefix " << prefix << " suffix " << suffix;
        if (!c.ok) {
          ASSERT_EQ(result.position, prefix + c.position) << c.name << " prefix " << prefix;
        }
      }
    }
  }
}

// Random texts built from the bytes that matter, against the character-at-a-time decoder.
TEST(Utf8Validate, AgreesWithTheDecoderOnRandomTexts) {
  // The values sit on the edges that `sequence_length` tests: 8F/90 separates good from bad second
  // bytes after F0 and F4, and 9F/A0 does so after E0 and ED.
  const unsigned char alphabet[] = {'a',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                    0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED,
                                    0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  // The fixed seed gives the same texts on each run, so the round number printed on failure is
  // enough to find the text again.
  std::uint64_t state = 12345;
  const auto next = [&state] {
    // Unsigned arithmetic wraps modulo 2^64, which this generator relies on. The shift below keeps
    // the upper 31 bits, since the low bits of such a generator repeat after short periods.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>(state >> 33);
  };
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 16 to 63, so no text is too short for the block validator.
    std::string text(16 + next() % 48, 'a');
    // Changes may land on the same byte or write 'a' again, so some texts stay valid and both
    // verdicts occur.
    const std::size_t changes = 1 + next() % 4;
    for (std::size_t k = 0; k < changes; ++k) {
      text[next() % text.size()] = static_cast<char>(alphabet[next() % std::size(alphabet)]);
    }
    // The reference: decode one sequence at a time.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    bool ok = true;
    while (i < text.size()) {
      const int length = sequence_length(p + i, p + text.size());
      if (length < 0) {
        ok = false;
        break;
      }
      i += static_cast<std::size_t>(length);
    }
    const Result result = validate_utf8(text);
    // Without simdutf, a failing text gets its position from a scalar pass that also uses
    // `sequence_length`. What this comparison really tests in the block validator is therefore its
    // acceptance, which returns with no further decoding.
    ASSERT_EQ(result.ok, ok) << round;
    if (!ok) {
      ASSERT_EQ(result.position, i) << round;
    }
  }
}

TEST(Utf8ToUtf16, ConvertsOrReportsThePosition) {
  for (const ValidationCase& c : kValidationCases) {
    std::u16string out;
    const Result result = utf8_to_utf16(c.text, out);
    EXPECT_EQ(result.ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(out.size(), utf16_length(c.text)) << c.name;
      EXPECT_EQ(to_utf8(out), c.text) << c.name;
    } else {
      EXPECT_EQ(result.position, c.position) << c.name;
      EXPECT_THROW(to_utf16(c.text), InvalidUtf8) << c.name;
    }
  }
  // The ten bytes become five units: U+1F600 less 0x10000 is 0xF600, whose upper bits give D83D
  // and lower ten bits DE00.
  EXPECT_EQ(to_utf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"a\u00e9\u20ac\U0001F600");
  const std::string long_ascii(100, 'z');
  EXPECT_EQ(to_utf16(long_ascii), std::u16string(100, u'z'));
  try {
    to_utf16("ab\xFF");
    FAIL();
  } catch (const InvalidUtf8& error) {
    EXPECT_EQ(error.position(), 2u);
    EXPECT_STREQ(error.what(), "invalid UTF-8 at byte 2");
  }
}

TEST(Utf16ToUtf8, StrictAndLossy) {
  struct Case {
    const char* name;
    std::u16string text;
    bool ok;
    std::size_t position;
    std::string lossy;
  };
  // In the last row the first high surrogate is followed by another high one, so it is replaced
  // alone and the second still pairs with DE00, giving 3 + 4 bytes.
  const Case cases[] = {
      {"empty", u"", true, 0, ""},
      {"mixed", u"a\u00e9\u20ac\U0001F600", true, 0, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone high at end", u"ab\xD83D", false, 2, "ab\xEF\xBF\xBD"},
      {"lone high before ASCII", std::u16string{0xD83D, u'x'}, false, 0, "\xEF\xBF\xBDx"},
      {"lone low", std::u16string{u'a', 0xDE00}, false, 1, "a\xEF\xBF\xBD"},
      {"reversed pair", std::u16string{0xDE00, 0xD83D}, false, 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two highs then low", std::u16string{0xD83D, 0xD83D, 0xDE00}, false, 0,
       "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    std::string out;
    const Result result = utf16_to_utf8(c.text, out);
    EXPECT_EQ(result.ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(result.position, c.position) << c.name;
    }
    EXPECT_EQ(to_utf8_lossy(c.text), c.lossy) << c.name;
    // The converter sizes its buffer with `utf8_length` and then writes through a raw pointer, so
    // a count that is too small would write past the end.
    EXPECT_EQ(utf8_length(c.text), c.lossy.size()) << c.name;
  }
  try {
    to_utf8(u"ab\xDC00");
    FAIL();
  } catch (const InvalidUtf16& error) {
    EXPECT_EQ(error.position(), 2u);
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // one truncated sequence, one replacement
      {"\xE2\x82(", r + "("},
      {"\xC0\xAF", r + r},          // C0 can never start a sequence
      {"\xED\xA0\x80", r + r + r},  // encoded surrogate: each byte
      {"\xF0\x9F\x98"
       "a\xF0\x9F\x98\x80",
       r + "a\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", r + r + r + r},
  };
  for (const Case& c : cases)
    EXPECT_EQ(utf8_lossy(c.text), c.expected) << c.text;
}

TEST(Utf16Length, CountsUnitsAndCodePoints) {
  struct Case {
    std::string text;
    std::size_t units;
    std::size_t code_points;
  };
  // The last row is 60 bytes long: three 16-byte blocks and a 12-byte remainder, so the vector and
  // the byte loops both contribute. Its units are 33 + 2 + 20 + 1 = 56.
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"\xC3\xA9", 1, 1},
      {"\xE2\x80\x94", 1, 1},
      {"\xF0\x9F\x98\x80", 2, 1},
      {std::string(33, 'a') + "\xF0\x9F\x98\x80" + std::string(20, 'b') + "\xE4\xB8\xAD", 56, 55},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf16_length(c.text), c.units) << c.text;
    EXPECT_EQ(code_point_count(c.text), c.code_points) << c.text;
  }
  // 100 emoji: 200 units, 100 code points, across several vector blocks.
  std::string emoji;
  for (int i = 0; i < 100; ++i)
    emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(utf16_length(emoji), 200u);
  EXPECT_EQ(code_point_count(emoji), 100u);
}

TEST(TruncateUtf16, NeverSplitsACharacter) {
  const std::string text =
      "ab\xF0\x9F\x98\x80"
      "c\xC3\xA9";  // a b 😀 c é: 6 units
  struct Case {
    std::size_t units;
    std::string expected;
  };
  // The text has 9 bytes but 6 units. Limit 6 therefore walks the whole text, while 100 returns
  // early because it is no smaller than the byte count.
  const Case cases[] = {
      {0, ""},
      {1, "a"},
      {2, "ab"},
      {3, "ab"},  // only one unit left: the pair stays out whole
      {4, "ab\xF0\x9F\x98\x80"},
      {5,
       "ab\xF0\x9F\x98\x80"
       "c"},
      {6, text},
      {100, text},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_utf16(text, c.units), c.expected) << c.units;
    EXPECT_LE(utf16_length(truncate_utf16(text, c.units)), c.units);
  }
  const std::string long_ascii = std::string(50, 'x') + "\xE2\x80\x94";
  // The limit falls inside the ASCII run, which is cut at 40 without looking at the dash after it.
  EXPECT_EQ(truncate_utf16(long_ascii, 40), std::string(40, 'x'));
  EXPECT_EQ(truncate_utf16(long_ascii, 51), long_ascii);
  EXPECT_EQ(truncate_utf16(long_ascii, 50), std::string(50, 'x'));
}

// Every cut of a valid text, after any byte, leaves a valid text once the cut character goes;
// what was not valid before the cut is left as it is.
TEST(DropCutSequence, KeepsWholeCharacters) {
  const std::string text = "a\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80z";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    const std::string_view kept = drop_cut_sequence(std::string_view(text).substr(0, cut));
    EXPECT_TRUE(is_valid_utf8(kept)) << cut;
    // A cut character has at most three bytes present, so no more than three may be dropped.
    EXPECT_GE(kept.size() + 3, cut) << cut;
  }
  EXPECT_EQ(drop_cut_sequence("ab\xF0\x9F\x98"), "ab");
  EXPECT_EQ(drop_cut_sequence("ab\xC3\xA9"), "ab\xC3\xA9");
  // The overlong start shows the distinction: E0 80 is already ill-formed after one byte although
  // two are present, so it is not taken for a cut character.
  struct Case {
    const char* name;
    std::string text;
  } ill_formed[] = {
      {"a stray continuation", "ab\x80"},
      {"an impossible lead", "ab\xFF"},
      {"an overlong start", "ab\xE0\x80"},
  };
  for (const Case& c : ill_formed)
    EXPECT_EQ(drop_cut_sequence(c.text), c.text) << c.name;
}

TEST(TruncateCodePoints, CountsCodePoints) {
  const std::string text =
      "ab\xF0\x9F\x98\x80"
      "c\xC3\xA9";
  EXPECT_EQ(truncate_code_points(text, 2), "ab");
  // The emoji weighs one here, so limit 3 admits it, whereas `truncate_utf16` needs 4 for the same
  // prefix.
  EXPECT_EQ(truncate_code_points(text, 3), "ab\xF0\x9F\x98\x80");
  EXPECT_EQ(truncate_code_points(text, 4),
            "ab\xF0\x9F\x98\x80"
            "c");
  EXPECT_EQ(truncate_code_points(text, 5), text);
  EXPECT_EQ(truncate_code_points("", 3), "");
}

}  // namespace
}  // namespace x::utf
