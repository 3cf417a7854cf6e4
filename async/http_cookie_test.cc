/*
 * Exercises cookie parsing, writing, debug text and the integer syntax of Max-Age through the
 * public functions of async/http.h. Parsed text is compared with cookies built field by field, and
 * written cookies are captured by a writer that keeps each write as its own piece, so both the
 * bytes and their division into writes are pinned. A minimal coroutine runs the asynchronous write
 * on the spot and hands any exception back to plain test code.
 */
#include <gtest/gtest.h>

#include <coroutine>
#include <exception>
#include <limits>
#include <stdexcept>

#include "async/http.h"
#include "async/io.h"

namespace async::http {
namespace {

using Strings = std::vector<std::string>;

// Records each write as one piece; fails the write after `fail_after` pieces.
struct PieceWriter : io::Writer {
  Strings pieces;
  // SIZE_MAX is a count that pieces cannot reach, so by default no write fails.
  std::size_t fail_after = SIZE_MAX;
  // This is a coroutine because of co_return, so the throw surfaces where the returned Async is
  // awaited. The count is checked before storing: with fail_after at 4, four pieces are kept and
  // the fifth write throws.
  Async<int32_t> write_once(const char* src, int32_t len) override {
    if (pieces.size() == fail_after) throw std::runtime_error("writer failed");
    pieces.emplace_back(src, static_cast<std::size_t>(len));
    co_return len;
  }
  std::string joined() const {
    std::string out;
    for (const auto& piece : pieces)
      out += piece;
    return out;
  }
};

// Runs a computation whose awaits all complete at once (the writer above never suspends).
struct Driver {
  // With no suspension at either end, the body runs inside the call and the frame frees itself on
  // finishing, so Driver needs no handle. Letting an exception reach unhandled_exception ends the
  // process, hence the catch-all in drive.
  struct promise_type {
    Driver get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

// The work is taken by value so that the coroutine frame owns it, while error refers to the
// caller's variable. The caller reads error as soon as this returns, which is valid because the
// work has completed by then.
Driver drive(Async<void> work, std::exception_ptr& error) {
  try {
    co_await std::move(work);
  } catch (...) {
    error = std::current_exception();
  }
}

// A failure is rethrown here, outside the coroutine, where EXPECT_THROW can see it; the pieces
// gathered so far are then lost with the local writer.
PieceWriter write(const Cookie& cookie, std::size_t fail_after = SIZE_MAX) {
  PieceWriter writer;
  writer.fail_after = fail_after;
  std::exception_ptr error;
  drive(cookie.write_to(writer), error);
  if (error) std::rethrow_exception(error);
  return writer;
}

TEST(Cookie, ParsesAttributes) {
  struct Case {
    std::string_view text;
    Cookie expected;
  };
  // The constructor arguments after name and value are path, expires, max-age, domain, secure,
  // http-only and extensions. The first "=" ends the name even past a ";", so "flag; x=1" has the
  // name "flag; x". Blanks around the pair are kept, those around an attribute are dropped. A
  // later Path replaces an earlier one, and whatever is not recognised, such as "secure=yes",
  // "Path =/" or an empty piece, becomes an extension.
  const Case cases[] = {
      {"sid=abc; Path=/; HttpOnly; SameSite=Lax",
       Cookie("sid", "abc", "/", std::nullopt, std::nullopt, std::nullopt, false, true,
              {"SameSite=Lax"})},
      {"a=b; Max-Age=0x10", Cookie("a", "b", std::nullopt, std::nullopt, 16)},
      {"a=b; max-age=-1", Cookie("a", "b", std::nullopt, std::nullopt, -1)},
      {"a=b; MAX-AGE=+0b101", Cookie("a", "b", std::nullopt, std::nullopt, 5)},
      {"a=b; Max-Age=0O17", Cookie("a", "b", std::nullopt, std::nullopt, 15)},
      {"a=b; Secure; secure=yes", Cookie("a", "b", std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, true, false, {"secure=yes"})},
      {"a=b;", Cookie("a", "b", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false,
                      false, {""})},
      {"a=b ; path=/x", Cookie("a", "b ", "/x")},
      {"flag; x=1", Cookie("flag; x", "1")},
      {"q=\"quoted value\"", Cookie("q", "\"quoted value\"")},
      {"=", Cookie("", "")},
      {" n = v ", Cookie(" n ", " v ")},
      {"a=b; Path =/; Domain=Example.COM; Expires=Wed, 21 Oct 2015 07:28:00 GMT",
       Cookie("a", "b", std::nullopt, "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt, "Example.COM",
              false, false, {"Path =/"})},
      {"a=b; Path=/one; path=/two", Cookie("a", "b", "/two")},
      {"a=b;\t HTTPONLY \r\n;;  Foo ", Cookie("a", "b", std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt, false, true, {"", "Foo"})},
      {"a=b; Path=", Cookie("a", "b", "")},
      {"a=b; Max-Age=-9223372036854775808",
       Cookie("a", "b", std::nullopt, std::nullopt, std::numeric_limits<std::int64_t>::min())},
      {"a=b; Max-Age=9223372036854775807",
       Cookie("a", "b", std::nullopt, std::nullopt, std::numeric_limits<std::int64_t>::max())},
  };
  for (const Case& c : cases) {
    const Cookie parsed = Cookie::parse(c.text);
    EXPECT_EQ(parsed, c.expected) << c.text << "\n" << parsed.to_repr();
  }
}

TEST(Cookie, RefusesMissingPairAndBadNumbers) {
  // A bad Max-Age refuses the whole cookie instead of turning into an extension. The blank in
  // "Max-Age= 5" is not skipped, and 9223372036854775808 is one more than a signed 64-bit integer
  // holds.
  const std::string_view refused[] = {
      "no pair at all",
      "",
      "a=b; Max-Age=ten",
      "a=b; Max-Age=",
      "a=b; Max-Age= 5",
      "a=b; Max-Age=0x",
      "a=b; Max-Age=-",
      "a=b; Max-Age=0b102",
      "a=b; Max-Age=1_000",
      "a=b; Max-Age=9223372036854775808",
      "a=b; Max-Age=-9223372036854775809",
      "a=b; Max-Age=0x1FFFFFFFFFFFFFFFF",
  };
  for (std::string_view text : refused) {
    try {
      Cookie::parse(text);
      ADD_FAILURE() << text;
    } catch (const HttpProtocolError& error) {
      EXPECT_EQ(error.kind, HttpProtocolError::Kind::BadRequest) << text;
    }
  }
}

TEST(Cookie, WritesAttributesInFixedOrder) {
  // The attributes are given out of order on purpose: the writer puts Path, Expires, Max-Age,
  // Domain, Secure and HttpOnly in that order, then the extensions as they were met, so Foo=bar
  // and baz move to the end.
  const Cookie all = Cookie::parse(
      "id=7; Foo=bar; HttpOnly; Secure; Domain=d.test; Max-Age=-5; Expires=never; Path=/p; baz");
  EXPECT_EQ(write(all).pieces, (Strings{"id", "=", "7", "; Path=", "/p", "; Expires=", "never",
                                        "; Max-Age=", "-5", "; Domain=", "d.test", "; Secure",
                                        "; HttpOnly", "; ", "Foo=bar", "; ", "baz"}));

  // These come back unchanged because they already follow the written order and use "; " as the
  // separator.
  const std::string_view round_trips[] = {"sid=abc; Path=/; HttpOnly; SameSite=Lax", "a=b",
                                          "x=\"q\""};
  for (std::string_view text : round_trips) {
    EXPECT_EQ(write(Cookie::parse(text)).joined(), text);
  }
  // The empty extension after the ";" is written with its "; " separator, so the text gains a
  // blank.
  EXPECT_EQ(write(Cookie::parse("a=b;")).joined(), "a=b; ");
  // Nothing is checked or quoted on the way out.
  EXPECT_EQ(write(Cookie("a;b", "c\r\nd")).joined(), "a;b=c\r\nd");
}

TEST(Cookie, WriterFailureEndsTheWrite) {
  const Cookie cookie("a", "b", "/");
  // The four writes that succeed are "a", "=", "b" and "; Path="; the fifth, "/", throws.
  EXPECT_THROW(write(cookie, 4), std::runtime_error);
}

TEST(Cookie, DebugForm) {
  EXPECT_EQ(Cookie::parse("sid=abc; Path=/; HttpOnly; Max-Age=3; x").to_repr(),
            "{name: \"sid\", value: \"abc\", path: Some(\"/\"), expires_raw: None, "
            "max_age: Some(3), domain: None, secure: false, http_only: true, extensions: [\"x\"]}");
}

TEST(CookieInteger, Syntax) {
  // The sign comes before the base prefix, and the range check applies to the signed result:
  // 0x8000000000000000 is 2^63, which fits only when negated. A lone sign, a second sign or a
  // digit outside the base gives nullopt.
  EXPECT_EQ(parse_cookie_integer("0"), 0);
  EXPECT_EQ(parse_cookie_integer("-0"), 0);
  EXPECT_EQ(parse_cookie_integer("0XfF"), 255);
  EXPECT_EQ(parse_cookie_integer("007"), 7);
  EXPECT_EQ(parse_cookie_integer("-0x8000000000000000"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_cookie_integer("0x8000000000000000"), std::nullopt);
  EXPECT_EQ(parse_cookie_integer("+"), std::nullopt);
  EXPECT_EQ(parse_cookie_integer("0o8"), std::nullopt);
  EXPECT_EQ(parse_cookie_integer("--1"), std::nullopt);
}

}  // namespace
}  // namespace async::http
