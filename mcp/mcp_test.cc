/*
 * Tests the MCP decoders on JSON literals and the session coroutines against an in-memory
 * transport. In the session tests the body plays the server: it takes a message from `sent`,
 * checks it and puts a reply in `incoming`. The call under test runs as a separate task, because
 * it can't finish until the body has answered.
 */
#include "mcp/mcp.h"

#include <gtest/gtest.h>

#include "async/task_group.h"
#include "testing/loop.h"
#include "testing/mcp_peers.h"

namespace {

using x::json::Json;
using x::json::parse;

// Decodes and renders in one step, so the table below can go from raw server JSON to the final
// text.
std::string render(const char* result) {
  return mcp::decode_call_result(parse(result)).render_text();
}

TEST(McpDecode, ToolsAndResults) {
  mcp::McpTool bare = mcp::decode_tool(parse(R"({"name":"t","description":5})"));
  EXPECT_EQ(bare.description, "");
  EXPECT_EQ(x::json::to_string(bare.input_schema), R"({"type":"object"})");
  // A null schema is kept, in contrast to the default given for an absent one above.
  EXPECT_TRUE(mcp::decode_tool(parse(R"({"name":"t","inputSchema":null})")).input_schema.is_null());
  EXPECT_THROW(mcp::decode_tool(parse(R"({"name":1})")), mcp::McpError);
  EXPECT_FALSE(mcp::decode_tools_page(parse(R"({"tools":[],"nextCursor":3})")).next_cursor);
  // An empty cursor is still a cursor, so a listing would go on to ask for another page.
  EXPECT_EQ(mcp::decode_tools_page(parse(R"({"tools":[],"nextCursor":""})")).next_cursor, "");
  mcp::InitializeResult init =
      mcp::decode_initialize_result(parse(R"({"protocolVersion":"x","serverInfo":{"name":1}})"));
  EXPECT_EQ(init.server_name, "");
  EXPECT_EQ(init.server_version, "");
  try {
    mcp::decode_initialize_result(parse("{}"));
    ADD_FAILURE();
  } catch (const mcp::McpError& error) {
    EXPECT_STREQ(error.what(),
                 "mcp protocol error: initialize result is missing a string `protocolVersion`");
  }
  EXPECT_FALSE(mcp::decode_call_result(parse(R"({"isError":"true"})")).is_error);
  EXPECT_TRUE(mcp::decode_call_result(parse(R"({"isError":true})")).is_error);
}

TEST(McpDecode, RenderText) {
  struct Case {
    const char* result;
    const char* text;
  };
  // The cases run from no content at all, through each block kind and blocks lacking their
  // payload, to structured content that repeats the text or adds to it.
  const Case cases[] = {
      {"{}", ""},
      {R"({"structuredContent":{"n":1}})", R"({"n":1})"},
      {R"({"content":[{"type":"text","text":"hello"},{"type":"image","mimeType":"image/png","data":"AA=="},{"type":"resource","resource":{"uri":"file:///a"}},{"type":"audio"}]})",
       "hello\n[image: image/png]\n[resource: file:///a]\n[unsupported content: audio]"},
      {R"({"content":[{"type":"resource","resource":{"uri":"file:///a","text":"abc"}}]})",
       "[resource file:///a]\nabc"},
      {R"({"content":[{"type":"text"},{"type":"resource"},{"type":"Text","text":"x"}]})",
       "[unsupported content: text]\n[unsupported content: resource]\n[unsupported content: Text]"},
      {R"({"content":[{"type":"text","text":"{\"n\":1}"}],"structuredContent":{"n":1}})",
       R"({"n":1})"},
      {R"({"content":[{"type":"text","text":"hello"}],"structuredContent":{"n":1}})",
       "hello\n{\"n\":1}"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(render(c.result), c.text) << c.result;
  // A block without a `type` is an error, whereas one of unknown type is rendered as unsupported.
  EXPECT_THROW(render(R"({"content":[{"text":"x"}]})"), mcp::McpError);
}

