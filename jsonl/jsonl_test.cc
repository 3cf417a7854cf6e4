/*
 * Runs jsonl::each over in-memory input and compares what reached its callbacks with an expected
 * list. The helper flattens parsed values, over-long notices and a final failure into one vector
 * of strings, so a single comparison covers content and order together. The last test calls
 * is_blank and parse_line directly, without a reader.
 */
#include "jsonl/jsonl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "async/tests/memory_streams.h"
#include "testing/loop.h"

namespace {

using x::json::Json;

// What each() saw: values as compact JSON, over-long lines as "oversized <n>", and the failure.
std::vector<std::string> lines_of(std::string input, size_t piece, int64_t limit,
                                  std::string* failure = nullptr) {
  // Lives outside the coroutine, so what was delivered before a failure is still there to compare.
  std::vector<std::string> seen;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    memory_streams::PieceReader reader(input, piece);
    try {
      co_await jsonl::each(
          reader, [&](Json value) { seen.push_back(x::json::to_string(value)); },
          [&](int64_t bytes) { seen.push_back("oversized " + std::to_string(bytes)); }, limit);
    } catch (const std::exception& error) {
      // The text goes out separately and the list gets a fixed marker, so a table case can expect
      // a failure without naming its message.
      if (failure) *failure = error.what();
      seen.push_back("failed");
    }
  });
  return seen;
}

TEST(Jsonl, LinesAndTheirValues) {
  struct Case {
    const char* name;
    std::string input;
    int64_t limit;
    std::vector<std::string> expected;
  };
  // With a limit of 8, ten digits and two quotes make 12 bytes and are reported as "oversized 12";
  // six digits and two quotes make exactly 8 and are kept, since only a length above the limit is
  // dropped.
  const std::vector<Case> cases = {
      {"blank lines, spaces, tabs and a lone CR are skipped",
       "\n  \n\t\n\r\n{\"a\":1}\n\n",
       jsonl::max_line_bytes,
       {"{\"a\":1}"}},
      {"CR LF reads like LF", "{\"a\":1}\r\n[2]\r\n", jsonl::max_line_bytes, {"{\"a\":1}", "[2]"}},
      {"the last line counts without a line feed", "1\n2", jsonl::max_line_bytes, {"1", "2"}},
      {"empty input", "", jsonl::max_line_bytes, {}},
      {"a line over the limit is skipped and reading goes on",
       "[1]\n\"0123456789\"\n[2]\n",
       8,
       {"[1]", "oversized 12", "[2]"}},
      {"a line of exactly the limit is kept", "\"123456\"\n", 8, {"\"123456\""}},
      {"an over-long last line without a line feed",
       "[1]\n\"0123456789\"",
       8,
       {"[1]", "oversized 12"}},
      {"a bad line ends the input",
       "[1]\n[2]\n{\"open\":\n[3]\n",
       jsonl::max_line_bytes,
       {"[1]", "[2]", "failed"}},
  };
  for (const Case& c : cases) {
    // One expected list serves every piece size: how the input is cut must not show in the result.
    for (size_t piece : {size_t(1), size_t(3), size_t(1) << 20}) {
      EXPECT_EQ(lines_of(c.input, piece, c.limit), c.expected) << c.name << ", piece " << piece;
    }
  }
}

TEST(Jsonl, NestingBeyondTheLimitEndsTheInput) {
  // One level more than max_depth, which is 1024.
  std::string deep(1025, '[');
  deep += std::string(1025, ']');
  std::string failure;
  EXPECT_EQ(lines_of("[0]\n" + deep + "\n[1]\n", 4096, jsonl::max_line_bytes, &failure),
            (std::vector<std::string>{"[0]", "failed"}));
  EXPECT_FALSE(failure.empty());
  std::string fits(1024, '[');
  fits += std::string(1024, ']');
  EXPECT_EQ(lines_of(fits + "\n", 4096, jsonl::max_line_bytes).size(), 1u);
}

TEST(Jsonl, MalformedUtf8EndsTheInput) {
  std::string failure;
  // The byte 0xff never occurs in UTF-8. LineReader::next decodes a line before each parses it, so
  // this failure comes from decoding, not from the JSON parser.
  EXPECT_EQ(lines_of("[0]\n\"\xff\"\n[1]\n", 4096, jsonl::max_line_bytes, &failure),
            (std::vector<std::string>{"[0]", "failed"}));
  EXPECT_EQ(failure, "malformed UTF-8 input");
}

TEST(Jsonl, AnOverLongLineIsNotHeldWhole) {
  // 40 MiB of one line through a 16 MiB limit, then a good line.
  std::string input(40 * 1024 * 1024, 'x');
  // The reader drops what it holds each time that passes 16 MiB, which happens twice here, and
  // adds the remaining 8 MiB or so when it meets the line feed. The reported length is that sum,
  // without the line feed.
  input += "\n[7]\n";
  std::vector<std::string> seen = lines_of(input, 1 << 20, 16 * 1024 * 1024);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"oversized " + std::to_string(40 * 1024 * 1024), "[7]"}));
}

TEST(Jsonl, BlankAndParseLine) {
  EXPECT_TRUE(jsonl::is_blank(""));
  EXPECT_TRUE(jsonl::is_blank(" \t\r\n"));
  EXPECT_FALSE(jsonl::is_blank(" x"));
  // A form feed is not one of the four blank characters.
  EXPECT_FALSE(jsonl::is_blank("\f"));
  EXPECT_FALSE(jsonl::parse_line("  ").has_value());
  EXPECT_EQ(x::json::to_string(*jsonl::parse_line(" {\"a\": [1]}\r")), "{\"a\":[1]}");
  EXPECT_THROW(jsonl::parse_line("{"), x::json::ParseError);
}

}  // namespace
