/*
 * Checks the text helpers of the MCP listing against exact strings, then the errors of
 * read_mcp_configs against real files in a temporary folder. The asynchronous reads run in a test
 * loop through a helper that turns an exception into its message, so a test can compare plain
 * strings.
 */
#include "internal/halyard/commands/mcp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/loop.h"

namespace {

namespace commands = internal::halyard::commands;
using testing_support::TempDir;
using testing_support::write_text;

// The cases cover an @ in the user information and in the path, with and without a scheme, and the
// edges where nothing is left: "?only" is cut to an empty string, and "://u@h" keeps its empty
// scheme.
TEST(McpListing, RedactUrl) {
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"https://user:pw@host:8443/mcp?token=x#frag", "https://host:8443/mcp"},
      {"https://host/path/@scoped?x=1", "https://host/path/@scoped"},
      {"user@host/mcp", "host/mcp"},
      {"host/a@b", "host/a@b"},
      {"https://host", "https://host"},
      {"a://", "a://"},
      {"?only", ""},
      {"://u@h", "://h"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(commands::redact_url(c.url), c.expected) << c.url;
}

// Pins both the wording and the treatment of awkward text: a line feed or tab becomes a space, the
// bell character disappears, and a text over its limit keeps 200 or 72 characters before the
// ellipsis.
TEST(McpListing, Lines) {
  EXPECT_EQ(commands::stdio_server_label("npx", 2), "stdio: npx [2 arg(s)]");
  EXPECT_EQ(commands::stdio_server_label("/usr/bin/server", 0), "stdio: /usr/bin/server");
  EXPECT_EQ(commands::http_server_label("https://u:p@h.example/mcp?k=v"),
            "http: https://h.example/mcp");
  EXPECT_EQ(commands::mcp_heading({"a.json", "b\njson"}, 3), "a.json, b json: 3 server(s)");
  EXPECT_EQ(commands::mcp_heading({"a.json"}, 0), "a.json: no servers configured");
  EXPECT_EQ(commands::mcp_heading({std::string(250, 'p')}, 1),
            std::string(200, 'p') + "\u2026: 1 server(s)");
  EXPECT_EQ(commands::mcp_server_line("fs\tserver", "stdio: npx", 2),
            "- fs server (stdio: npx): 2 tool(s)");
  EXPECT_EQ(commands::mcp_server_line("down", "http: https://h", 0),
            "- down (http: https://h): no tools registered");
  EXPECT_EQ(commands::mcp_tool_line("mcp__fs__read", "Reads\na file.\x07"),
            "    mcp__fs__read \u2014 Reads a file.");
  EXPECT_EQ(commands::mcp_tool_line("t", std::string(80, 'd')),
            "    t \u2014 " + std::string(72, 'd') + "\u2026");
}

// Returns "none" when the reading succeeds, otherwise the message of the exception.
std::string read_failure(std::vector<std::string> paths) {
  std::string text = "none";
  testing_support::run_in_loop([&]() -> async::Async<void> {
    try {
      std::vector<std::string> owned = paths;
      co_await commands::read_mcp_configs(std::move(owned));
    } catch (const std::exception& failure) {
      text = failure.what();
    }
  });
  return text;
}

TEST(McpListing, ConfigurationFiles) {
  TempDir dir;
  write_text(dir / "good.json", R"({"mcpServers": {}})");
  write_text(dir / "bad.json", R"({"mcpServers": )");
  // A lone 0xE9 byte followed by a quote is not valid UTF-8, so this file must fail as unreadable
  // and not as bad JSON.
  write_text(dir / "latin1.json", "{\"mcpServers\": {\"caf\xe9\": {}}}");
  EXPECT_EQ(read_failure({dir / "good.json"}), "none");
  // rfind with position 0 tests for a prefix, which leaves the rest of the parser's message free
  // to change.
  EXPECT_EQ(
      read_failure({dir / "good.json", dir / "bad.json"})
          .rfind("invalid MCP configuration in " + dir / "bad.json" + ": invalid JSON at byte", 0),
      0u);
  EXPECT_EQ(
      read_failure({dir / "latin1.json"}).rfind("cannot read " + dir / "latin1.json" + ": ", 0),
      0u);
  // The missing file comes first, so its error must win over the one in bad.json, and the line
  // feed in its name must not split the message.
  std::string missing = read_failure({dir / "no\nsuch.json", dir / "bad.json"});
  EXPECT_EQ(missing.rfind("cannot read " + dir.path + "/no such.json: ", 0), 0u) << missing;
  EXPECT_EQ(missing.find('\n'), std::string::npos);
}

}  // namespace
