/*
 * Checks the configuration decoder on JSON literals: the exact error texts, where "${NAME}" is
 * expanded and where it isn't, and how lists merge. The environment is passed as a literal map, so
 * results don't depend on the machine running the tests.
 */
#include "mcp/config.h"

#include <gtest/gtest.h>

namespace {

using mcp::config::ConfigError;
using x::json::parse;

// Gives the full error text, or "decoded" when nothing is thrown, so one string comparison covers
// both outcomes. Exceptions other than ConfigError pass through and fail the test.
std::string decode_error(const std::string& text, const mcp::config::Environment& env = {}) {
  try {
    mcp::config::decode(parse(text), env);
  } catch (const ConfigError& error) {
    return error.what();
  }
  return "decoded";
}

TEST(McpConfig, Refusals) {
  struct Case {
    const char* config;
    const char* error;
  };
  // Expected texts leave out the "mcp config error: " prefix, which the loop below adds. The cases
  // cover the top level, the choice of server form, the member types and the environment
  // references.
  const Case cases[] = {
      {"[]", "configuration is missing an `mcpServers` object"},
      {R"({"servers":{}})", "configuration is missing an `mcpServers` object"},
      {R"({"mcpServers":[]})", "configuration is missing an `mcpServers` object"},
      {R"({"mcpServers":{"s":{"command":"x","url":"http://h/"}}})",
       "server `s`: give `command` (stdio) or `url` (http), not both"},
      {R"({"mcpServers":{"s":{"command":"x","url":null}}})", "server `s`: `url` must be a string"},
      {R"({"mcpServers":{"s":{"command":5}}})",
       "server `s` needs a string `command` (stdio) or `url` (http)"},
      {R"({"mcpServers":{"s":"text"}})",
       "server `s` needs a string `command` (stdio) or `url` (http)"},
      {R"({"mcpServers":{"s":{"command":"x","args":"a"}}})",
       "server `s`: `args` must be an array of strings"},
      {R"({"mcpServers":{"s":{"command":"x","args":["a",1]}}})",
       "server `s`: every `args` entry must be a string"},
      {R"({"mcpServers":{"s":{"command":"x","env":[]}}})",
       "server `s`: `env` must be an object of strings"},
      {R"({"mcpServers":{"s":{"command":"x","env":{"A":1}}}})",
       "server `s`: every `env` value must be a string"},
      {R"({"mcpServers":{"s":{"url":"http://h/${NOPE}"}}})",
       "server `s`: environment variable `NOPE` is not set"},
      {R"({"mcpServers":{"s":{"url":"http://h/${"}}})",
       "server `s`: malformed environment reference"},
      {R"({"mcpServers":{"s":{"url":"http://h/${}"}}})",
       "server `s`: malformed environment reference"},
      {R"({"mcpServers":{"s":{"url":"http://h/","headers":{"A":"${NOPE:-x}"}}}})",
       "server `s`: environment variable `NOPE:-x` is not set"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decode_error(c.config), std::string("mcp config error: ") + c.error) << c.config;
  // An empty `mcpServers` object is valid and yields no servers, unlike a missing one.
  EXPECT_EQ(decode_error(R"({"mcpServers":{}})"), "decoded");
}

TEST(McpConfig, ExpansionOnlyInUrlAndHeaderValues) {
  // LOOP holds text that looks like a reference, which shows whether inserted values are scanned
  // again. EMPTY shows that a set but empty variable is no error.
  mcp::config::Environment env{{"REGION", "west"}, {"EMPTY", ""}, {"LOOP", "${REGION}"}};
  // The HTTP entry carries a bad `args` and the stdio entry a bad `headers`; both decode, because
  // each form ignores the members that belong to the other.
  auto servers = mcp::config::decode(parse(R"({"mcpServers":{
      "h":{"url":"https://${REGION}.example/${EMPTY}mcp","headers":{"X-${REGION}":"Bearer ${REGION}","L":"${LOOP}$x}"},"args":5},
      "s":{"command":"run ${REGION}","args":["${REGION}"],"env":{"A":"${REGION}"},"headers":7}}})"),
                                     env);
  ASSERT_EQ(servers.size(), 2u);
  const auto& http = std::get<mcp::config::Http>(servers[0].value);
  EXPECT_EQ(http.url, "https://west.example/mcp");
  ASSERT_EQ(http.headers.size(), 2u);
  // The header name keeps its "${REGION}" while the value is expanded.
  EXPECT_EQ(http.headers[0], (std::pair<std::string, std::string>{"X-${REGION}", "Bearer west"}));
  // "${LOOP}$x}" becomes "${REGION}$x}": the inserted reference stays literal, and so do a '$'
  // without '{' and a stray '}'.
  EXPECT_EQ(http.headers[1].second, "${REGION}$x}");
  const auto& stdio = std::get<mcp::config::Stdio>(servers[1].value);
  EXPECT_EQ(stdio.command, "run ${REGION}");
  EXPECT_EQ(stdio.args, std::vector<std::string>{"${REGION}"});
  EXPECT_EQ(stdio.env[0].second, "${REGION}");
  EXPECT_EQ(servers[1].name(), "s");
}

TEST(McpConfig, MergeKeepsFirstPlaceAndLastDescription) {
  auto first =
      mcp::config::decode(parse(R"({"mcpServers":{"a":{"command":"1"},"b":{"command":"2"}}})"), {});
  auto second =
      mcp::config::decode(parse(R"({"mcpServers":{"b":{"command":"3"},"c":{"command":"4"}}})"), {});
  // The lists hold a, b and then b, c. The second b overwrites slot 1 and c is appended, so the
  // order is a, b, c and b runs command "3".
  auto merged = mcp::config::merge({first, second});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].name(), "a");
  EXPECT_EQ(merged[1].name(), "b");
  EXPECT_EQ(std::get<mcp::config::Stdio>(merged[1].value).command, "3");
  EXPECT_EQ(merged[2].name(), "c");
}

}  // namespace
