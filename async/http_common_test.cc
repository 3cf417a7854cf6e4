/*
 * Tests for header names, the header map, header validation and error texts. They concentrate on
 * the edges: growth past the index threshold, erasure, byte order outside ASCII, and refused
 * fields that must leave the map as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "async/http.h"

namespace async::http {
namespace {

TEST(HeaderMap, NamesMatchIgnoringAsciiCaseAndKeepFirstSpelling) {
  HeaderMap headers;
  headers.set("Content-Length", "1");
  headers.set("content-length", "2");
  headers.set("CONTENT-LENGTH", "3");
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers.begin()->first.str(), "Content-Length");
  EXPECT_EQ(*headers.find("content-LENGTH"), "3");
  // Only ASCII letters fold: Ä and ä are different keys.
  headers.set("X-\xc3\x84", "upper");
  // The two names differ only in their last byte, 0x84 against 0xA4, which is the same 0x20 gap as
  // between ASCII cases.
  headers.set("X-\xc3\xa4", "lower");
  EXPECT_EQ(headers.size(), 3u);
}

TEST(HeaderMap, KeepsInsertionOrderAcrossTheIndexThreshold) {
  HeaderMap headers;
  // Forty entries take the map from the linear scan to the index.
  for (int i = 0; i < 40; ++i)
    headers.set(std::string("H").append(std::to_string(i)), std::to_string(i));
  headers.set("h7", "seven");
  EXPECT_EQ(*headers.find("H7"), "seven");
  EXPECT_TRUE(headers.erase("h3"));
  EXPECT_FALSE(headers.contains("H3"));
  // Erasing h3 moved this entry from position 39 to 38, so an index that was not rebuilt would
  // fail here.
  EXPECT_EQ(*headers.find("h39"), "39");
  int expected = 0;
  for (const auto& [name, value] : headers) {
    // H3 is gone, so the expected number skips it.
    if (expected == 3) ++expected;
    EXPECT_EQ(name.str(), std::string("H").append(std::to_string(expected)));
    ++expected;
  }
}

TEST(CaseInsensitiveString, OrderAndHash) {
  EXPECT_TRUE(CaseInsensitiveString("abc") < CaseInsensitiveString("ABD"));
  // A prefix sorts before the longer name once case is folded.
  EXPECT_TRUE(CaseInsensitiveString("AB") < CaseInsensitiveString("abc"));
  EXPECT_FALSE(CaseInsensitiveString("ABC") < CaseInsensitiveString("abc"));
  EXPECT_EQ(CaseInsensitiveHash{}("Accept"), CaseInsensitiveHash{}("aCCEPT"));
  EXPECT_EQ(CaseInsensitiveString("A\"b").to_repr(), "\"A\\\"b\"");
}

TEST(HttpProtocolError, TextForms) {
  EXPECT_STREQ(HttpProtocolError::bad_request().what(), "BadRequest");
  EXPECT_STREQ(HttpProtocolError::not_implemented().what(), "NotImplemented");
  EXPECT_STREQ(HttpProtocolError::version_not_supported("HTTP/2").what(),
               "HttpVersionNotSupported(\"HTTP/2\")");
  EXPECT_EQ(method_text(Method::Connect), "CONNECT ");
}

TEST(CaseInsensitiveString, OrdersByUtf16CodeUnits) {
  using S = CaseInsensitiveString;
  // U+1F600 is a surrogate pair in UTF-16, so it orders before U+FF21.
  EXPECT_TRUE(S("\xF0\x9F\x98\x80") < S("\xEF\xBC\xA1"));
  EXPECT_FALSE(S("\xEF\xBC\xA1") < S("\xF0\x9F\x98\x80"));
  // 0xE4 lies below both special ranges, so plain byte order decides.
  EXPECT_TRUE(S("\xE4\xB8\x80") < S("\xEF\xBC\xA1"));
  // Fails if bytes are compared as signed, since 0xC3 would then be negative.
  EXPECT_TRUE(S("Z") < S("\xC3\xA9"));
}

TEST(HeaderMap, RefusesControlCharactersBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::string value;
  };
  // Strings holding a NUL are given an explicit length, as a plain literal would end at the NUL.
  const Case refused[] = {
      {"X-Test", "a\r\nInjected: yes"},   {"X-Test", "a\nb"},           {"X-Test", "a\rb"},
      {"X-Test", std::string("a\0b", 3)}, {"X-Test", "a\x01"},          {"X-Test", "a\x7F"},
      {"X-Test\r\nInjected", "v"},        {std::string("X\0", 2), "v"}, {"X\tTest", "v"},
  };
  for (const Case& c : refused) {
    HeaderMap headers;
    EXPECT_THROW(headers.set(c.name, c.value), InvalidHeaderField) << c.name;
    EXPECT_TRUE(headers.empty());
  }
  HeaderMap headers;
  headers.set("X-Custom", "tab\tand \xC3\xA9 and \"quotes\"");
  // An empty value is valid and replaces the old one; it does not remove the entry.
  headers.set("X-Custom", "");
  EXPECT_EQ(*headers.find("x-custom"), "");
  try {
    headers.set("Authorization", "Bearer secret\r\n");
    FAIL();
  } catch (const InvalidHeaderField& error) {
    // The message names the header but must not show its value.
    EXPECT_STREQ(error.what(), "invalid character in the value of HTTP header \"Authorization\"");
    EXPECT_EQ(error.name, "Authorization");
  }
  EXPECT_EQ(headers.size(), 1u);
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_THROW((HeaderMap{{"A", "1"}, {"B", "x\ny"}}), InvalidHeaderField);
}

}  // namespace
}  // namespace async::http
