/*
 * Exercises the MCP client over streamable HTTP from the bottom up: first the event-stream parser
 * on hand-cut chunks, then the header filter, then whole sessions. The sessions run against a
 * Python fake, started anew for each scenario, or against Node servers spawned into the test's own
 * task group. The session helpers turn replies and failures alike into plain strings, so a fault
 * is checked by comparing text. The fake writes its requests to a log file, which the tests read
 * back to see what really went over the wire.
 */
#include "mcp/streamhttp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "async/event_loop.h"
#include "async/process.h"
#include "testing/files.h"
#include "testing/loop.h"
#include "testing/mcp_peers.h"
#include "testing/ports.h"
#include "testing/python_peer.h"

namespace {

using x::json::Json;
using Session = std::shared_ptr<mcp::McpClient>;

// Hands out the given chunks, one per read.
class ChunkReader : public async::io::Reader {
 public:
  explicit ChunkReader(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  async::io::ReaderBuffer& _get_internal_buffer() override { return buffer_; }
  async::Async<int32_t> _direct_read(char* dest, int32_t max_len) override {
    // A return of 0 means the end of the stream, so an empty chunk has to be skipped and not
    // served as a read of no bytes. The same loop steps past a chunk that earlier reads have used
    // up.
    while (next_ < chunks_.size() && chunks_[next_].empty())
      ++next_;
    if (next_ == chunks_.size()) co_return 0;
    std::string& chunk = chunks_[next_];
    int32_t n = std::min<int32_t>(max_len, static_cast<int32_t>(chunk.size()));
    std::memcpy(dest, chunk.data(), static_cast<size_t>(n));
    // What did not fit in max_len stays at the front of the same chunk for the next read. next_
    // does not move here; the loop above advances it once the chunk is empty.
    chunk.erase(0, static_cast<size_t>(n));
    co_return n;
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  async::io::ReaderBuffer buffer_;
};

// The compact texts delivered from a body split into chunks, or the error text.
std::vector<std::string> sse(std::vector<std::string> chunks, int stop_after = 0) {
  // Filled through references by the lambdas below, so it must outlive the loop run; it is
  // returned only after run_in_loop has come back.
  std::vector<std::string> seen;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    ChunkReader reader(chunks);
    std::function<void(Json)> deliver = [&](Json value) {
      seen.push_back(x::json::to_string(value));
    };
    // Lets the parser ask whether it may stop early. With stop_after 0 the answer stays false and
    // the body is read to its end; with 1 it turns true after the first delivered value.
    std::function<bool()> answered = [&] {
      return stop_after > 0 && static_cast<int>(seen.size()) >= stop_after;
    };
    try {
      co_await mcp::streamhttp::read_sse_stream(reader, deliver, answered);
    } catch (const std::exception& error) {
      // Appended after whatever was delivered before the failure, so a test sees both the values
      // that got through and the error.
      seen.push_back(std::string("error: ") + error.what());
    }
  });
  return seen;
}

TEST(McpSse, EventsAndLineEnds) {
  using V = std::vector<std::string>;
  // The second event has two data lines. Neither "[1," nor "2]" is valid JSON alone, so the array
  // appears only if the lines are joined before parsing.
  EXPECT_EQ(sse({"data: {\"a\":1}\n\ndata: [1,\ndata: 2]\n\n"}), (V{R"({"a":1})", "[1,2]"}));
  // Covers the three line ends in one body: CRLF, a lone CR and LF. In "\r\r" the first CR ends
  // the data line and the second is the blank line that ends the event.
  EXPECT_EQ(sse({"data: 1\r\n\r\ndata: 2\r\rdata: 3\n\n"}), (V{"1", "2", "3"}));
  // A CR at the end of one read and its LF at the start of the next are one line end.
  EXPECT_EQ(sse({"data: 1\r", "\n\r", "\ndata: 2\r", "\n", "\r\n"}), (V{"1", "2"}));
  // Spaces around the value are harmless, but "data 8" has no colon and "Data" has the wrong case,
  // so neither counts as data. Comment, id and event lines do not keep the 10 from being
  // delivered.
  EXPECT_EQ(sse({"data:   7   \n\ndata 8\n\nData: 9\n\n: note\nid: 3\nevent: x\ndata: 10\n\n"}),
            (V{"7", "10"}));
  // The first event holds broken JSON and is passed over without an error, and the stream goes on
  // to the 5.
  EXPECT_EQ(sse({"data: {\"cut\":\n\ndata: 5"}), (V{"5"}));  // the last data needs no blank line
  EXPECT_EQ(sse({"data:\n\ndata: 1\n\n"}), (V{"1"}));        // an empty priming event
  EXPECT_EQ(sse({"data: 1\n\ndata: 2\n\n"}, 1), (V{"1"}));   // stops once answered
  // The byte 0xFF cannot occur in UTF-8. Unlike broken JSON, it must end the read with an error
  // and not be skipped.
  std::vector<std::string> bad = sse({"data: \"\xff\"\n\n"});
  ASSERT_EQ(bad.size(), 1u);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(bad[0].rfind("error: ", 0), 0u);
}

// Checks that a line split between two reads survives when a long stretch of already consumed
// input lies before it in the stream.
TEST(McpSse, CompactionKeepsStraddlingLine) {
  std::string body;
  for (int i = 0; i < 300; ++i)
    body += ": padding padding\n";  // 5,400 bytes of consumed comment lines
  std::string event = "data: {\"k\":\"" + std::string(100, 'v') + "\"}\n\n";
  // Cuts 20 bytes into the event: the 12 characters of `data: {"k":"` and eight of the hundred
  // v's. The second chunk thus brings the last 1,400 bytes of comments plus a half line that the
  // parser must hold until the third.
  std::size_t cut = body.size() + 20;
  body += event;
  std::vector<std::string> seen =
      sse({body.substr(0, 4000), body.substr(4000, cut - 4000), body.substr(cut)});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "{\"k\":\"" + std::string(100, 'v') + "\"}");
}

