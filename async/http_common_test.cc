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
  headers.set("X-\xc3\xa4", "lower");
  EXPECT_EQ(headers.size(), 3u);
}

TEST(HeaderMap, KeepsInsertionOrderAcrossTheIndexThreshold) {
  HeaderMap headers;
  for (int i = 0; i < 40; ++i)
    headers.set("H" + std::to_string(i), std::to_string(i));
  headers.set("h7", "seven");
  EXPECT_EQ(*headers.find("H7"), "seven");
  EXPECT_TRUE(headers.erase("h3"));
  EXPECT_FALSE(headers.contains("H3"));
  EXPECT_EQ(*headers.find("h39"), "39");
  int expected = 0;
  for (const auto& [name, value] : headers) {
    if (expected == 3) ++expected;
    EXPECT_EQ(name.str(), "H" + std::to_string(expected));
    ++expected;
  }
}

TEST(CaseInsensitiveString, OrderAndHash) {
  EXPECT_TRUE(CaseInsensitiveString("abc") < CaseInsensitiveString("ABD"));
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

}  // namespace
}  // namespace async::http
