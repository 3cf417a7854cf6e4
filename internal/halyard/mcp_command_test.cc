#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/loop.h"
#include "testing/mcp_peers.h"
#include "testing/process_run.h"

namespace mcp_command_test {

namespace {

using testing_support::ProgramRun;

TEST(McpCommand, ListsServerEverythingAndAnUnreachableServer) {
  REQUIRE_NPM_PEERS(modules);
  testing_support::TempDir dir;
  std::string config = dir.path + "/mcp.json";
  std::string script = *modules + "/@modelcontextprotocol/server-everything/dist/index.js";
  testing_support::write_text(
      config,
      R"({"mcpServers":{"everything":{"command":"node","args":[")" + script +
          R"(","stdio"]},"down":{"url":"http://user:${MCP_TEST_PW}@127.0.0.1:1/mcp?token=t"}}})");
  testing_support::ProgramOptions options;
  options.set_env["MCP_TEST_PW"] = "pw";
  ProgramRun run = testing_support::run_program(
      HALYARD_EXE, {"mcp", "--mcp-config", config, "--dir", dir.path}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < run.out.size();) {
    std::size_t end = run.out.find('\n', at);
    lines.push_back(run.out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 16u) << run.out;
  EXPECT_EQ(lines[0], config + ": 2 server(s)");
  EXPECT_EQ(lines[1], "- everything (stdio: node [2 arg(s)]): 13 tool(s)");
  EXPECT_EQ(lines[2], "    mcp__everything__echo \u2014 Echoes back the input string");
  EXPECT_EQ(lines[15], "- down (http: http://127.0.0.1:1/mcp): no tools registered");
  EXPECT_EQ(run.out.find("pw"), std::string::npos);
}

TEST(McpCommand, DecodeFailureAndNoServers) {
  testing_support::TempDir dir;
  std::string empty = dir.path + "/empty.json";
  std::string bad = dir.path + "/bad.json";
  testing_support::write_text(empty, R"({"mcpServers":{}})");
  testing_support::write_text(bad, R"({"mcpServers":{"s":{"command":1}}})");
  ProgramRun none = testing_support::run_program(HALYARD_EXE, {"mcp", "--mcp-config", empty});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, empty + ": no servers configured\n");
  ProgramRun refused = testing_support::run_program(
      HALYARD_EXE, {"mcp", "--mcp-config", bad, "--mcp-config", "/no/such/file.json"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "error: invalid MCP configuration in " + bad +
                             ": mcp config error: server `s` needs a string `command` (stdio) or "
                             "`url` (http)\n");
}

}  // namespace

}  // namespace mcp_command_test