// Asks a transport for its headers without making any exchange, so what is compared is the
// configured set after filtering, before any session exists.
TEST(McpHttpHeaders, ReservedNamesDroppedAndSessionHeaders) {
  mcp::streamhttp::HttpTransport transport("http://127.0.0.1:1/mcp", {},
                                           {{"Authorization", "Bearer t"},
                                            {"ACCEPT", "x"},
                                            {"Mcp-Session-Id", "x"},
                                            {"content-length", "3"},
                                            {"HOST", "h"},
                                            {"X-A", "1"},
                                            {"x-a", "2"}});
  async::http::HeaderMap headers = transport.request_headers();
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers)
    lines.push_back(name.str() + ": " + value);
  // The three fixed headers come first. ACCEPT, HOST and content-length are dropped whatever their
  // case, as is a configured session id. X-A and x-a count as one name, which keeps the first
  // spelling and the last value.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "Content-Type: application/json", "Accept: application/json, text/event-stream",
                "Accept-Encoding: identity", "Authorization: Bearer t", "X-A: 2"}));
  EXPECT_TRUE(mcp::streamhttp::reserved_header("Transfer-Encoding"));
}

// Parses one JSON value per line. A log that does not exist yet gives an empty list, because
// getline fails at once, so callers can poll from the start.
std::vector<Json> read_fake_log(const std::string& path) {
  std::vector<Json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    try {
      lines.push_back(x::json::parse(line));
    } catch (const std::exception&) {
      // A line the fake is still writing.
    }
  }
  return lines;
}

// Starts the HTTP fake in a scenario with a log, connects, runs body(session, error of the
// connect or empty).
struct HttpFake {
  // Declared before log, whose initializer reads dir.path. Members are destroyed in reverse order,
  // so the peer goes before the directory that holds its log.
  testing_support::TempDir dir;
  std::string log = dir.path + "/log";
  std::unique_ptr<testing_support::PythonPeer> peer;

  explicit HttpFake(const std::string& scenario) {
    ::setenv("FAKE_MCP_LOG", log.c_str(), 1);
    // The child takes its environment from this process as it starts, so the log path is set just
    // around this construction and removed again, which keeps it from processes started later.
    peer = std::make_unique<testing_support::PythonPeer>(
        testing_support::fake_mcp_script(), std::vector<std::string>{"http", scenario});
    ::unsetenv("FAKE_MCP_LOG");
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(peer->port()) + "/mcp"; }
  std::vector<Json> requests() const { return read_fake_log(log); }
};

async::Async<std::string> call_or_error_text(Session session, const char* tool,
                                             const char* arguments) {
  // Copied into the coroutine's own frame, as the call takes ownership of its name and arguments.
  std::string name = tool;
  // Parsed outside the try block: a malformed literal in a test raises out of the helper and does
  // not pass for an "error: " reply from the server.
  Json parsed = x::json::parse(arguments);
  std::string text;
  try {
    mcp::CallToolResult result = co_await session->call_tool(std::move(name), std::move(parsed));
    text = result.render_text();
  } catch (const std::exception& error) {
    text = std::string("error: ") + error.what();
  }
  co_return text;
}

