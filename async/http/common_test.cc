/*
 * Pins down the behaviour callers can observe in the header key, the header map, request-line
 * prefixes and error texts. Most tests run small tables or short sequences of calls and compare
 * exact results. The key tests cover folding, ordering and hashing on their own; the map tests
 * then rely on them through set, get and remove, including the state left after a removal or a
 * refused field.
 */
#include "async/http/common.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace async::http {
namespace {

TEST(Method, RequestLinePrefixes) {
  // Lists every enumerator by hand, so a new method needs its own row here.
  const std::pair<Method, std::string_view> cases[] = {
      {Method::Get, "GET "},         {Method::Head, "HEAD "},     {Method::Post, "POST "},
      {Method::Put, "PUT "},         {Method::Delete, "DELETE "}, {Method::Connect, "CONNECT "},
      {Method::Options, "OPTIONS "}, {Method::Trace, "TRACE "},   {Method::Patch, "PATCH "},
  };
  for (const auto& [method, text] : cases)
    EXPECT_EQ(request_line_prefix(method), text);
}

TEST(CaseInsensitiveString, EqualityFoldsOnlyAsciiLetters) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"CONTENT-LENGTH", "Content-Length", true},
      {"Content-Length", "Content-Lengths", false},
      {"\xC3\x89tat", "\xC3\xA9tat", false},  // É and é differ: only A to Z fold
      {"a[", "A{", false},                    // '[' and '{' are not letters
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CaseInsensitiveString(c.a) == CaseInsensitiveString(c.b), c.equal) << c.a;
    // Equal keys must share a hash for the index to find them. Unequal keys may collide, so
    // nothing is asserted about theirs.
    if (c.equal) {
      EXPECT_EQ(CaseInsensitiveString(c.a).hash(), CaseInsensitiveString(c.b).hash());
    }
  }
}

TEST(CaseInsensitiveString, OrdersByFoldedUtf16Units) {
  using S = CaseInsensitiveString;
  // Folding decides this: the raw byte 'D' (0x44) is below 'c' (0x63), but 'd' (0x64) is above it.
  EXPECT_TRUE(S("abc") < S("ABD"));
  EXPECT_TRUE(S("ABC") < S("abcd"));  // a prefix orders first
  EXPECT_TRUE(S("Z") > S("a"));
  EXPECT_TRUE((S("a") <=> S("A")) == 0);
  // U+1F600 is a surrogate pair in UTF-16, so it orders before U+FF21.
  EXPECT_TRUE(S("\xF0\x9F\x98\x80") < S("\xEF\xBC\xA1"));
  // U+4E00 starts with 0xE4, so neither surrogate rule applies and plain byte order gives the
  // answer.
  EXPECT_TRUE(S("\xE4\xB8\x80") < S("\xEF\xBC\xA1"));
}

TEST(CaseInsensitiveString, DebugFormIsQuoted) {
  EXPECT_EQ(CaseInsensitiveString("X-\"Q\"").to_repr(), "\"X-\\\"Q\\\"\"");
}

TEST(HeaderMap, OneKeyPerNameInFirstCaseAndInsertionOrder) {
  HeaderMap headers;
  headers.set("Content-Length", "1");
  headers.set("Host", "example.test");
  // Both later spellings reach the same entry, so the size stays 2 and the last value wins.
  headers.set("content-length", "2");
  headers.set("CONTENT-LENGTH", "3");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(*headers.get("content-LENGTH"), "3");
  std::vector<std::string> names;
  for (const auto& [name, value] : headers)
    names.push_back(name.str());
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Host"}));
  EXPECT_EQ(headers.get("Accept"), nullptr);

  // Removes position 0, which moves Host from 1 to 0. The second call finds nothing and returns
  // false.
  EXPECT_TRUE(headers.remove("content-length"));
  EXPECT_FALSE(headers.remove("content-length"));
  // Appended at position 1, the place Host held before the removal.
  headers.set("Accept", "*/*");
  names.clear();
  for (const auto& [name, value] : headers)
    names.push_back(name.str());
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept"}));
  EXPECT_EQ(*headers.get("HOST"), "example.test");
}

TEST(HeaderMap, NonAsciiCaseMakesDifferentKeys) {
  // Such names cannot be sent, but the keys themselves stay apart.
  std::unordered_map<CaseInsensitiveString, int, CaseInsensitiveHash> keys;
  keys[CaseInsensitiveString("X-\xC3\x89")] = 1;
  keys[CaseInsensitiveString("x-\xC3\xA9")] = 2;
  // Only the X differs in case from the first key, so this overwrites 1 with 3. The second key
  // stays apart because its last byte is 0xA9, not 0x89.
  keys[CaseInsensitiveString("x-\xC3\x89")] = 3;
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[CaseInsensitiveString("X-\xC3\x89")], 3);
}

TEST(HeaderMap, RefusesFieldsThatWouldBreakTheHead) {
  struct Case {
    std::string name;
    std::string value;
  };
  // The first six rows fail on the value, the rest on the name. The NUL row passes a length of 3
  // because a plain literal would end at the 'a'.
  const Case refused[] = {
      {"X-Test", "a\r\nInjected: yes"},
      {"X-Test", "a\nb"},
      {"X-Test", "a\rb"},
      {"X-Test", std::string("a\0b", 3)},
      {"X-Test", "a\x01"},
      {"X-Test", "a\x7F"},
      {"X-Test\r\nInjected", "v"},
      {"X Test", "v"},
      {"X-Test:", "v"},
      {"", "v"},
      {"X-\xC3\x89", "v"},
  };
  for (const Case& c : refused) {
    // A fresh map for each row, so the emptiness check shows that this refused field left nothing
    // behind.
    HeaderMap headers;
    EXPECT_THROW(headers.set(c.name, c.value), InvalidHeaderField) << c.name;
    EXPECT_TRUE(headers.empty());
  }
  HeaderMap headers;
  // Tab, non-ASCII bytes and quotes are all allowed in a value, while the name mixes letters and a
  // digit with '-', '_', '.' and '~'.
  headers.set("X-Custom_Header.1~", "tab\tand \xC3\xA9 and \"quotes\"");
  EXPECT_EQ(headers.size(), 1u);
  try {
    headers.set("Authorization", "Bearer secret\r\n");
    FAIL();
  } catch (const InvalidHeaderField& error) {
    // Matching the whole text proves that the refused value does not appear in it.
    EXPECT_STREQ(error.what(), "invalid character in the value of HTTP header \"Authorization\"");
  }
}

TEST(HttpProtocolError, TextForms) {
  EXPECT_STREQ(HttpProtocolError::not_implemented().what(), "NotImplemented");
  EXPECT_STREQ(HttpProtocolError::bad_request().what(), "BadRequest");
  const auto version = HttpProtocolError::version_not_supported("HTTP/2");
  EXPECT_EQ(version.to_string(), "HttpVersionNotSupported(\"HTTP/2\")");
  EXPECT_EQ(version.to_repr(), "HttpVersionNotSupported(\"HTTP/2\")");
  EXPECT_EQ(version.version, "HTTP/2");
  // The quote and the newline come out as two-character escapes, so the message stays on one line.
  EXPECT_EQ(HttpProtocolError::version_not_supported("a\"\n").to_string(),
            "HttpVersionNotSupported(\"a\\\"\\n\")");
}

}  // namespace
}  // namespace async::http
