/*
 * Checks how tools offered by MCP servers become agent tools: how names are built, which
 * descriptions and schemas are kept, how several servers share one tool limit, and what a call
 * returns. The naming and bridging tests work on plain values, while the later ones start a
 * scripted Python server over stdio inside a task group. `build` opens the event sink, collects
 * events while the servers are grouped, then closes the sink and waits for the collector, so a
 * test sees the tools and the full event list together.
 */
#include "mcp/tools.h"

#include <gtest/gtest.h>

#include "halyard_protocol/emit.h"
#include "mcp/stdio.h"
#include "testing/loop.h"
#include "testing/mcp_peers.h"
#include "x/utf.h"

namespace {

using mcp::tools::cap_chars;
using mcp::tools::cap_name;
using mcp::tools::uniquify;
using x::json::Json;

// A character outside the permitted set becomes one hyphen however many bytes it takes: the
// four-byte emoji and the two-byte accented letter each give a single `-`. An empty server name is
// kept as an empty segment, which leaves four underscores in a row.
TEST(McpNames, SanitizeCapAndUniquify) {
  EXPECT_EQ(mcp::tools::tool_name("a", "x"), "mcp__a__x");
  EXPECT_EQ(mcp::tools::tool_name("my server", "x"), "mcp__my-server__x");
  EXPECT_EQ(mcp::tools::tool_name("my/server", "x"), "mcp__my-server__x");
  EXPECT_EQ(mcp::tools::tool_name("", "x"), "mcp____x");
  EXPECT_EQ(mcp::tools::sanitize_segment("r\xF0\x9F\x98\x80k\xC3\xA9_-9"), "r-k-_-9");
  // Units 64 and 65 form a surrogate pair: the pair is left out whole.
  std::string paired = std::string(63, 'a') + "\xF0\x9F\x98\x80" + "b";
  EXPECT_EQ(cap_name(paired, 64), std::string(63, 'a'));
  // The uncut name would have 5 + 100 + 3 = 108 characters, so the limit of 64 applies to the
  // whole name and not to the server part alone.
  EXPECT_EQ(mcp::tools::tool_name(std::string(100, 's'), "t").size(), 64u);

  std::string full(64, 'n');
  std::set<std::string> given{full};
  // The suffix has to fit inside the 64 characters, so the base gives way: 62 characters plus
  // `-2`.
  EXPECT_EQ(uniquify(given, full), std::string(62, 'n') + "-2");
  // With `-2` to `-9` taken as well, the next free suffix is `-10`. It is three characters long,
  // so the base shrinks to 61.
  for (int n = 2; n <= 9; ++n)
    given.insert(std::string(62, 'n') + "-" + std::to_string(n));
  EXPECT_EQ(uniquify(given, full), std::string(61, 'n') + "-10");
  EXPECT_EQ(uniquify({}, "free"), "free");
}

TEST(McpNames, CapCharsCountsCodePoints) {
  std::string emoji = "\xF0\x9F\x98\x80";
  // The flag tells whether anything was cut. Two emoji are eight bytes but count as two
  // characters, so only the `x` goes.
  EXPECT_EQ(cap_chars(emoji + emoji + "x", 2), (std::pair<std::string, bool>{emoji + emoji, true}));
  EXPECT_EQ(cap_chars("abc", 3), (std::pair<std::string, bool>{"abc", false}));
  // A negative limit behaves as zero: nothing is kept, and the text counts as cut.
  EXPECT_EQ(cap_chars("abc", -1), (std::pair<std::string, bool>{"", true}));
}

TEST(McpBridge, DescriptionsAndSchemas) {
  // The definitions are only built here and none is run, so an empty client pointer is enough.
  auto client = std::shared_ptr<mcp::McpClient>();
  auto bridged = [&](const char* description_or_null, Json schema) {
    // A null description must be turned into an empty string first, because a std::string may not
    // be built from a null pointer.
    mcp::McpTool tool{"t", description_or_null ? description_or_null : "", std::move(schema)};
    return mcp::tools::bridge_tool("srv", client, tool);
  };
  auto plain = bridged(nullptr, Json::object({{"type", "object"}}));
  EXPECT_EQ(plain.description, "Tool `t` from MCP server `srv`.");
  EXPECT_TRUE(plain.program_callable);
  EXPECT_FALSE(plain.control || plain.approval_gated || plain.concurrent);
  // 1024 characters pass unchanged. At 1025 the text is cut back to 1024 and an ellipsis is added,
  // so the result is one character longer than the limit.
  std::string exact(1024, 'd');
  EXPECT_EQ(bridged(exact.c_str(), Json::object()).description, exact);
  std::string longer(1025, 'd');
  EXPECT_EQ(bridged(longer.c_str(), Json::object()).description, exact + "\u2026");
  // A schema that is not a JSON object, here an array, gives way to the bare object schema.
  EXPECT_EQ(x::json::to_string(bridged("d", Json::array({1})).parameters), R"({"type":"object"})");
  // {"p":"<s>"} is 8 units plus the string: 16,385 in all.
  Json big = Json::object({{"p", std::string(16385 - 8, 's')}});
  ASSERT_EQ(x::json::to_string(big).size(), 16385u);
  // One unit over the limit replaces the whole schema instead of cutting it, since cut JSON would
  // no longer parse. At exactly 16,384 it is kept as it came.
  EXPECT_EQ(x::json::to_string(bridged("d", big).parameters), R"({"type":"object"})");
  Json fits = Json::object({{"p", std::string(16384 - 8, 's')}});
  EXPECT_EQ(bridged("d", fits).parameters, fits);
}

// Describes a fake server process: `scenario` selects the script's behaviour by argument, and
// `tools`, a count written as text, reaches it through the environment only when it is not empty.
mcp::config::McpServer fake_server(const std::string& name, const std::string& scenario,
                                   const std::string& tools = "") {
  mcp::config::Stdio stdio{name,
                           testing_support::python3(),
                           {testing_support::fake_mcp_script(), "stdio", scenario},
                           {}};
  if (!tools.empty()) stdio.env.emplace_back("FAKE_MCP_TOOLS", tools);
  return mcp::config::McpServer{std::move(stdio)};
}

// `grouped` has one entry per configured server, in the order given, even for a server that
// failed. `events` holds the emitted lines in order, without their line ends.
struct Built {
  mcp::tools::Grouped grouped;
  std::vector<std::string> events;
};

// Builds over the servers with the event sink open; the body then runs with the tools.
Built build(std::vector<mcp::config::McpServer> servers, int32_t list_timeout_ms = 30'000,
            std::function<async::Async<void>(mcp::tools::Grouped&)> body = {}) {
  Built built;
  testing_support::run_in_group([&](async::TaskGroup<>& group) -> async::Async<void> {
    // The sink is opened before the collector starts and before any server is contacted, so that
    // events from the first connection on are caught.
    halyard_protocol::emit::open();
    std::function<async::Async<void>(const halyard_protocol::Event&)> collect =
        [&built](const halyard_protocol::Event& event) -> async::Async<void> {
      std::string line = halyard_protocol::emit::event_line(event);
      // Drops the line's final character, its terminator, so the tests can compare bare JSON.
      line.pop_back();
      built.events.push_back(std::move(line));
      co_return;
    };
    auto drain = group.spawn([collect]() { return halyard_protocol::emit::drain(collect); });
    std::vector<mcp::config::McpServer> list = servers;
    std::string name = "halyard";
    std::string version = "0.2.2";
    built.grouped = co_await mcp::tools::build_grouped(
        group, std::move(list), std::move(name), std::move(version), std::nullopt, list_timeout_ms);
    // The body runs while the group is still alive, so the tools' clients can still be used in it.
    if (body) co_await body(built.grouped);
    // Closing comes first so that the collector can come to an end. Waiting for it then brings the
    // last events into `built` before the group is told to finish without waiting for what still
    // runs.
    halyard_protocol::emit::close();
    co_await drain.wait();
    group.return_immediately();
  });
  return built;
}

std::vector<std::string> names(const Built& built, std::size_t server) {
  std::vector<std::string> out;
  for (const auto& tool : built.grouped[server].second)
    out.push_back(tool.name);
  return out;
}

// `my server` and `my/server` both turn into `my-server`, so their tools collide: the first server
// keeps the plain names and the second gets `-2`. A server that fails or has no tools still keeps
// its place, with an empty list.
TEST(McpBridge, NamesDuplicatesAndFailures) {
  mcp::config::McpServer missing{mcp::config::Stdio{"gone", "/nonexistent/server", {}, {}}};
  // The 500 ms limit replaces the default 30 seconds, which the `mute` server would otherwise use
  // up, as it does not answer the listing.
  Built built = build({fake_server("my server", "plain"), fake_server("my/server", "duplicate"),
                       fake_server("empty", "no_tools"), missing, fake_server("mute", "no_list")},
                      500);
  ASSERT_EQ(built.grouped.size(), 5u);
  EXPECT_EQ(names(built, 0),
            (std::vector<std::string>{"mcp__my-server__echo", "mcp__my-server__add"}));
  // This server offers `echo` twice. The repeat within one server is dropped and reported, whereas
  // a clash between servers is solved by renaming.
  EXPECT_EQ(names(built, 1),
            (std::vector<std::string>{"mcp__my-server__echo-2", "mcp__my-server__add-2"}));
  EXPECT_TRUE(built.grouped[2].second.empty());
  EXPECT_EQ(built.grouped[3].first, "gone");
  EXPECT_TRUE(built.grouped[3].second.empty());
  EXPECT_TRUE(built.grouped[4].second.empty());
  // The events follow the order of the servers, not the moment each one finished or failed: first
  // those of `my/server`, then `empty`, `gone` and `mute`.
  ASSERT_EQ(built.events.size(), 6u);
  EXPECT_EQ(built.events[0],
            R"({"event":"mcp_tool_duplicate","server":"my/server","tool":"echo"})");
  EXPECT_EQ(
      built.events[1],
      R"({"event":"mcp_tool_renamed","from":"mcp__my-server__echo","to":"mcp__my-server__echo-2"})");
  EXPECT_EQ(built.events[3], R"({"event":"mcp_no_tools","server":"empty"})");
  // A search from the back that may only match at position 0 is a test for the prefix. The error
  // text after it depends on the system, so it is not compared.
  EXPECT_EQ(built.events[4].rfind(R"({"event":"mcp_connect_failed","server":"gone","error":")", 0),
            0u);
  EXPECT_EQ(built.events[5], R"({"event":"mcp_list_tools_timeout","server":"mute"})");
}

// The limit of 100 is shared by all servers in order: `a` takes 80, `b` gets the remaining 20 of
// its 70, and `c` is left out. The `kept` value in the event is the total of 100, not the 20 of
// `b`.
TEST(McpBridge, CapOfOneHundredTools) {
  Built built = build(
      {fake_server("a", "many", "80"), fake_server("b", "many", "70"), fake_server("c", "plain")});
  EXPECT_EQ(built.grouped[0].second.size(), 80u);
  EXPECT_EQ(built.grouped[1].second.size(), 20u);
  EXPECT_TRUE(built.grouped[2].second.empty());
  EXPECT_EQ(built.events,
            (std::vector<std::string>{R"({"event":"mcp_tools_capped","server":"b","kept":100})",
                                      R"({"event":"mcp_server_skipped_over_cap","server":"c"})"}));
  // Reaching 100 exactly cuts nothing, so no capped event appears, but the next server still finds
  // no room.
  Built exact = build({fake_server("a", "many", "100"), fake_server("b", "plain")});
  EXPECT_EQ(exact.events,
            (std::vector<std::string>{R"({"event":"mcp_server_skipped_over_cap","server":"b"})"}));
}

// Runs the tool and copies out its output. The action must hold an output, because the pointer is
// used unchecked. `tool` and `arguments` are not copied, so callers await the result while both
// still exist.
async::Async<agent_tool::ToolOutput> run_tool(const agent_tool::AgentToolDefinition& tool,
                                              const char* arguments) {
  Json parsed = x::json::parse(arguments);
  agent_tool::ToolAction action = co_await tool.executor.run(std::move(parsed));
  co_return *action.if_output();
}

TEST(McpBridge, CallsResultsCapsAndFailures) {
  testing_support::run_in_group([](async::TaskGroup<>& group) -> async::Async<void> {
    std::string python = testing_support::python3();
    std::vector<std::string> args{testing_support::fake_mcp_script(), "stdio", "plain"};
    std::string name = "halyard";
    std::string version = "0.2.2";
    auto connected =
        co_await mcp::stdio::connect(group, std::move(python), std::move(args), {}, std::nullopt,
                                     std::move(name), std::move(version));
    std::shared_ptr<mcp::McpClient> client = connected.first;
    // Both tools are bridged by hand and share one client, so closing that client later affects
    // either of them.
    auto echo = mcp::tools::bridge_tool("s", client, mcp::McpTool{"echo", "", Json::object()});
    auto repeat = mcp::tools::bridge_tool("s", client, mcp::McpTool{"repeat", "", Json::object()});
    agent_tool::ToolOutput echoed = co_await run_tool(echo, R"({"text":"hi"})");
    EXPECT_EQ(echoed.text, R"({"text":"hi"})");
    EXPECT_FALSE(echoed.is_error);
    EXPECT_EQ(echoed.brief, R"({"text":"hi"})");
    // Characters are code points: the text is made of two-byte characters.
    agent_tool::ToolOutput exact = co_await run_tool(repeat, R"({"n":50000,"error":true})");
    EXPECT_EQ(x::utf::code_point_count(exact.text), 50000u);
    EXPECT_TRUE(exact.is_error);
    agent_tool::ToolOutput over = co_await run_tool(repeat, R"({"n":50001})");
    const std::string note =
        "\n<system>truncated=true shown_chars=50000 max_output_chars=50000</system>";
    // One character more is cut to 50,000 characters of two bytes each, which makes 100,000 bytes.
    // The note comes on top of the limit.
    EXPECT_EQ(over.text.size(), 100000u + note.size());
    EXPECT_EQ(over.text.substr(100000), note);
    // Closing the client makes the next call fail. The failure comes back as an error output that
    // names the tool, not as an exception, and has no brief.
    client->close();
    agent_tool::ToolOutput failed = co_await run_tool(echo, "{}");
    EXPECT_EQ(failed.text, "MCP tool `echo` call failed: transport closed before a reply");
    EXPECT_TRUE(failed.is_error);
    EXPECT_FALSE(failed.brief);
    group.return_immediately();
  });
}

}  // namespace
