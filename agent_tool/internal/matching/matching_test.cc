#include "agent_tool/internal/matching/matching.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent_tool/internal/line_offset/line_offset.h"

namespace agent_tool::internal::matching {
namespace {

namespace lo = line_offset;

std::vector<size_t> offsets_of(const NormalizedContent& content) {
  std::vector<size_t> offsets;
  for (size_t k = 0; k < content.text().size(); ++k)
    offsets.push_back(content.to_input(k));
  return offsets;
}

TEST(Matching, LineEndNormalisation) {
  struct Case {
    std::string input;
    std::string text;
    std::vector<size_t> offsets;
  } cases[] = {
      {"\r\n", "\n", {0}},
      {"a\r", "a\r", {0, 1}},
      {"\r\r\n", "\r\n", {0, 1}},
      {"ab\r\nc", "ab\nc", {0, 1, 2, 4}},
      {"", "", {}},
      {"x\r\ny\r\n", "x\ny\n", {0, 1, 3, 4}},
  };
  for (const Case& c : cases) {
    const NormalizedContent content = normalize_content_for_matching(c.input);
    EXPECT_EQ(content.text(), c.text);
    EXPECT_EQ(offsets_of(content), c.offsets);
    EXPECT_EQ(content.to_input(content.text().size()), c.input.size());
  }
  // A span ending with an LF made from CR LF covers both; one ending before it stops before CR.
  const NormalizedContent content = normalize_content_for_matching("ab\r\nc");
  EXPECT_EQ(content.to_input(1), 1u);
  EXPECT_EQ(content.to_input(3), 4u);
  EXPECT_EQ(content.to_input(2), 2u);
}

TEST(Matching, TextWithoutCrLfIsNotCopied) {
  const std::string input = "one\ntwo\r three";
  const NormalizedContent content = normalize_content_for_matching(input);
  EXPECT_EQ(content.text().data(), input.data());
  EXPECT_TRUE(content.crlf_positions().empty());
  EXPECT_EQ(normalize_line_ends("a\r\nb\r"), "a\nb\r");
}

// The search over the raw text finds the span the normalised copy and its offsets give.
TEST(Matching, LineEndNormalisedSearchAgreesWithTheCopy) {
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  const char alphabet[] = {'a', 'b', '\r', '\n'};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (uint32_t i = next() % 12; i > 0; --i)
      text += alphabet[next() % 4];
    std::string needle;
    for (uint32_t i = 1 + next() % 4; i > 0; --i)
      needle += alphabet[next() % 4];
    needle = normalize_line_ends(needle);
    if (needle.empty()) continue;
    const NormalizedContent content = normalize_content_for_matching(text);
    const size_t hit = content.text().find(needle);
    const std::optional<Span> span = find_line_end_normalized_match(text, needle);
    ASSERT_EQ(span.has_value(), hit != std::string_view::npos) << text << "|" << needle;
    if (!span) continue;
    EXPECT_EQ(span->start, content.to_input(hit));
    EXPECT_EQ(span->end, content.to_input(hit + needle.size()));
  }
}

TEST(Matching, QuoteNormalisation) {
  EXPECT_EQ(normalize_quotes("‘a’ “b” „c"), "'a' \"b\" „c");
  EXPECT_TRUE(has_quote("it's"));
  EXPECT_TRUE(has_quote("“"));
  EXPECT_FALSE(has_quote("plain „ text"));

  // A curly quote in the file matches a straight one in the needle and the other way round;
  // the span is in the haystack's own bytes.
  const std::string hay = "say “hi” now";
  const auto span = find_quote_normalized_match(hay, "\"hi\"");
  ASSERT_TRUE(span);
  EXPECT_EQ(hay.substr(span->start, span->end - span->start), "“hi”");
  const std::string straight = "x = 'a' + ‘b’";
  const auto back = find_quote_normalized_match(straight, "‘a’ + 'b'");
  ASSERT_TRUE(back);
  EXPECT_EQ(straight.substr(back->start, back->end - back->start), "'a' + ‘b’");
  EXPECT_FALSE(find_quote_normalized_match("„hi“", "\"hi\""));
}

// The text read unit by unit the slow way: each unit's reading and where it starts and ends.
struct Unit {
  char value;
  size_t start;
  size_t end;
};

std::vector<Unit> units_of(std::string_view text, bool quotes, bool crlf) {
  std::vector<Unit> units;
  for (size_t at = 0; at < text.size();) {
    if (quotes && at + 2 < text.size() && text.substr(at, 2) == "\xE2\x80") {
      const char third = text[at + 2];
      const char value = third == '\x98' || third == '\x99'   ? '\''
                         : third == '\x9C' || third == '\x9D' ? '"'
                                                              : 0;
      if (value) {
        units.push_back({value, at, at + 3});
        at += 3;
        continue;
      }
    }
    if (crlf && text.substr(at, 2) == "\r\n") {
      units.push_back({'\n', at, at + 2});
      at += 2;
      continue;
    }
    units.push_back({text[at], at, at + 1});
    ++at;
  }
  return units;
}

std::optional<Span> first_unit_match(std::string_view text, std::string_view pattern, bool quotes,
                                     bool crlf) {
  const std::vector<Unit> units = units_of(text, quotes, crlf);
  for (size_t first = 0; first + pattern.size() <= units.size(); ++first) {
    size_t k = 0;
    while (k < pattern.size() && units[first + k].value == pattern[k])
      ++k;
    if (k < pattern.size()) continue;
    if (pattern.empty()) return Span{0, 0};
    return Span{units[first].start, units[first + k - 1].end};
  }
  if (pattern.empty()) return Span{0, 0};
  return std::nullopt;
}

std::optional<EditMatch> slow_edit_match(std::string_view text, std::string_view needle) {
  if (const auto exact = first_unit_match(text, needle, false, true)) return EditMatch{*exact};
  const auto quoted = first_unit_match(text, normalize_quotes(needle), true, true);
  if (!quoted) return std::nullopt;
  return EditMatch{*quoted, true};
}

std::string show(const std::optional<Span>& span) {
  return span ? std::to_string(span->start) + "-" + std::to_string(span->end) : "none";
}

std::string show(const std::optional<EditMatch>& match) {
  if (!match) return "none";
  return show(std::optional<Span>(match->span)) + (match->quote_normalized ? " quotes" : "");
}

TEST(Matching, EditMatchCases) {
  struct Case {
    std::string text;
    std::string needle;
    std::string expected;
  } cases[] = {
      // Mixed straight and typographic quotes, both ways.
      {"a = “x” + 'y';", "\"x\" + 'y'", "4-17 quotes"},
      {"a = \"x\" + ‘y’;", "“x” + 'y'", "4-17 quotes"},
      // A multi-byte quote at the start and at the end of the needle.
      {"say ‘hi’", "'hi'", "4-12 quotes"},
      {"say “hi”", "“hi\"", "4-12 quotes"},
      {"”end", "\"end", "0-6 quotes"},
      {"end“", "end\"", "0-6 quotes"},
      // CR LF and quotes together.
      {"x\r\n“a”\r\ny", "\n\"a\"\n", "1-12 quotes"},
      {"x\r\n“a”\r\ny", "\"a\"\ny", "3-13 quotes"},
      {"\r\r\n“a”", "\r\n\"a\"", "0-10 quotes"},
      // An exact match anywhere wins over an earlier quote-normalised one.
      {"'a' ‘a’", "‘a’", "4-11"},
      {"‘a’ 'a' ‘a’", "'a'", "8-11"},
      // Several hits: the first one counts.
      {"“a” “a” “a”", "\"a\"", "0-7 quotes"},
      // Candidates that overlap: the anchor of a later hit lies inside an earlier one.
      {"“aa“aa”", "\"aa\"", "0-8 quotes"},
      {"aa“aa“aa”", "aa\"aa\"", "0-10 quotes"},
      {"‘a‘a‘a’", "'a'a'", "0-11 quotes"},
      // A needle of quotes and line feeds only has no anchor.
      {"x“”\r\n’", "\"\"\n'", "1-12 quotes"},
      {"x''", "''", "1-3"},
      // Neither a lookalike nor a partial quote matches a quote; the exact search reads bytes.
      {"„hi“", "\"hi\"", "none"},
      {"\xE2\x80\x98", "\xE2\x80'", "none"},
      {"a’b", "\x80\x99'", "none"},
      {"a’b", "\x80\x99", "2-4"},
      {"", "'", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(find_edit_match(c.text, c.needle)), c.expected) << c.text << " | " << c.needle;
    EXPECT_EQ(show(slow_edit_match(c.text, c.needle)), c.expected) << c.text << " | " << c.needle;
  }
  // Quote-normalised only: the same span as the normalised copy, CR LF pairs left as they are.
  EXPECT_EQ(show(find_quote_normalized_match("\r\n“a”", "\r\n\"a\"")), "0-9");
  EXPECT_EQ(show(find_quote_normalized_match("“”", "")), "0-0");
  EXPECT_EQ(show(find_quote_normalized_match("a ‘b’", "b")), "5-6");
}

// Both searches agree with reading every unit of the text the slow way, over short texts made of
// quotes, CR, LF, partial quotes and a few letters.
TEST(Matching, QuoteNormalisedSearchAgreesWithTheSlowReading) {
  uint32_t seed = 4242;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  const char* const alphabet[] = {"a", "b", "'", "\"", "‘", "’", "“", "”", "\r", "\n", "\xE2\x80"};
  constexpr uint32_t kLetters = sizeof(alphabet) / sizeof(alphabet[0]);
  for (int round = 0; round < 40000; ++round) {
    std::string text;
    for (uint32_t i = next() % 14; i > 0; --i)
      text += alphabet[next() % kLetters];
    std::string needle;
    for (uint32_t i = 1 + next() % 5; i > 0; --i)
      needle += alphabet[next() % (kLetters - 1)];
    EXPECT_EQ(show(find_quote_normalized_match(text, needle)),
              show(first_unit_match(text, normalize_quotes(needle), true, false)))
        << text << " | " << needle;
    needle = normalize_line_ends(needle);
    if (needle.empty() || !has_quote(needle)) continue;
    ASSERT_EQ(show(find_edit_match(text, needle)), show(slow_edit_match(text, needle)))
        << text << " | " << needle;
  }
}

TEST(LineOffset, StartsAndEnds) {
  EXPECT_EQ(lo::line_start_offset("abc", 1), 0u);
  EXPECT_EQ(lo::line_start_offset("abc", 0), 0u);
  EXPECT_EQ(lo::line_start_offset("abc", 2), 3u);
  const std::string text = "a\nb";
  EXPECT_EQ(lo::line_end_offset(text, 1), 2u);
  EXPECT_EQ(lo::line_end_offset(text, 2), 3u);
  EXPECT_EQ(lo::line_end_offset(text, 5), 3u);
  EXPECT_EQ(lo::line_end_offset(text, 0), 3u);
  EXPECT_EQ(lo::line_start_offset(text, 2), 2u);
  EXPECT_EQ(lo::line_start_offset(text, 3), 3u);
  // The block count agrees with a plain count around every block edge.
  std::string feeds;
  for (int i = 0; i < 100; ++i)
    feeds += i % 3 ? 'x' : '\n';
  for (int64_t line = 0; line < 40; ++line) {
    size_t expected = 0;
    for (int64_t seen = 0; seen < line - 1 && expected < feeds.size(); ++seen)
      expected = feeds.find('\n', expected) + 1;
    EXPECT_EQ(lo::line_start_offset(feeds, line), line < 2 ? 0 : expected) << line;
  }
  EXPECT_EQ(lo::line_start_offset(feeds, 35), feeds.size());
  for (size_t length = 0; length <= feeds.size(); ++length)
    EXPECT_EQ(lo::count_line_feeds(std::string_view(feeds).substr(0, length)),
              static_cast<size_t>(std::count(feeds.begin(), feeds.begin() + length, '\n')));
}

// Long texts, from all line feeds (every counter lane full) to none, cut at many lengths: the
// chunked count and the line starts agree with a plain scan.
TEST(LineOffset, LongTextsAgreeWithAPlainScan) {
  uint32_t seed = 7;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (const uint32_t percent : {100u, 50u, 3u, 0u}) {
    std::string text;
    for (int i = 0; i < 40000; ++i)
      text += next() % 100 < percent ? '\n' : 'x';
    std::vector<size_t> starts{0};
    for (size_t at = 0; at < text.size(); ++at)
      if (text[at] == '\n') starts.push_back(at + 1);
    for (size_t length = 0; length <= text.size(); length += 1 + next() % 997) {
      const std::string_view part = std::string_view(text).substr(0, length);
      const auto feeds = static_cast<size_t>(std::count(part.begin(), part.end(), '\n'));
      ASSERT_EQ(lo::count_line_feeds(part), feeds) << percent << " " << length;
    }
    for (size_t line = 2; line < starts.size() + 3; line += 1 + next() % (starts.size() / 50 + 1))
      ASSERT_EQ(lo::line_start_offset(text, static_cast<int64_t>(line)),
                line - 1 < starts.size() ? starts[line - 1] : text.size())
          << percent << " " << line;
  }
}

}  // namespace
}  // namespace agent_tool::internal::matching
