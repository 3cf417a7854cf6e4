/*
 * Runs RequestReader against requests held in memory and checks which it accepts and how it words
 * its refusals. Each case goes through read_request, which calls head() and then body() with the
 * headers that head() returned, on a test event loop, and gathers the result in an Outcome. An
 * empty error there means that both steps completed. PieceReader decides how many bytes arrive per
 * read, so the same parser is tried with large blocks and with single bytes.
 */
#include "agent_tool/ptc/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "testing/loop.h"

namespace agent_tool::ptc {
namespace {

// Hands out its text in pieces of at most `piece` bytes, then reports the end.
class PieceReader final : public async::io::Reader {
 public:
  PieceReader(std::string text, size_t piece) : text_(std::move(text)), piece_(piece) {}
  async::io::ReaderBuffer& _get_internal_buffer() override { return buffer_; }
  // The smallest of the piece size, the text left and the caller's room decides the count. Once
  // the text is used up that is 0, which the reader takes as the end of the connection.
  async::Async<int32_t> _direct_read(char* dest, int32_t max_len) override {
    size_t n = std::min({piece_, text_.size() - pos_, static_cast<size_t>(max_len)});
    std::memcpy(dest, text_.data() + pos_, n);
    pos_ += n;
    co_return static_cast<int32_t>(n);
  }

 private:
  std::string text_;
  size_t piece_;
  size_t pos_ = 0;
  async::io::ReaderBuffer buffer_;
};

// If body() throws, headers are already filled in and only body stays at its default.
struct Outcome {
  std::string error;
  x::json::Json body;
  HeaderMap headers;
};

// The coroutine borrows text, piece and outcome by reference, so the loop must finish it before
// this function returns.
Outcome read_request(std::string text, size_t piece = 4096) {
  Outcome outcome;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    PieceReader source(std::move(text), piece);
    RequestReader reader(source);
    try {
      outcome.headers = co_await reader.head();
      outcome.body = co_await reader.body(outcome.headers);
    } catch (const std::exception& error) {
      outcome.error = error.what();
    }
  });
  return outcome;
}

const std::string line = "POST /call HTTP/1.1\r\n";