// Ends each name with a semicolon, so tools echo and add give "echo;add;" and an empty list gives
// "". A failed listing gives its error text instead.
async::Async<std::string> list_text(Session session) {
  std::string text;
  try {
    std::vector<mcp::McpTool> tools = co_await session->list_tools();
    for (const mcp::McpTool& tool : tools)
      text += tool.name + ";";
  } catch (const std::exception& error) {
    text = std::string("error: ") + error.what();
  }
  co_return text;
}

using HttpBody = std::function<async::Async<void>(Session)>;

// Connects to the url and runs body(session); returns the connect error, or empty. After the close
// it waits until `settled` says the server has seen what the close sends.
std::string with_http(const std::string& url, const mcp::config::StringMap& headers, HttpBody body,
                      std::function<bool()> settled = {}) {
  std::string connect_error;
  testing_support::run_in_group([&](async::TaskGroup<>& group) -> async::Async<void> {
    std::string target = url;
    mcp::config::StringMap extra = headers;
    std::string name = "halyard";
    std::string version = "0.2.2";
    // Stays empty if the connect raises, which is how the code after the handler knows to leave
    // without running the body.
    std::optional<std::pair<Session, mcp::InitializeResult>> connected;
    try {
      connected = co_await mcp::streamhttp::connect(group, std::move(target), std::move(extra),
                                                    std::move(name), std::move(version));
    } catch (const std::exception& error) {
      connect_error = error.what();
    }
    if (!connected) co_return;
    // Runs outside the try block, so an exception from the body is not mistaken for a connect
    // error.
    co_await body(connected->first);
    connected->first->close();
    // close() is not awaited, so what it sends may still be under way. Polling inside the group
    // keeps the group's tasks running meanwhile; without a `settled` function the loop ends at
    // once.
    while (settled && !settled())
      co_await async::sleep(20);
  });
  return connect_error;
}

TEST(McpHttp, JsonRepliesSessionHeadersAndDelete) {
  HttpFake fake("plain");
  // The lower-case accept header is there to be overridden; the check on the first request's
  // Accept value below shows that it did not get through.
  std::string error = with_http(
      fake.url(), {{"Authorization", "Bearer secret"}, {"accept", "text/plain"}},
      [](Session session) -> async::Async<void> {
        std::string tools = co_await list_text(session);
        EXPECT_EQ(tools, "echo;add;");
        std::string echoed = co_await call_or_error_text(session, "echo", R"({"text":"hi"})");
        EXPECT_EQ(echoed, R"({"text":"hi"})");
      },
      [&fake] {
        // The log is read afresh on each poll. back() needs at least one entry, hence the test for
        // an empty list first.
        std::vector<Json> seen = fake.requests();
        return !seen.empty() && seen.back().at("http") == Json("DELETE");
      });
  EXPECT_EQ(error, "");
  std::vector<Json> requests = fake.requests();
  // Five is initialize, the initialized notification, the listing, the call and the DELETE. ASSERT
  // stops the test here, since the lines below index into the list.
  ASSERT_GE(requests.size(), 5u);
  const Json& init = requests[0];
  EXPECT_EQ(init.at("body").at("method"), Json("initialize"));
  // The server hands out the session id in its answer to initialize, so the first request cannot
  // carry one; the requests after it must.
  EXPECT_EQ(init.at("headers").find("Mcp-Session-Id"), nullptr);
  EXPECT_EQ(init.at("headers").at("Accept"), Json("application/json, text/event-stream"));
  EXPECT_EQ(init.at("headers").at("Authorization"), Json("Bearer secret"));
  const Json& initialized = requests[1];
  EXPECT_EQ(initialized.at("body").at("method"), Json("notifications/initialized"));
  EXPECT_EQ(initialized.at("headers").at("Mcp-Session-Id"), Json("sess-1"));
  EXPECT_EQ(initialized.at("headers").at("MCP-Protocol-Version"), Json("2025-11-25"));
  const Json& last = requests.back();
  EXPECT_EQ(last.at("http"), Json("DELETE"));
  EXPECT_EQ(last.at("path"), Json("/mcp"));
  EXPECT_EQ(last.at("headers").at("Mcp-Session-Id"), Json("sess-1"));
}

