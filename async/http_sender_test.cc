/*
 * Drives Sender inside coroutines started by run and compares what reaches a RecordingWriter:
 * out.text for the exact bytes, out.writes for how they were split. A typical case sends a head,
 * writes a body and calls end_body, because bytes stay in the buffer until it fills or is flushed.
 * The expected chunk sizes follow from a 1024-byte buffer and 7 bytes of chunk overhead. The last
 * tests cover refused text and the abort on misuse.
 */
#include <gtest/gtest.h>

#include <string>

#include "async/http.h"
#include "async/tests/memory_streams.h"

namespace async::http {
namespace {

using memory_streams::PieceReader;
using memory_streams::RecordingWriter;
using memory_streams::run;

TEST(Sender, RequestWithoutBodyLeavesInOneWrite) {
  RecordingWriter out;
  // Header maps are built outside the coroutines: g++ 12 rejects braced lists of string
  // literals inside a coroutine body.
  HeaderMap connection{{"Host", "h"}, {"User-Agent", "ua"}};
  HeaderMap request{{"X-A", "1"}};
  run([&]() -> Async<void> {
    Sender sender(out, connection);
    bool added = co_await sender.send_request(Method::Get, "/p?q", request);
    EXPECT_TRUE(added);
    // The head fits in the buffer, so nothing is written until end_body adds the blank line and
    // flushes.
    EXPECT_TRUE(out.writes.empty());
    co_await sender.end_body();
  });
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(out.text,
            "GET /p?q HTTP/1.1\r\nHost: h\r\nUser-Agent: ua\r\nX-A: 1\r\n"
            "Accept-Encoding: gzip,identity\r\n\r\n");
}

TEST(Sender, BodyWithoutLengthIsChunked) {
  RecordingWriter out;
  run([&]() -> Async<void> {
    Sender sender(out, {});
    co_await sender.send_request(Method::Post, "/", {});
    co_await sender.write("hello");
    // An empty write must add no chunk, because a chunk of size zero would end the body.
    co_await sender.write("");
    co_await sender.end_body();
  });
  EXPECT_EQ(out.text,
            "POST / HTTP/1.1\r\nAccept-Encoding: gzip,identity\r\n"
            "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
}

TEST(Sender, LargeChunkedWritesFillTheBuffer) {
  RecordingWriter out;
  run([&]() -> Async<void> {
    Sender sender(out, {});
    co_await sender.send_request(Method::Post, "/", {});
    co_await sender.flush();
    out.text.clear();
    // The chunked line is buffered at the first body write; clear it from the expectation.
    co_await sender.write(std::string(3000, 'a'));
    co_await sender.end_body();
  });
  std::string expected = "Transfer-Encoding: chunked\r\n\r\n";
  // The first chunk shares the buffer with the 30-byte line.
  expected += "3db\r\n" + std::string(0x3db, 'a') + "\r\n";
  // The chunk above holds 1024 - 30 - 7 = 987 bytes (3db) and fills the buffer to its end. This
  // one starts in an empty buffer and holds 1024 - 7 = 1017 (3f9), which leaves 996 (3e4) for the
  // last.
  expected += "3f9\r\n" + std::string(0x3f9, 'a') + "\r\n";
  expected += "3e4\r\n" + std::string(3000 - 0x3db - 0x3f9, 'a') + "\r\n0\r\n\r\n";
  EXPECT_EQ(out.text, expected);
}

TEST(Sender, ChunksOfAnEmptyBufferCarry1017Bytes) {
  RecordingWriter out;
  run([&]() -> Async<void> {
    Sender sender(out, {});
    co_await sender.send_request(Method::Post, "/", {});
    // This write brings out the chunked line, so that after the flush the long body starts in an
    // empty buffer.
    co_await sender.write("x");
    co_await sender.flush();
    out.text.clear();
    co_await sender.write(std::string(3000, 'a'));
    co_await sender.end_body();
  });
  std::string expected = "3f9\r\n" + std::string(1017, 'a') + "\r\n" + "3f9\r\n" +
                         std::string(1017, 'a') + "\r\n" + "3c6\r\n" + std::string(966, 'a') +
                         "\r\n0\r\n\r\n";
  EXPECT_EQ(out.text, expected);
}

TEST(Sender, WriteReaderSendsEachChunkInOneWrite) {
  RecordingWriter out;
  run([&]() -> Async<void> {
    Sender sender(out, {});
    co_await sender.send_request(Method::Post, "/", {});
    PieceReader body(std::string(2000, 'b'));
    co_await sender.write_reader(body);
    co_await sender.end_body();
  });
  // writes[0] is the head with the chunked line, flushed before the buffer serves as scratch
  // space. Then 2000 bytes make chunks of 1017 and 983, and end_body sends the last chunk by
  // itself.
  ASSERT_EQ(out.writes.size(), 4u);
  EXPECT_EQ(out.writes[1], "3f9\r\n" + std::string(1017, 'b') + "\r\n");
  EXPECT_EQ(out.writes[2], "3d7\r\n" + std::string(983, 'b') + "\r\n");
  EXPECT_EQ(out.writes[3], "0\r\n\r\n");
}

TEST(Sender, HeaderRules) {
  RecordingWriter out;
  run([&]() -> Async<void> {
    // All five are dropped: three because their names are not valid tokens, two because connection
    // headers may not frame a body.
    Sender sender(out, {{"", "empty"},
                        {"Bad Name", "x"},
                        {"Bad:Name", "x"},
                        {"Transfer-Encoding", "gzip"},
                        {"Content-Length", "3"}});
    // " 4 " is trimmed for the count only, so remaining() is 4 while the sent line keeps both
    // spaces. Transfer-Encoding is dropped here as well.
    HeaderMap headers{{"X-Empty", ""}, {"Content-Length", " 4 "}, {"Transfer-Encoding", "chunked"}};
    co_await sender.send_request(Method::Put, "/", headers);
    EXPECT_EQ(sender.state(), SenderState::FixedLength);
    EXPECT_EQ(sender.remaining(), 4);
    co_await sender.write("abcd");
    co_await sender.end_body();
  });
  EXPECT_EQ(out.text,
            "PUT / HTTP/1.1\r\nX-Empty: \r\nContent-Length:  4 \r\n"
            "Accept-Encoding: gzip,identity\r\n\r\nabcd");
}

// The field counts whether it comes from the connection or the request, and in whatever case it is
// written; its own spelling goes out.
TEST(Sender, AcceptEncodingGivenSuppressesTheDefault) {
  for (bool in_connection : {true, false}) {
    RecordingWriter out;
    HeaderMap given{{"accept-ENCODING", "identity"}};
    HeaderMap connection = in_connection ? given : HeaderMap{};
    HeaderMap request = in_connection ? HeaderMap{} : given;
    run([&]() -> Async<void> {
      Sender sender(out, connection);
      bool added = co_await sender.send_request(Method::Get, "/", request);
      EXPECT_FALSE(added);
      co_await sender.end_body();
    });
    EXPECT_EQ(out.text, "GET / HTTP/1.1\r\naccept-ENCODING: identity\r\n\r\n");
  }
}

TEST(Sender, DeclaredLengthsAreEnforced) {
  struct Case {
    const char* name;
    const char* length;
    std::string body;
    bool write_fails;
    bool end_fails;
  };
  // For "negative", -1 parses as a length, the empty write passes, and end_body throws since the
  // remaining count is not zero. "ten" does not parse, so its line is dropped and the three bytes
  // go out as a chunk.
  const Case cases[] = {
      {"exact", "10", "0123456789", false, false},
      {"too long", "10", "0123456789a", true, false},
      {"too short", "10", "0123", false, true},
      {"zero with body", "0", "x", true, false},
      {"zero", "0", "", false, false},
      {"negative", "-1", "", false, true},
      {"unparsable goes chunked", "ten", "abc", false, false},
  };
  for (const Case& c : cases) {
    RecordingWriter out;
    bool write_failed = false, end_failed = false;
    HeaderMap declared{{"Content-Length", c.length}};
    run([&]() -> Async<void> {
      Sender sender(out, {});
      co_await sender.send_request(Method::Post, "/", declared);
      try {
        co_await sender.write(c.body);
      } catch (const IncorrectBodyLength&) {
        write_failed = true;
      }
      // A refused write leaves the remaining count unchanged, so in the "too long" case end_body
      // would throw as well and blur which call failed.
      if (write_failed) co_return;
      try {
        co_await sender.end_body();
      } catch (const IncorrectBodyLength&) {
        end_failed = true;
      }
    });
    EXPECT_EQ(write_failed, c.write_fails) << c.name;
    EXPECT_EQ(end_failed, c.end_fails) << c.name;
    if (c.write_fails) {
      EXPECT_EQ(out.text.find(c.body), std::string::npos) << c.name;
    }
  }
}

TEST(Sender, LongHeadsLeaveInWholeBuffers) {
  RecordingWriter out;
  HeaderMap headers{{"X-Long", std::string(3000, 'v')}};
  run([&]() -> Async<void> {
    Sender sender(out, {});
    co_await sender.send_request(Method::Get, "/", headers);
    // The head so far is 16 + 3010 + 32 = 3058 bytes: two full buffers have gone out and 1010
    // bytes wait for end_body.
    EXPECT_EQ(out.writes.size(), 2u);
    for (const std::string& piece : out.writes)
      EXPECT_EQ(piece.size(), 1024u);
    co_await sender.end_body();
  });
  EXPECT_EQ(out.text.size(), 3000 + std::string("GET / HTTP/1.1\r\nX-Long: \r\n"
                                                "Accept-Encoding: gzip,identity\r\n\r\n")
                                        .size());
}

TEST(Sender, ResponseHeads) {
  struct Case {
    int code;
    HeaderMap headers;
    std::string body;
    std::string expected;
  };
  // The 403 is given neither body nor length, so end_body adds a zero length. The 204 may carry no
  // body and gets neither a length nor a chunked line.
  const Case cases[] = {
      {403, {}, "", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
      {200,
       {{"Content-Type", "application/json"}},
       "{}",
       "HTTP/1.1 200 Forbidden\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {204, {}, "", "HTTP/1.1 204 Forbidden\r\n\r\n"},
      {200,
       {{"Content-Length", "5"}},
       "hello",
       "HTTP/1.1 200 Forbidden\r\nContent-Length: 5\r\n\r\nhello"},
  };
  for (const Case& c : cases) {
    RecordingWriter out;
    run([&]() -> Async<void> {
      Sender sender(out, {});
      std::vector<std::string> cookies;
      // The line break in the reason is removed, which gives the "Forbidden" of the expected
      // status lines, whatever the code.
      co_await sender.send_response(c.code, "Forb\r\nidden", c.headers, cookies, Method::Get);
      co_await sender.write(c.body);
      co_await sender.end_body();
    });
    EXPECT_EQ(out.text, c.expected) << c.code;
    EXPECT_EQ(out.writes.size(), 1u) << c.code;
  }
}

TEST(Sender, RequestTextWithControlCharactersIsRefused) {
  EXPECT_THROW(check_request_target("/a\r\nX: y"), InvalidRequestText);
  // The explicit length keeps the zero byte inside the string; without it the text would stop at
  // "/a" and pass.
  EXPECT_THROW(check_request_target(std::string("/a\0b", 4)), InvalidRequestText);
  EXPECT_NO_THROW(check_request_target("/a?b=c%0D#d"));
  EXPECT_THROW(HeaderMap({{"X", "a\nb"}}), InvalidHeaderField);
  EXPECT_THROW(HeaderMap({{"X\r", "a"}}), InvalidHeaderField);
  // Tab is allowed in a header value, although check_request_target would refuse it in a target.
  EXPECT_NO_THROW(HeaderMap({{"X", "a\tb"}}));
  EXPECT_EQ(sanitize_header_value("a\r\nb\n"), "ab");
}

// A new Sender is in Idle, where end_body aborts. EXPECT_DEATH runs the block in a child process,
// so the abort does not end the test run.
TEST(SenderDeathTest, EndBodyOutsideAMessageAborts) {
  EXPECT_DEATH(
      {
        RecordingWriter out;
        run([&]() -> Async<void> {
          Sender sender(out, {});
          co_await sender.end_body();
        });
      },
      "");
}

}  // namespace
}  // namespace async::http