// Any extra headers must each bring their own CR LF, since they are pasted in front of
// Content-Length as they stand.
std::string with_length(const std::string& body, const std::string& extra = "") {
  return line + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(RequestReader, RefusalsNameTheRule) {
  // Each chunk spends 6 bytes to carry one byte of body. The loop stops at 51 + 21837 * 6 = 131073
  // bytes, one past max_received, while the body is only 21837 bytes, so the limit on received
  // bytes is met and not the one on the body.
  std::string big_chunks = line + "Transfer-Encoding: chunked\r\n\r\n";
  while (big_chunks.size() <= 131072)
    big_chunks += "1\r\n \r\n";
  // The whole message is compared, so a row also fixes which rule fires first. Length 65537 is
  // refused without any body being sent, and chunk size 10001 is hexadecimal for the same 65537,
  // one past max_body.
  struct Case {
    const char* name;
    std::string request;
    const char* error;
  } cases[] = {
      {"http 1.0", "POST /call HTTP/1.0\r\n\r\n", "PTC requires POST /call HTTP/1.1"},
      {"lower method", "post /call HTTP/1.1\r\n\r\n", "PTC requires POST /call HTTP/1.1"},
      {"space after", "POST /call HTTP/1.1 \r\n\r\n", "PTC requires POST /call HTTP/1.1"},
      {"query", "POST /call?x=1 HTTP/1.1\r\n\r\n", "PTC requires POST /call HTTP/1.1"},
      {"bare LF", line + "A: b\n\r\n", "Invalid PTC HTTP header"},
      {"CR then letter", line + "A: b\rx\r\n", "Invalid PTC HTTP line"},
      {"high byte", line + "A: \xc3\xa9\r\n\r\n", "Invalid PTC HTTP header"},
      {"duplicate", line + "Content-Length: 2\r\ncontent-length: 2\r\n\r\n{}",
       "Invalid or duplicate PTC HTTP header"},
      {"space before colon", line + "Name : v\r\n\r\n", "Invalid or duplicate PTC HTTP header"},
      {"leading colon", line + ":v\r\n\r\n", "Invalid PTC HTTP header"},
      {"folded", line + "A: b\r\n c\r\n\r\n", "Invalid PTC HTTP header"},
      {"no framing", line + "\r\n", "PTC requires Content-Length or chunked transfer encoding"},
      {"both framings", line + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
       "PTC requires Content-Length or chunked transfer encoding"},
      {"gzip, chunked", line + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       "PTC requires Content-Length or chunked transfer encoding"},
      {"length sign", line + "Content-Length: +2\r\n\r\n{}", "Invalid PTC Content-Length"},
      {"length inner space", line + "Content-Length: 1 2\r\n\r\n", "Invalid PTC Content-Length"},
      {"length hex", line + "Content-Length: 0x2\r\n\r\n", "Invalid PTC Content-Length"},
      {"length empty", line + "Content-Length:\r\n\r\n", "Invalid PTC Content-Length"},
      {"length 20 digits", line + "Content-Length: 12345678901234567890\r\n\r\n",
       "value out of range"},
      {"length 65537", line + "Content-Length: 65537\r\n\r\n", "PTC request exceeds 64 KiB"},
      {"chunk extension", line + "Transfer-Encoding: chunked\r\n\r\n2;x\r\n{}\r\n0\r\n\r\n",
       "Invalid PTC chunk size"},
      {"chunk 16 chars", line + "Transfer-Encoding: chunked\r\n\r\n0000000000000002\r\n",
       "PTC HTTP headers exceed 8 KiB"},
      {"chunk 10001", line + "Transfer-Encoding: chunked\r\n\r\n10001\r\n",
       "PTC request exceeds 64 KiB"},
      {"trailer one letter", line + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nx\r\n",
       "PTC trailers unsupported"},
      {"trailer two letters", line + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nxy\r\n",
       "PTC HTTP headers exceed 8 KiB"},
      {"chunk LF only", line + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\n0\r\n\r\n",
       "Invalid PTC chunk terminator"},
      {"ends in head", line + "A: b", "Incomplete PTC request"},
      {"ends in body", with_length("{}").substr(0, with_length("{}").size() - 1),
       "Incomplete PTC request"},
      {"one-byte chunks", big_chunks, "PTC request framing too large"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_request(c.request).error, c.error) << c.name;
  }
}

TEST(RequestReader, HeadOfExactly8192BytesIsAccepted) {
  // Request line (21) + header line + final CR LF (2) = 8192.
  std::string value(8192 - 21 - 2 - std::string("X: \r\n").size(), 'v');
  std::string head = line + "X: " + value + "\r\n\r\n";
  ASSERT_EQ(head.size(), 8192u);
  // Being refused for missing framing shows that the head passed its size limit. One more "v"
  // makes 8193 bytes and brings the size message instead.
  Outcome ok = read_request(head);
  EXPECT_EQ(ok.error, "PTC requires Content-Length or chunked transfer encoding");
  std::string over = line + "X: " + value + "v\r\n\r\n";
  EXPECT_EQ(read_request(over).error, "PTC HTTP headers exceed 8 KiB");
}

TEST(RequestReader, ValuesTrimmedAndBodiesRead) {
  Outcome trimmed =
      read_request(with_length("{\"a\":1}", "Authorization: \t Bearer x \t\r\nE:\r\n"));
  ASSERT_EQ(trimmed.error, "");
  EXPECT_EQ(trimmed.headers.at("authorization"), "Bearer x");
  EXPECT_EQ(trimmed.headers.at("e"), "");
  EXPECT_EQ(trimmed.body, x::json::parse("{\"a\":1}"));

  // Leading zeros are allowed: "0005" is 5, the length of "[1,2]". A length of 0 is well framed
  // but leaves no JSON value to parse.
  Outcome zeros = read_request(line + "Content-Length: 0005\r\n\r\n[1,2]");
  EXPECT_EQ(zeros.body, x::json::parse("[1,2]"));
  EXPECT_NE(read_request(line + "Content-Length: 0\r\n\r\n").error, "");

  // 65534 spaces and two quotes make exactly max_body, 65536 bytes, here put together from reads
  // of at most 1000 bytes.
  std::string full(65536 - 2, ' ');
  full = "\"" + full + "\"";
  EXPECT_EQ(read_request(with_length(full), 1000).error, "");

  // With one byte per read, every CR LF pair is split between reads. The coding name matches in
  // any letter case, and "{" and "}" from two chunks join into one object.
  Outcome chunked =
      read_request(line + "Transfer-Encoding: ChUnKeD\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n", 1);
  EXPECT_EQ(chunked.error, "");
  EXPECT_TRUE(chunked.body.is_object());
  // Hexadecimal 10000 is 65536, so a single chunk may fill the whole body limit.
  std::string hex_full =
      line + "Transfer-Encoding: chunked\r\n\r\n10000\r\n" + full + "\r\n0\r\n\r\n";
  EXPECT_EQ(read_request(hex_full).error, "");
}

// The byte 0xff cannot occur in UTF-8. The last two cases fix the nesting limit: 1024 open arrays
// pass and 1025 fail, both far below the size limit of the body.
TEST(RequestReader, BodyMustBeUtf8Json) {
  EXPECT_NE(read_request(with_length("\"\xff\"")).error, "");
  EXPECT_NE(read_request(with_length("{")).error, "");
  EXPECT_NE(read_request(with_length(std::string(1025, '[') + std::string(1025, ']'))).error, "");
  EXPECT_EQ(read_request(with_length(std::string(1024, '[') + std::string(1024, ']'))).error, "");
}

}  // namespace
}  // namespace agent_tool::ptc
