/*
 * Drives ServerConnection over real loopback sockets and compares what arrives with exact expected
 * text. The table test has curl save head and body to files, which are read once the event loop
 * has ended. The cookie test keeps client and server in one coroutine and reads the raw response
 * back.
 */
#include <gtest/gtest.h>

#include <thread>

#include "async/http.h"
#include "async/internal/event_loop.h"
#include "async/tests/peers.h"

namespace async::http {
namespace {

// curl as the client of our server connection: each case one response, checked as curl saw it.
TEST(ServerConnection, CurlReadsOurResponses) {
  struct Case {
    const char* name;
    int code;
    std::string reason;
    HeaderMap headers;
    std::string body;
    std::string expected_head;
  };
  // The expected heads pin the body framing: no body gives Content-Length: 0, a body of undeclared
  // length goes out in chunks, a declared length is kept, and a 204 carries neither field. The 204
  // row also breaks the line inside the reason, and only the CR and LF may vanish.
  const Case cases[] = {
      {"forbidden without body",
       403,
       "Forbidden",
       {},
       "",
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
      {"json in chunks",
       200,
       "OK",
       {{"Content-Type", "application/json"}},
       "{\"ok\":true}",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"declared length",
       200,
       "OK",
       {{"Content-Length", "5"}},
       "hello",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
      {"no content", 204, "No\r\n Content", {}, "", "HTTP/1.1 204 No Content\r\n\r\n"},
  };
  for (const Case& c : cases) {
    peers::TempDir dir;
    int port = 0;
    // Lives outside the coroutine because it is joined after the loop returns; a std::thread still
    // joinable at destruction would terminate the program.
    std::thread client;
    internal::event_loop::with_event_loop(
        [&]() -> Async<void> {
          // Port 0 lets the system pick a free port, which is read back before curl starts.
          std::unique_ptr<socket::TcpServer> server = co_await socket::TcpServer::create(
              socket::Addr::parse("127.0.0.1:0"), true, false, false);
          port = server->address().port();
          client = std::thread([&] {
            peers::run({"curl", "-s", "--max-time", "10", "-D", (dir / "head").string(), "-o",
                        (dir / "body").string(), "http://127.0.0.1:" + std::to_string(port) + "/"},
                       dir / "curl.log");
          });
          auto [connection, peer] = co_await server->accept();
          co_await connection->read_until("\r\n\r\n");
          ServerConnection answer(*connection);
          co_await answer.send_response(c.code, c.reason, c.headers);
          co_await answer.write(c.body);
          co_await answer.end_response();
          answer.close();
          // The repeated close is deliberate: it must leave the response curl sees unchanged.
          answer.close();
          server->close();
        },
        2);
    // curl writes its files from that thread, so they are complete only after the join.
    client.join();
    EXPECT_EQ(peers::read_file(dir / "head"), c.expected_head) << c.name;
    EXPECT_EQ(peers::read_file(dir / "body"), c.body) << c.name;
  }
}

// A cookie is one header field like any other: a line break in its value would let the text
// that follows become fields of its own, so it is refused before anything is written.
TEST(ServerConnection, CookieWithALineBreakIsRefused) {
  std::string received;
  std::string error;
  internal::event_loop::with_event_loop(
      [&]() -> Async<void> {
        std::unique_ptr<socket::TcpServer> server = co_await socket::TcpServer::create(
            socket::Addr::parse("127.0.0.1:0"), true, false, false);
        socket::Addr address =
            socket::Addr::parse("127.0.0.1:" + std::to_string(server->address().port()));
        // The listening socket queues connections, so connect can finish before the same coroutine
        // reaches accept.
        std::unique_ptr<socket::Tcp> client = co_await socket::Tcp::connect(address);
        auto [connection, peer] = co_await server->accept();
        ServerConnection answer(*connection);
        const HeaderMap none;
        // Covers CR LF, a lone LF and a lone CR.
        for (const char* value : {"a\r\nX-Evil: 1", "a\nb", "a\rb"}) {
          std::vector<Cookie> cookies{Cookie("id", value)};
          try {
            co_await answer.send_response(200, "OK", none, cookies);
          } catch (const InvalidHeaderField& failure) {
            error = failure.what();
          }
        }
        // A valid response after the refusals shows that the connection is still usable.
        std::vector<Cookie> fine{Cookie("id", "fine", std::string("/"))};
        co_await answer.send_response(204, "No Content", none, fine);
        co_await answer.end_response();
        answer.close();
        received = co_await client->read_all();
        client->close();
        server->close();
      },
      2);
  EXPECT_EQ(error, "invalid character in the value of HTTP header \"Set-Cookie\"");
  // An exact match also shows that no refused attempt left bytes ahead of this response.
  EXPECT_EQ(received, "HTTP/1.1 204 No Content\r\nSet-Cookie: id=fine; Path=/\r\n\r\n");
}

}  // namespace
}  // namespace async::http
