/*
 * Feeds hand-written HTTP responses to the reader and checks status, headers, body, trailers,
 * error text and the bytes left on the stream. Most tests go through read_one, which turns any
 * exception into its message, so good and bad input can share one table. Tests that read two
 * responses from one connection drive a Reader directly. The size in which the stream hands out
 * its bytes can be varied, to move read boundaries across lines, chunks and gzip data.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "async/http.h"
#include "async/internal/gzip_internal.h"
#include "async/tests/memory_streams.h"
#include "x/failure.h"

namespace async::http {
namespace {

using memory_streams::PieceReader;
using memory_streams::run;

// Packs the text with the system's gzip program, so the decoder is tested against data from an
// independent encoder. The -n option leaves name and time out of the header.
std::string gzip_of(const std::string& text) {
  char name[] = "/tmp/halyard-gzip-test.XXXXXX";
  int fd = ::mkstemp(name);
  ::close(fd);
  {
    FILE* file = std::fopen(name, "wb");
    std::fwrite(text.data(), 1, text.size(), file);
    // Closing flushes the text to disk, which must happen before gzip opens the file.
    std::fclose(file);
  }
  std::string command = std::string("gzip -c -n ") + name;
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  ::pclose(pipe);
  std::remove(name);
  return out;
}

// What was filled in before a failure stays, so a test can look at the head of a response whose
// body broke.
struct Outcome {
  Response response;
  std::string body;
  // Stays nullopt when the read failed; a body that ended without trailers gives an empty map
  // instead.
  std::optional<HeaderMap> trailers;
  std::string error;  // what() of the failure, empty when none
  std::string rest;   // bytes left on the stream after the body
};

// Reads one response and its whole body from `wire`, delivered in pieces of `piece` bytes.
Outcome read_one(const std::string& wire, bool decode_gzip = true,
                 std::optional<Method> method = Method::Get, size_t piece = 1 << 20) {
  Outcome outcome;
  PieceReader stream(wire, piece);
  run([&]() -> Async<void> {
    Reader reader(stream);
    try {
      outcome.response = co_await reader.read_response(decode_gzip, method);
      outcome.body = co_await reader.read_all();
      // Taken after the body, because the reader sets its trailers when the body ends.
      outcome.trailers = reader.trailers();
    } catch (const std::exception& error) {
      outcome.error = error.what();
    }
  });
  // Read after the coroutine has finished, so it shows exactly what the reader left for a next
  // message.
  outcome.rest = stream.rest();
  return outcome;
}

TEST(HttpReader, StatusLines) {
  struct Case {
    std::string line;
    int code;
    std::string reason;
    std::string error;
  };
  // A sign is accepted in the code, and the reason keeps its inner blanks. The bytes "\xff\xfe"
  // are first replaced by U+FFFD and then fail as a number. In " 200 OK" the text before the first
  // space is empty, so the refusal names the version "".
  const Case cases[] = {
      {"HTTP/1.1 204 No Content", 204, "No Content", ""},
      {"HTTP/1.0 200 OK", 200, "OK", ""},
      {"HTTP/1.1 200 ", 200, "", ""},
      {"HTTP/1.1 -5 Odd", -5, "Odd", ""},
      {"HTTP/1.1 +7 a b  c", 7, "a b  c", ""},
      {"HTTP/1.1 200", 200, "", ""},
      {"HTTP/1.1 \xff\xfe Bad", 0, "", "BadRequest"},
      {"HTTP/1.1 200 Caf\xe9", 200, "Caf\xef\xbf\xbd", ""},
      {"HTTP/1.1", 0, "", "BadRequest"},
      {"HTTP/1.1 2x0 OK", 0, "", "BadRequest"},
      {"HTTP/1.1 9999999999 OK", 0, "", "BadRequest"},
      {"HTTP/2 200 OK", 0, "", "HttpVersionNotSupported(\"HTTP/2\")"},
      {"http/1.1 200 OK", 0, "", "HttpVersionNotSupported(\"http/1.1\")"},
      {" 200 OK", 0, "", "HttpVersionNotSupported(\"\")"},
  };
  for (const Case& c : cases) {
    // The zero length gives each case an empty body that has already ended, so trailers are
    // present as well.
    Outcome got = read_one(c.line + "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(got.error, c.error) << c.line;
    if (c.error.empty()) {
      EXPECT_EQ(got.response.code, c.code) << c.line;
      EXPECT_EQ(got.response.reason, c.reason) << c.line;
      EXPECT_EQ(got.body, "") << c.line;
      EXPECT_TRUE(got.trailers && got.trailers->empty()) << c.line;
    }
  }
}

TEST(HttpReader, HeaderLines) {
  Outcome got = read_one(
      "HTTP/1.1 200 OK\r\nAccept: a\r\naccept: b\r\nX-Tab:\tv \r\nX-Sp:  two\r\n"
      "Content-Length:3\r\n\r\nabc");
  ASSERT_EQ(got.error, "");
  // The second field differs in case, yet joins the first with a bare comma.
  EXPECT_EQ(*got.response.headers.find("Accept"), "a,b");
  EXPECT_EQ(got.response.headers.begin()->first.str(), "Accept");
  // A leading tab and a trailing blank are part of the value; only one leading space is removed.
  EXPECT_EQ(*got.response.headers.find("x-tab"), "\tv ");
  EXPECT_EQ(*got.response.headers.find("x-sp"), " two");
  EXPECT_EQ(got.body, "abc");

  // Protocol errors show their kind, while a bad Content-Length carries the offending text. The
  // repeated field is reported as "3,4", the joined form, which tells it apart from "3, 4" on one
  // line.
  const std::pair<std::string, std::string> failures[] = {
      {"NoColon\r\n", "BadRequest"},
      {": empty\r\n", "BadRequest"},
      {"Bad Name: x\r\n", "BadRequest"},
      {"X: a\r\n folded\r\n", "BadRequest"},
      {"Content-Length: +3\r\n", "invalid Content-Length \"+3\": invalid syntax"},
      {"Content-Length: -3\r\n", "invalid Content-Length \"-3\": invalid syntax"},
      {"Content-Length: 3x\r\n", "invalid Content-Length \"3x\": invalid syntax"},
      {"Content-Length: 3, 4\r\n", "invalid Content-Length \"3, 4\": differing values"},
      {"Content-Length: 3\r\nContent-Length: 4\r\n",
       "invalid Content-Length \"3,4\": differing values"},
      {"Content-Length: 3,\r\n", "invalid Content-Length \"3,\": invalid syntax"},
      {"Content-Length: 99999999999999999999\r\n",
       "invalid Content-Length \"99999999999999999999\": value out of range"},
      {"Transfer-Encoding: gzip, chunked\r\n", "NotImplemented"},
      {"Content-Encoding: br\r\n", "NotImplemented"},
  };
  for (const auto& [line, error] : failures) {
    EXPECT_EQ(read_one("HTTP/1.1 200 OK\r\n" + line + "\r\n").error, error) << line;
  }
  // With decoding off the coding is not examined, so "br" passes and the body arrives as sent.
  EXPECT_EQ(
      read_one("HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 2\r\n\r\nxy", false)
          .body,
      "xy");
}

TEST(HttpReader, RepeatedContentLengthOfOneValueCountsOnce) {
  // The last form has two blanks before the 3: reading the header removes one, and parsing the
  // length trims the other.
  for (const char* fields : {"Content-Length: 3\r\nContent-Length: 3\r\n",
                             "Content-Length: 3, 3\r\n", "Content-Length:  3 \r\n"}) {
    Outcome got = read_one(std::string("HTTP/1.1 200 OK\r\n") + fields + "\r\nabcNEXT");
    EXPECT_EQ(got.error, "") << fields;
    EXPECT_EQ(got.body, "abc") << fields;
    // Shows that the length was taken as 3, neither added up nor ignored.
    EXPECT_EQ(got.rest, "NEXT") << fields;
  }
}

// Bytes that are not UTF-8 in a header value (Latin-1 from old servers) read as U+FFFD.
TEST(HttpReader, HeaderValuesThatAreNotUtf8AreReadLossily) {
  // A single Latin-1 byte and a sequence cut after two of its three bytes each become one U+FFFD.
  Outcome got = read_one(
      "HTTP/1.1 200 OK\r\nX-Name: M\xfcller\r\nX-Cut: a\xe2\x82\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(*got.response.headers.find("X-Name"), "M\xef\xbf\xbdller");
  EXPECT_EQ(*got.response.headers.find("X-Cut"), "a\xef\xbf\xbd");
  EXPECT_EQ(got.body, "ok");
  // The replacement happens in names too, but U+FFFD is not a token character, so the line is
  // refused.
  EXPECT_EQ(read_one("HTTP/1.1 200 OK\r\nX-\xff: v\r\n\r\n").error, "BadRequest");
}

// A body that runs to the end of the connection, or that is framed twice (length and chunks),
// leaves nothing a further response could be read from: a typed error, not an abort.
TEST(HttpReader, ResponseAfterABodyThatEndsTheConnectionIsRefused) {
  // The third wire carries a complete second response, so its refusal comes from the double
  // framing and not from a lack of bytes.
  const std::string wires[] = {
      "HTTP/1.0 200 OK\r\n\r\nall of it",
      "HTTP/1.1 200 OK\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
  };
  for (const std::string& wire : wires) {
    // Both ways of finishing a body must lead to the same refusal.
    for (bool skip : {false, true}) {
      PieceReader stream(wire, 3);
      std::string error;
      run([&]() -> Async<void> {
        Reader reader(stream);
        co_await reader.read_response(true, Method::Get);
        if (skip) {
          co_await reader.skip_body();
        } else {
          co_await reader.read_all();
        }
        EXPECT_TRUE(reader.spent());
        try {
          co_await reader.read_response(true, Method::Get);
        } catch (const ConnectionSpent& failure) {
          error = failure.what();
        }
      });
      EXPECT_EQ(error, "ConnectionSpent") << wire;
    }
  }
}

TEST(HttpReader, BodyFramingByMethodAndHeaders) {
  // HEAD and 2xx CONNECT answers carry no body; the bytes after the head stay on the stream.
  Outcome head =
      read_one("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nNEXT", true, Method::Head);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.rest, "NEXT");
  // Without a length this would otherwise be read to the end of the connection and swallow the
  // tunnel's bytes.
  Outcome connect = read_one("HTTP/1.1 200 OK\r\n\r\nTUNNEL", true, Method::Connect);
  EXPECT_EQ(connect.body, "");
  EXPECT_EQ(connect.rest, "TUNNEL");
  Outcome until_close = read_one("HTTP/1.0 200 OK\r\n\r\nall of it");
  EXPECT_EQ(until_close.body, "all of it");
  EXPECT_TRUE(until_close.trailers && until_close.trailers->empty());
  // The chunks decide the body even though the length says 10, and the coding name matches in any
  // case. Content-Length stays in the map here, as it is removed for decoded gzip bodies only.
  Outcome chunked = read_one(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 10\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\nNEXT");
  EXPECT_EQ(chunked.body, "abc");
  EXPECT_EQ(*chunked.response.headers.find("Content-Length"), "10");
  EXPECT_EQ(chunked.rest, "NEXT");
  // The three bytes are delivered first; the next read finds the stream ended with seven still
  // owed.
  Outcome short_fixed = read_one("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(short_fixed.error, "ReaderClosed");
}

TEST(HttpReader, ChunkSizeLinesAndExtensions) {
  // 26 bytes is 1A in hex, the size used by the accepted lines below.
  std::string data(26, 'd');
  struct Case {
    std::string size_line;
    std::string error;
  };
  // Blanks may stand before the ";" and around "=", but not before the size. In "1A;x y" the name
  // ends at the blank and "y" is not a ";". An open quote, a trailing backslash and a missing
  // value all run out of input where a character is required.
  const Case cases[] = {
      {"1A;name=\"quoted \\\" value\";flag", ""},
      {"1a  ;ext", ""},
      {"1A\t; a = b ; c", ""},
      {"0x1a", ""},
      {"0X1A", ""},
      {" 1A", "BadRequest"},
      {"1A;", "BadRequest"},
      {"1A;x=\"open", "BadRequest"},
      {"1A;x=\"esc\\", "BadRequest"},
      {"1A;x=", "BadRequest"},
      {"1A;x y", "BadRequest"},
      {"", "BadRequest"},
      {"g", "BadRequest"},
  };
  for (const Case& c : cases) {
    Outcome got = read_one("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.size_line +
                           "\r\n" + data + "\r\n0\r\n\r\n");
    EXPECT_EQ(got.error, c.error) << c.size_line;
    if (c.error.empty()) {
      EXPECT_EQ(got.body, data) << c.size_line;
    }
  }
  // The chunk holds its 3 bytes, but the two after it are "\n0" or "xy" instead of the required
  // line end.
  for (const char* ending : {"\n0\r\n\r\n", "xy0\r\n\r\n"}) {
    EXPECT_EQ(read_one(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "3\r\nabc") +
                       ending)
                  .error,
              "BadRequest");
  }
  // Two of three bytes arrive, so the chunk is still open when the stream ends.
  EXPECT_EQ(read_one("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab").error,
            "ReaderClosed");
}

TEST(HttpReader, Trailers) {
  // Trailers follow the same joining rule as headers, under a name that matches in any case.
  Outcome got = read_one(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 9\r\n"
      "x-sum: 10\r\n\r\n");
  ASSERT_EQ(got.error, "");
  ASSERT_TRUE(got.trailers);
  EXPECT_EQ(*got.trailers->find("X-Sum"), "9,10");
  // Cookies found among the trailers make the whole message a BadRequest.
  EXPECT_EQ(read_one("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
                     "Set-Cookie: a=b\r\n\r\n")
                .error,
            "BadRequest");
}

TEST(HttpReader, GzipBodiesAreDecodedInAnyFraming) {
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text += "line " + std::to_string(i) + "\n";
  std::string packed = gzip_of(text);
  // Cuts the bytes into chunks of at most size bytes, each with its hex length line, and adds the
  // closing zero chunk without trailers.
  auto chunked = [](const std::string& bytes, size_t size) {
    std::string out;
    for (size_t at = 0; at < bytes.size(); at += size) {
      std::string piece = bytes.substr(at, size);
      char line[32];
      std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
      out += line + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  // The four framings are a fixed length, tiny chunks, large chunks and the end of the connection.
  // With 5-byte chunks even the 8-byte gzip trailer is split across chunks, so the decoder has to
  // carry partial input over.
  const std::string framings[] = {
      "Content-Length: " + std::to_string(packed.size()) + "\r\n\r\n" + packed,
      "Transfer-Encoding: chunked\r\n\r\n" + chunked(packed, 5),
      "Transfer-Encoding: chunked\r\n\r\n" + chunked(packed, 4000),
      "\r\n" + packed,
  };
  for (const std::string& framing : framings) {
    // With a piece of 1 each read brings a single byte, so every wait for more input is exercised.
    for (size_t piece : {1, 7, 4096}) {
      Outcome got = read_one("HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\n" + framing, true,
                             Method::Get, piece);
      ASSERT_EQ(got.error, "") << piece;
      EXPECT_EQ(got.body, text) << piece;
      // The packed length no longer describes the decoded body, so it is gone, while the coding
      // remains visible.
      EXPECT_FALSE(got.response.headers.contains("Content-Length"));
      EXPECT_TRUE(got.response.headers.contains("Content-Encoding"));
    }
  }
  // Without decoding the packed bytes and their length are handed over as they came.
  Outcome raw = read_one("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                             std::to_string(packed.size()) + "\r\n\r\n" + packed,
                         false);
  EXPECT_EQ(raw.body, packed);
  EXPECT_TRUE(raw.response.headers.contains("Content-Length"));

  // In order: extra bytes inside the announced length, half of the gzip trailer missing under a
  // fixed length, the same cut at the end of the connection, and extra bytes after a complete
  // stream.
  const std::string broken[] = {
      "Content-Length: " + std::to_string(packed.size() + 3) + "\r\n\r\n" + packed + "xyz",
      "Content-Length: " + std::to_string(packed.size() - 4) + "\r\n\r\n" +
          packed.substr(0, packed.size() - 4),
      "\r\n" + packed.substr(0, packed.size() - 4),
      "\r\n" + packed + "trailing",
  };
  for (const std::string& framing : broken) {
    EXPECT_EQ(read_one("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + framing).error,
              "BadRequest");
  }
}

TEST(HttpReader, PeerInputIsBounded) {
  // 70 * 1024 is 71680 bytes, past the 65536 allowed for one line.
  std::string long_line = "HTTP/1.1 200 OK\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(read_one(long_line, true, Method::Get, 1000).error,
            "HttpLimitExceeded(\"line longer than 65536 bytes\")");
  std::string many = "HTTP/1.1 200 OK\r\n";
  // Each line is about 1007 bytes and well within the line limit; their sum passes 262144 at X260,
  // before the head is complete.
  for (int i = 0; i < 400; ++i)
    many.append("X").append(std::to_string(i)).append(": ").append(1000, 'v').append("\r\n");
  EXPECT_EQ(read_one(many + "\r\n").error, "HttpLimitExceeded(\"head longer than 262144 bytes\")");
  // The extension counts towards the size line, so a long one is stopped before it is parsed.
  std::string long_size = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
                          std::string(70 * 1024, 'e') + "\r\n";
  EXPECT_EQ(read_one(long_size).error, "HttpLimitExceeded(\"line longer than 65536 bytes\")");
}

TEST(HttpReader, NextResponseAfterSkippingTheBody) {
  PieceReader stream(
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 201 Created\r\n"
      "Content-Length: 2\r\n\r\nok");
  run([&]() -> Async<void> {
    Reader reader(stream);
    Response first = co_await reader.read_response(true, Method::Get);
    EXPECT_EQ(first.code, 200);
    // Needed before the second read_response, which aborts while a body is pending. It must stop
    // right after "hello", because the next status line follows without a break.
    co_await reader.skip_body();
    Response second = co_await reader.read_response(true, Method::Get);
    EXPECT_EQ(second.code, 201);
    EXPECT_EQ(co_await reader.read_all(), "ok");
  });
}

TEST(HttpReader, ShowForms) {
  Response response;
  response.code = 200;
  response.reason = "OK";
  response.headers.set("Content-Type", "text/plain");
  // The expected text shows strings in quotes and the code as a bare number.
  EXPECT_EQ(response.show(),
            "{code: 200, reason: \"OK\", headers: {\"Content-Type\": \"text/plain\"}}");
  EXPECT_EQ(write_headers_show({}), "{}");
}

}  // namespace
}  // namespace async::http
