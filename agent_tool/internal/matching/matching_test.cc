#include "agent_tool/internal/matching/matching.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace agent_tool::internal::matching