// Plays the server on an in-memory channel.
void with_session(
    std::function<async::Async<void>(mcp::McpClient&, testing_support::MemoryTransport&)> body) {
  testing_support::run_in_group([body](async::TaskGroup<>& group) -> async::Async<void> {
    auto transport = std::make_shared<testing_support::MemoryTransport>();
    auto client = std::make_shared<jsonrpc::Client>(transport);
    // The pump and the writer need to run beside the body: one delivers replies to waiting
    // requests, the other moves outgoing messages to the transport.
    group.spawn_bg([client]() { return client->run_message_pump(); }, true, true);
    group.spawn_bg([client]() { return client->run_writer(); }, true, true);
    mcp::McpClient session(client);
    co_await body(session, *transport);
    // The session closes once the body is done, since the body still needs both background tasks
    // while it talks.
    session.close();
  });
}

void answer(testing_support::MemoryTransport& transport, const Json& request, const char* result) {
  // The reply copies the id of the request, by which JSON-RPC matches an answer to its caller.
  transport.incoming.try_put(jsonrpc::build_success_reply(request.at("id"), parse(result)));
}

TEST(McpSession, HandshakeVersions) {
  with_session([](mcp::McpClient& session, auto& transport) -> async::Async<void> {
    co_await async::with_task_group([&](async::TaskGroup<>& group) -> async::Async<void> {
      // Spawned and not awaited here, as the handshake waits for the reply that this same body
      // sends further down.
      auto init = group.spawn([&session]() { return session.initialize("halyard", "0.2.2"); });
      Json request = co_await transport.sent.get();
      EXPECT_EQ(
          x::json::to_string(request.at("params")),
          R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"halyard","version":"0.2.2"}})");
      // The server picks an older version than the one offered, and the handshake accepts it
      // because it is in the supported list.
      answer(transport, request, R"({"protocolVersion":"2024-11-05"})");
      mcp::InitializeResult result = co_await init.wait();
      EXPECT_EQ(result.protocol_version, "2024-11-05");
      // The notification has no id, so nothing is answered; it is the second and last message of
      // the handshake.
      Json initialized = co_await transport.sent.get();
      EXPECT_EQ(x::json::to_string(initialized),
                R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
    });
  });
  with_session([](mcp::McpClient& session, auto& transport) -> async::Async<void> {
    co_await async::with_task_group([&](async::TaskGroup<>& group) -> async::Async<void> {
      // The error is caught inside the task and returned as text, so it reaches the check as a
      // value instead of failing the task group.
      auto init = group.spawn([&session]() -> async::Async<std::string> {
        try {
          co_await session.initialize("halyard", "0.2.2");
        } catch (const mcp::McpError& error) {
          co_return std::string(error.what());
        }
        co_return std::string();
      });
      Json request = co_await transport.sent.get();
      answer(transport, request, R"({"protocolVersion":"2025-01-01"})");
      std::string error = co_await init.wait();
      EXPECT_EQ(error,
                "mcp protocol error: server negotiated unsupported protocol version 2025-01-01");
    });
    EXPECT_EQ(transport.sent.buffered(), 0);  // no notifications/initialized
  });
}

TEST(McpSession, ListingFollowsCursors) {
  with_session([](mcp::McpClient& session, auto& transport) -> async::Async<void> {
    co_await async::with_task_group([&](async::TaskGroup<>& group) -> async::Async<void> {
      auto listing = group.spawn([&session]() { return session.list_tools(); });
      Json first = co_await transport.sent.get();
      // The first request carries no cursor at all, not an empty one.
      EXPECT_EQ(x::json::to_string(first.at("params")), "{}");
      answer(transport, first, R"({"tools":[{"name":"a"},{"name":"b"}],"nextCursor":"p2"})");
      Json second = co_await transport.sent.get();
      // The cursor from the first answer comes back unchanged in the second request.
      EXPECT_EQ(x::json::to_string(second.at("params")), R"({"cursor":"p2"})");
      answer(transport, second, R"({"tools":[{"name":"c"}]})");
      std::vector<mcp::McpTool> tools = co_await listing.wait();
      EXPECT_EQ(tools.size(), 3u);
      // The EXPECT above doesn't stop the test, so this guards the index. An ASSERT wouldn't
      // compile here, because it uses a plain `return`, which a coroutine can't contain.
      if (tools.size() == 3) {
        EXPECT_EQ(tools[2].name, "c");
      }
    });
  });
}

}  // namespace
