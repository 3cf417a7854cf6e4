/*
 * Checks the choice of the web_search key, the order of the tools, and that bad configuration
 * files become events without stopping the good ones. The file tests write small broken files into
 * a temporary directory and collect the events through a drain that is closed and awaited before
 * anything is compared. The last test runs the whole path, with a fake MCP server started as a
 * child process.
 */
#include "internal/halyard/execution/extra_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "halyard_protocol/emit.h"
#include "testing/loop.h"
#include "testing/mcp_peers.h"

namespace {

namespace execution = internal::halyard::execution;
using deepseek::Model;

TEST(WebSearchApiKey, Rules) {
  const Model deepseek = Model::parse("deepseek-flash");
  const Model kimi = Model::parse("kimi-k2.7-code");
  const Model glm = Model::parse("glm-5.3");
  const std::optional<std::string> none;
  // The four cases follow the order of the rules: a DeepSeek model uses the chat key, an API
  // override gives none even with both keys present, and another model never passes on its chat
  // key, only a separate DeepSeek key if there is one.
  EXPECT_EQ(execution::web_search_api_key(deepseek, "chat", none, none), "chat");
  EXPECT_EQ(execution::web_search_api_key(deepseek, "chat", std::string("http://127.0.0.1:1"),
                                          std::string("ds")),
            std::nullopt);
  EXPECT_EQ(execution::web_search_api_key(kimi, "chat", none, none), std::nullopt);
  EXPECT_EQ(execution::web_search_api_key(glm, "chat", none, std::string("ds")), "ds");
}

TEST(ExtraTools, WebSearchComesLastAndOnlyWithAKey) {
  agent_tool::AgentToolDefinition mcp_tool;
  mcp_tool.name = "mcp__srv__echo";
  const std::vector<agent_tool::AgentToolDefinition> tools = execution::extra_tools(
      {mcp_tool}, Model::parse("deepseek-flash"), "chat", std::nullopt, std::nullopt);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].name, "mcp__srv__echo");
  EXPECT_EQ(tools[1].name, "web_search");
  // With no MCP tools and no usable key the list is empty, so web_search is left out rather than
  // registered without a key.
  EXPECT_TRUE(
      execution::extra_tools({}, Model::parse("kimi-k2.7-code"), "chat", std::nullopt, std::nullopt)
          .empty());
  const agent_tool::web_search::SearchSettings settings = execution::web_search_settings("k");
  EXPECT_EQ(settings.model, "deepseek-flash");
  EXPECT_EQ(settings.base_url, "https://api.deepseek.com/anthropic/v1");
  EXPECT_EQ(settings.max_results, 8);
  EXPECT_EQ(settings.max_uses, 5);
  EXPECT_EQ(settings.max_tokens, 4096);
  EXPECT_EQ(settings.timeout_ms, 120000);
}

TEST(McpConfigDocuments, BadFilesBecomeEventsAndTheRestCount) {
  testing_support::TempDir t;
  // The byte 0xff cannot occur in UTF-8, so this file is read successfully and then refused by the
  // encoding check.
  std::ofstream(t / "bad-utf8.json", std::ios::binary) << "\xff";
  std::ofstream(t / "not-json.json") << "{servers";
  // Well-formed JSON, with 1100 arrays opened and closed, so only the depth limit of 1024 can
  // refuse it.
  std::ofstream(t / "deep.json") << std::string(1100, '[') << std::string(1100, ']');
  std::ofstream(t / "good.json") << R"({"mcpServers":{}})";
  std::vector<execution::McpConfigDocument> documents;
  std::vector<std::string> events;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    halyard_protocol::emit::open();
    async::Async<void> drained = halyard_protocol::emit::drain(
        [&](const halyard_protocol::Event& event) -> async::Async<void> {
          // Keeps just the kind, because the error texts depend on the system and the parser.
          events.push_back(std::string(event.kind()));
          co_return;
        });
    std::vector<std::string> paths = {t / "missing.json", t / "bad-utf8.json", t / "not-json.json",
                                      t / "deep.json", t / "good.json"};
    documents = co_await execution::read_mcp_config_documents(std::move(paths));
    halyard_protocol::emit::close();
    co_await std::move(drained);
  });
  // Of five paths only the last survives. The first two fail at reading or encoding and the next
  // two at parsing, which gives the event order below.
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].path, t / "good.json");
  EXPECT_EQ(events, (std::vector<std::string>{"mcp_config_unreadable", "mcp_config_unreadable",
                                              "mcp_config_invalid", "mcp_config_invalid"}));
}

TEST(McpConfigDocuments, NoPathsNoEvents) {
  testing_support::run_in_loop([]() -> async::Async<void> {
    // No sink is opened here: with no paths the loop never runs, so nothing is emitted.
    std::vector<std::string> none;
    std::vector<execution::McpConfigDocument> documents =
        co_await execution::read_mcp_config_documents(std::move(none));
    EXPECT_TRUE(documents.empty());
  });
}

TEST(BuildExtraTools, McpToolsFirstThenWebSearch) {
  testing_support::TempDir t;
  // Valid JSON with a number as the command, so it passes the reader and is refused only by the
  // decoder in resolve_mcp_tools.
  std::ofstream(t / "bad.json") << R"({"mcpServers":{"s":{"command":1}}})";
  // The server's key, "fake", comes back in the names of its tools, as in mcp__fake__echo.
  std::ofstream(t / "good.json") << R"({"mcpServers":{"fake":{"command":")" +
                                        testing_support::python3() + R"(","args":[")" +
                                        testing_support::fake_mcp_script() +
                                        R"(","stdio","plain"]}}})";
  std::vector<std::string> names;
  std::vector<std::string> events;
  testing_support::run_in_group([&](async::TaskGroup<>& group) -> async::Async<void> {
    halyard_protocol::emit::open();
    async::Async<void> drained = halyard_protocol::emit::drain(
        [&](const halyard_protocol::Event& event) -> async::Async<void> {
          std::string line = halyard_protocol::emit::event_line(event);
          line.pop_back();
          events.push_back(std::move(line));
          co_return;
        });
    std::vector<std::string> paths = {t / "missing.json", t / "bad.json", t / "good.json"};
    std::vector<agent_tool::AgentToolDefinition> tools =
        co_await execution::build_extra_tools(group, Model::parse("deepseek-flash"), "chat", t.path,
                                              std::move(paths), std::nullopt, std::nullopt);
    for (const auto& tool : tools)
      names.push_back(tool.name);
    halyard_protocol::emit::close();
    co_await std::move(drained);
    // The server connection lives in this group, so the test ends the group at once instead of
    // waiting for it. This comes after the tools and events have been collected.
    group.return_immediately();
  });
  EXPECT_EQ(names, (std::vector<std::string>{"mcp__fake__echo", "mcp__fake__add", "web_search"}));
  ASSERT_EQ(events.size(), 3u);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // path and error text open.
  EXPECT_EQ(events[0].rfind(R"({"event":"mcp_config_unreadable")", 0), 0u);
  EXPECT_EQ(events[1].rfind(R"({"event":"mcp_config_invalid")", 0), 0u);
  // Counts one server, since the refused file contributes none, and two tools, since web_search is
  // added after this report.
  EXPECT_EQ(
      events[2],
      R"({"event":"mcp_tools_registered","servers":1,"tools":2,"names":["mcp__fake__echo","mcp__fake__add"]})");
}

}  // namespace
