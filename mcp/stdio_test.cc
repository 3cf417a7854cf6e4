/*
 * Runs the stdio client end to end: tests start a child process, shake hands with it and compare
 * tool lists, rendered results and error texts with expected values. with_fake opens a task group
 * in which run_fake connects to a scripted Python peer, whose scenario name picks the behaviour
 * under test; with_stdio_server does much the same for Node servers. The test body gets the
 * connected session, and the helper closes it once the body has returned. The time-out tests call
 * connect themselves, since there the handshake is meant to fail, and the environment test starts
 * no child.
 */
#include "mcp/stdio.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "async/task_group.h"
#include "testing/files.h"
#include "testing/loop.h"
#include "testing/mcp_peers.h"

namespace {

using x::json::Json;
using Session = std::shared_ptr<mcp::McpClient>;

// Connects to the fake in one scenario and runs body(session) inside the task group.
async::Async<void> run_fake(async::TaskGroup<>& group, std::string scenario,
                            std::function<async::Async<void>(Session)> body, std::string log) {
  mcp::config::StringMap env;
  // With an empty log the variable is left out of the child's extra entries; only the ping test
  // passes a path.
  if (!log.empty()) env.emplace_back("FAKE_MCP_LOG", log);
  std::vector<std::string> args{testing_support::fake_mcp_script(), "stdio", scenario};
  std::string python = testing_support::python3();
  std::string name = "halyard";
  std::string version = "0.2.2";
  auto connected =
      co_await mcp::stdio::connect(group, std::move(python), std::move(args), std::move(env),
                                   std::nullopt, std::move(name), std::move(version));
  EXPECT_EQ(connected.second.server_name, "fake");
  // body is a parameter of this coroutine, so the closure stays alive across the await. The
  // callers' lambdas are coroutines that read their captures from that closure, so it must outlive
  // them.
  co_await body(connected.first);
  // Reached only when body returns normally. A failed EXPECT does not throw, so the session is
  // still closed after one.
  connected.first->close();
}

void with_fake(const std::string& scenario, std::function<async::Async<void>(Session)> body,
               const std::string& log = {}) {
  // This lambda is not a coroutine itself: it copies its captures into run_fake's by-value
  // parameters, so the running coroutine does not refer back to the lambda.
  testing_support::run_in_group([scenario, body, log](async::TaskGroup<>& group) {
    return run_fake(group, scenario, body, log);
  });
}

// The literal arguments keep owning temporaries out of the callers' await expressions.
async::Async<std::string> call_text(Session session, const char* tool, const char* arguments) {
  std::string name = tool;
  Json parsed = x::json::parse(arguments);
  mcp::CallToolResult result = co_await session->call_tool(std::move(name), std::move(parsed));
  co_return result.render_text();
}

// A file that cannot be opened gives an empty list, so a missing log shows up as a wrong count in
// the caller; a line that is not JSON throws.
std::vector<Json> read_log(const std::string& path) {
  std::vector<Json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    lines.push_back(x::json::parse(line));
  return lines;
}

TEST(McpStdio, PlainFakeListsAndCalls) {
  with_fake("plain", [](Session session) -> async::Async<void> {
    std::vector<mcp::McpTool> tools = co_await session->list_tools();
    EXPECT_EQ(tools.size(), 2u);
    // EXPECT_EQ lets the test go on after a mismatch, so the index needs its own guard. ASSERT_EQ
    // cannot be used here because it contains a plain return, which a coroutine may not have.
    if (!tools.empty()) {
      EXPECT_EQ(tools[0].name, "echo");
    }
    std::string text = co_await call_text(session, "echo", R"({"text":"hi"})");
    EXPECT_EQ(text, R"({"text":"hi"})");
  });
}

TEST(McpStdio, FaultyFramingAndIdsAreTolerated) {
  for (const char* scenario : {"banner", "batch", "odd_ids", "paged"}) {
    SCOPED_TRACE(scenario);
    with_fake(scenario, [scenario](Session session) -> async::Async<void> {
      std::vector<mcp::McpTool> tools = co_await session->list_tools();
      EXPECT_EQ(tools.size(), std::string(scenario) == "paged" ? 3u : 2u);
    });
  }
}

TEST(McpStdio, ServerPingAnsweredOtherRequestsRefused) {
  testing_support::TempDir dir;
  std::string log = dir.path + "/log";
  with_fake(
      "server_ping", [](Session session) -> async::Async<void> { co_await session->list_tools(); },
      log);
  std::vector<Json> seen = read_log(log);
  std::vector<std::string> texts;
  // Messages with a method are the client's own requests and notifications. What is left are its
  // replies to the server: one for the string id "abc" and one for the numeric id 9, each expected
  // back with the id's type kept.
  for (const Json& message : seen)
    if (!message.find("method")) texts.push_back(x::json::to_string(message));
  // ASSERT stops here on a wrong count, before texts[1] could be read out of range.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], R"({"jsonrpc":"2.0","id":"abc","result":{}})");
  EXPECT_EQ(texts[1],
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found"}})");
}

TEST(McpStdio, ChildExitFailsPendingRequests) {
  with_fake("exit_after_init", [](Session session) -> async::Async<void> {
    // Awaited outside the try: this call is meant to succeed, and only the echo call after it
    // should meet the closed transport.
    co_await session->list_tools();
    std::string error;
    try {
      co_await call_text(session, "echo", "{}");
    } catch (const jsonrpc::ResponseError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "transport closed before a reply");
  });
}

TEST(McpStdio, OversizedLineFailsWithClearError) {
  with_fake("huge_line", [](Session session) -> async::Async<void> {
    // Stays empty if nothing is thrown, so the comparison below also fails when the call
    // unexpectedly succeeds.
    std::string error;
    try {
      co_await call_text(session, "echo", "{}");
    } catch (const jsonrpc::ResponseError& e) {
      error = e.what();
    }
    EXPECT_EQ(error,
              "transport closed before a reply (message from the MCP server exceeds 64 MiB)");
  });
}

TEST(McpStdio, SpawnFailureAndHandshakeTimeout) {
  testing_support::run_in_group([](async::TaskGroup<>& group) -> async::Async<void> {
    bool failed = false;
    try {
      std::string program = "/nonexistent/mcp-server";
      std::string name = "halyard";
      std::string version = "0.2.2";
      co_await mcp::stdio::connect(group, std::move(program), {}, {}, std::nullopt, std::move(name),
                                   std::move(version));
    } catch (const std::exception&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    // A child that ignores SIGTERM and never answers: TimeoutError, then the stop ladder.
    std::string error;
    // The clock runs inside the group and is read as soon as connect has thrown. With a 300 ms
    // time-out, the 5 s bound shows that the caller gets the error without sitting out the grace
    // period of a child that ignores SIGTERM.
    auto start = std::chrono::steady_clock::now();
    try {
      std::string python = testing_support::python3();
      std::vector<std::string> args{testing_support::fake_mcp_script(), "stdio", "hang"};
      std::string name = "halyard";
      std::string version = "0.2.2";
      co_await mcp::stdio::connect(group, std::move(python), std::move(args), {}, std::nullopt,
                                   std::move(name), std::move(version), 300);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "TimeoutError");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  });
}

TEST(McpStdio, ModelKeysNotInheritedUnlessNamed) {
  ::setenv("DEEPSEEK", "secret", 1);
  ::setenv("KIMI", "secret", 1);
  ::setenv("HALYARD_MCP_TEST_VAR", "kept", 1);
  // Built while the three variables are set; they are removed before the checks so that later
  // tests do not see them. KIMI is both inherited as "secret" and named as "given", which tests
  // the exemption and the replacement in one entry.
  async::process::Env env = mcp::stdio::child_environment({{"KIMI", "given"}, {"X", "1"}});
  ::unsetenv("DEEPSEEK");
  ::unsetenv("KIMI");
  ::unsetenv("HALYARD_MCP_TEST_VAR");
  auto value = [&](const std::string& name) -> std::optional<std::string> {
    std::optional<std::string> found;
    for (const auto& [key, v] : env)
      if (key == name) found = v;
    return found;
  };
  EXPECT_EQ(value("DEEPSEEK"), std::nullopt);
  EXPECT_EQ(value("KIMI"), "given");
  EXPECT_EQ(value("HALYARD_MCP_TEST_VAR"), "kept");
  EXPECT_EQ(value("X"), "1");
}

TEST(McpStdio, ServerEverything) {
  REQUIRE_NPM_PEERS(modules);
  std::string script = *modules + "/@modelcontextprotocol/server-everything/dist/index.js";
  testing_support::run_in_group([script](async::TaskGroup<>& group) -> async::Async<void> {
    std::string node = "node";
    std::vector<std::string> args{script, "stdio"};
    std::string name = "halyard";
    std::string version = "0.2.2";
    auto connected =
        co_await mcp::stdio::connect(group, std::move(node), std::move(args), {}, std::nullopt,
                                     std::move(name), std::move(version));
    Session session = connected.first;
    EXPECT_TRUE(mcp::is_supported_version(connected.second.protocol_version));
    std::vector<mcp::McpTool> tools = co_await session->list_tools();
    // A lower bound, so the server may gain tools without failing the test.
    EXPECT_GE(tools.size(), 10u);
    std::string echoed = co_await call_text(session, "echo", R"({"message":"hi"})");
    EXPECT_EQ(echoed, "Echo: hi");
    std::string image = co_await call_text(session, "get-tiny-image", "{}");
    EXPECT_NE(image.find("[image: image/png]"), std::string::npos) << image;
    session->close();
  });
}

// Connects to `program args...` over stdio and runs body(session).
void with_stdio_server(std::string program, std::vector<std::string> args,
                       std::function<async::Async<void>(Session)> body) {
  testing_support::run_in_group([=](async::TaskGroup<>& group) -> async::Async<void> {
    std::string command = program;
    std::vector<std::string> arguments = args;
    std::string name = "halyard";
    std::string version = "0.2.2";
    auto connected =
        co_await mcp::stdio::connect(group, std::move(command), std::move(arguments), {},
                                     std::nullopt, std::move(name), std::move(version));
    co_await body(connected.first);
    connected.first->close();
    group.return_immediately();
  });
}

TEST(McpStdio, ServerFilesystemMediaResult) {
  REQUIRE_NPM_PEERS(modules);
  testing_support::TempDir dir;
  // A 1x1 PNG.
  const unsigned char png[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0,    0, 0, 0x0d,
                               0x49, 0x48, 0x44, 0x52, 0,    0,    0,    1,    0,    0, 0, 1,
                               8,    6,    0,    0,    0,    0x1f, 0x15, 0xc4, 0x89, 0, 0, 0,
                               0,    0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length is passed explicitly because the data holds zero bytes, at which a plain C string
  // would end.
  testing_support::write_text(dir.path + "/dot.png",
                              std::string(reinterpret_cast<const char*>(png), sizeof png));
  std::string script = *modules + "/@modelcontextprotocol/server-filesystem/dist/index.js";
  std::string root = dir.path;
  with_stdio_server("node", {script, root}, [root](Session session) -> async::Async<void> {
    std::vector<mcp::McpTool> tools = co_await session->list_tools();
    std::vector<std::string> names;
    for (const mcp::McpTool& tool : tools)
      names.push_back(tool.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "read_media_file"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "list_directory"), names.end());
    // Kept in a named variable because call_text takes a bare pointer: the text must live until
    // the await is over. Building it through Json also escapes the path where needed.
    std::string arguments = x::json::to_string(Json::object({{"path", root + "/dot.png"}}));
    std::string media = co_await call_text(session, "read_media_file", arguments.c_str());
    // The image block, then the structured content the server also sends (it holds the data).
    EXPECT_EQ(media.rfind("[image: image/png]\n{", 0), 0u) << media;
  });
}

TEST(McpStdio, SdkServerPagesAndCalls) {
  REQUIRE_NPM_PEERS(modules);
  std::string script = *modules + "/../sdk_server.mjs";
  with_stdio_server("node", {script, "stdio"}, [](Session session) -> async::Async<void> {
    std::vector<mcp::McpTool> tools = co_await session->list_tools();
    EXPECT_EQ(tools.size(), 2u);
    if (tools.size() == 2) {
      EXPECT_EQ(tools[0].name, "shout");
      EXPECT_EQ(tools[1].name, "forget");
    }
    std::string shouted = co_await call_text(session, "shout", R"({"text":"hey"})");
    EXPECT_EQ(shouted, "HEY");
  });
}

TEST(McpStdio, ChildIgnoringSigtermIsKilled) {
  auto start = std::chrono::steady_clock::now();
  std::string error;
  testing_support::run_in_group([&error](async::TaskGroup<>& group) -> async::Async<void> {
    // SIGTERM is ignored from before the exec, so no start-up delay of the fake races it.
    std::string shell = "/bin/sh";
    // An ignored signal stays ignored across exec, and exec keeps the process id, so SIGTERM
    // reaches the Python process itself and not a shell in front of it.
    std::vector<std::string> args{"-c", "trap '' TERM; exec " + testing_support::python3() + " '" +
                                            testing_support::fake_mcp_script() +
                                            "' stdio ignore_term"};
    std::string name = "halyard";
    std::string version = "0.2.2";
    try {
      co_await mcp::stdio::connect(group, std::move(shell), std::move(args), {}, std::nullopt,
                                   std::move(name), std::move(version), 500);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  // The group ends only once the child has been reaped: SIGTERM, 5 s of grace, SIGKILL (and not
  // never: the upper bound leaves room for the slowest machine).
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error, "TimeoutError");
  // start was taken outside the group, so the teardown counts: 500 ms of handshake plus 5 s of
  // grace give about 5.5 s. A run under 5 s would mean that the child went away before the grace
  // period was up.
  EXPECT_GE(took, std::chrono::milliseconds(5000));
  EXPECT_LT(took, std::chrono::seconds(60));
}

}  // namespace