// Makes the same calls as the plain scenario and expects the same texts: whether a reply comes as
// JSON or as an event stream must not show to the caller.
TEST(McpHttp, EventStreamReplies) {
  HttpFake fake("sse");
  std::string error = with_http(fake.url(), {}, [](Session session) -> async::Async<void> {
    std::string tools = co_await list_text(session);
    EXPECT_EQ(tools, "echo;add;");
    std::string echoed = co_await call_or_error_text(session, "echo", R"({"text":"hi"})");
    EXPECT_EQ(echoed, R"({"text":"hi"})");
  });
  EXPECT_EQ(error, "");
}

TEST(McpHttp, FaultsBecomeErrorReplies) {
  const std::string prefix = "error: JSON-RPC error -32000: ";
  // connect_error is compared in full, while listing is only a prefix of the expected text. In a
  // case with a connect error the body never runs, so its listing stays empty.
  struct Case {
    const char* scenario;
    std::string connect_error;
    std::string listing;
  };
  const Case cases[] = {
      {"init_500",
       "JSON-RPC error -32000: MCP endpoint exchange failed: MCP endpoint answered HTTP 500", ""},
      {"accepted_request", "",
       prefix + "MCP endpoint response ended without answering the request"},
      {"wrong_id", "", prefix + "MCP endpoint response ended without answering the request"},
      {"empty_body", "", prefix + "MCP endpoint exchange failed: "},
      {"stale_session", "",
       prefix + "MCP endpoint exchange failed: MCP session expired (HTTP 404); reconnect to "
                "reinitialize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    HttpFake fake(c.scenario);
    std::string listing;
    std::string error =
        with_http(fake.url(), {}, [&listing](Session session) -> async::Async<void> {
          listing = co_await list_text(session);
        });
    EXPECT_EQ(error, c.connect_error);
    // Compares only as many characters as the case gives. For empty_body that leaves the detail
    // after "exchange failed: " open; a listing shorter than expected still fails, because substr
    // stops at its end.
    EXPECT_EQ(listing.substr(0, c.listing.size()), c.listing);
  }
}

TEST(McpHttp, InFlightCap) {
  HttpFake fake("plain");
  std::string error = with_http(fake.url(), {}, [](Session session) -> async::Async<void> {
    // Passes the gate of notifications/initialized, whose POST is in flight until then.
    co_await list_text(session);
    // The calls run in an inner group, so they can be in flight side by side while this body
    // watches the count.
    co_await async::with_task_group([&](async::TaskGroup<>& group) -> async::Async<void> {
      for (int i = 0; i < 32; ++i)
        group.spawn_bg([session]() { return call_or_error_text(session, "slow", "{}"); }, true,
                       true);
      // The cast to a reference throws std::bad_cast if the session runs over some other
      // transport, so the count cannot come from the wrong object.
      auto& transport =
          dynamic_cast<mcp::streamhttp::HttpTransport&>(session->client().transport());
      // Spawning does not mean that a request is already counted. The next call must not start
      // before all 32 slots are taken, or it would take one itself.
      while (transport.in_flight() < 32)
        co_await async::sleep(20);
      EXPECT_EQ(transport.in_flight(), 32u);
      // The 33rd exchange is refused with an error reply and does not wait for a slot.
      std::string refused = co_await call_or_error_text(session, "echo", "{}");
      EXPECT_EQ(refused,
                "error: JSON-RPC error -32000: too many in-flight MCP exchanges (server flooding "
                "or stalling)");
    });
  });
  EXPECT_EQ(error, "");
}

// Plants one marker in the URL path and another in a header value, then makes the connect fail on
// a local port where no server is expected.
TEST(McpHttp, SecretsStayOutOfErrors) {
  std::string error = with_http("http://127.0.0.1:1/token-abc123", {{"X-Key", "hdr-secret"}},
                                [](Session) -> async::Async<void> { co_return; });
  // Checked along with the two searches below, because an empty or unrelated error would satisfy
  // those without proving anything.
  EXPECT_EQ(error.rfind("JSON-RPC error -32000: MCP endpoint exchange failed: ", 0), 0u) << error;
  EXPECT_EQ(error.find("token-abc123"), std::string::npos) << error;
  EXPECT_EQ(error.find("hdr-secret"), std::string::npos) << error;
}

TEST(McpHttp, ServerEverythingStreamableHttp) {
  REQUIRE_NPM_PEERS(modules);
  std::string script = *modules + "/@modelcontextprotocol/server-everything/dist/index.js";
  int port = testing_support::free_port();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  testing_support::run_in_group([&](async::TaskGroup<>& group) -> async::Async<void> {
    async::process::SpawnOptions options;
    // This server takes its port from the environment, unlike the one in the next test, which gets
    // it as an argument.
    options.env = {{"PORT", std::to_string(port)}};
    std::string node = "node";
    std::vector<std::string> args{script, "streamableHttp"};
    async::process::CancellationHandler stop = async::process::graceful_cancel(2000);
    co_await async::process::spawn(group, std::move(node), std::move(args), std::move(options),
                                   std::move(stop), true);
    std::optional<std::pair<Session, mcp::InitializeResult>> connected;
    // Until the server listens; two minutes at most, far beyond a slow start of node.
    for (int attempt = 0; attempt < 1200 && !connected; ++attempt) {
      // Made anew for each attempt, because connect is given the strings by move and a failed
      // attempt leaves nothing to reuse.
      std::string target = url;
      std::string name = "halyard";
      std::string version = "0.2.2";
      try {
        connected = co_await mcp::streamhttp::connect(group, std::move(target), {}, std::move(name),
                                                      std::move(version));
      } catch (const std::exception&) {
      }
      // Placed after the handler because C++ does not allow co_await inside a catch block.
      if (!connected) co_await async::sleep(100);
    }
    EXPECT_TRUE(connected);
    if (!connected) co_return;
    Session session = connected->first;
    std::string tools = co_await list_text(session);
    // Searched for and not compared as a whole, so the server may offer further tools without
    // breaking the test.
    EXPECT_NE(tools.find("echo;"), std::string::npos) << tools;
    EXPECT_NE(tools.find("get-structured-content;"), std::string::npos) << tools;
    std::string echoed = co_await call_or_error_text(session, "echo", R"({"message":"over http"})");
    EXPECT_EQ(echoed, "Echo: over http");
    std::string reference = co_await call_or_error_text(session, "get-resource-reference", "{}");
    EXPECT_NE(reference.find("[resource "), std::string::npos) << reference;
    session->close();
    // The node process was spawned into this same group, and a listening server does not end by
    // itself, so the group is told to finish once the session is closed.
    group.return_immediately();
  });
}

TEST(McpHttp, SdkServerJsonRepliesPagesAndStaleSession) {
  REQUIRE_NPM_PEERS(modules);
  std::string script = *modules + "/../sdk_server.mjs";
  int port = testing_support::free_port();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  testing_support::run_in_group([&](async::TaskGroup<>& group) -> async::Async<void> {
    std::string node = "node";
    std::vector<std::string> args{script, "http", std::to_string(port)};
    async::process::CancellationHandler stop = async::process::graceful_cancel(2000);
    co_await async::process::spawn(group, std::move(node), std::move(args), {}, std::move(stop),
                                   true);
    std::optional<std::pair<Session, mcp::InitializeResult>> connected;
    // Until the server listens; two minutes at most, far beyond a slow start of node.
    for (int attempt = 0; attempt < 1200 && !connected; ++attempt) {
      std::string target = url;
      std::string name = "halyard";
      std::string version = "0.2.2";
      try {
        connected = co_await mcp::streamhttp::connect(group, std::move(target), {}, std::move(name),
                                                      std::move(version));
      } catch (const std::exception&) {
      }
      if (!connected) co_await async::sleep(100);
    }
    EXPECT_TRUE(connected);
    if (!connected) co_return;
    Session session = connected->first;
    std::string tools = co_await list_text(session);
    // An exact match, order included, since this server script belongs to the tests.
    EXPECT_EQ(tools, "shout;forget;");
    std::string shouted = co_await call_or_error_text(session, "shout", R"({"text":"json"})");
    EXPECT_EQ(shouted, "JSON");
    std::string forgotten = co_await call_or_error_text(session, "forget", "{}");
    EXPECT_EQ(forgotten, "forgotten");
    // The next call expects an expired session, so the server gets a moment after its reply to
    // `forget` to drop it.
    co_await async::sleep(50);
    std::string stale = co_await call_or_error_text(session, "shout", R"({"text":"late"})");
    // The client reports the 404 as an error and leaves reconnecting to the caller; it does not
    // open a new session by itself.
    EXPECT_EQ(stale,
              "error: JSON-RPC error -32000: MCP endpoint exchange failed: MCP session expired "
              "(HTTP 404); reconnect to reinitialize");
    session->close();
    group.return_immediately();
  });
}

}  // namespace
