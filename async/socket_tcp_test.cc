/*
 * Runs clients and servers against each other over the loopback interface inside a real event
 * loop. Servers bind port 0 and the tests read the chosen port back, so no fixed port has to be
 * free. Where a server must run beside its clients, it is spawned in a task group that the test
 * body ends with return_immediately, since run_forever does not stop by itself. Refused
 * connections, missing address families, dual-stack listening and the connection limit are covered
 * too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "async/internal/event_loop.h"
#include "async/os_error.h"
#include "async/socket.h"
#include "async/task_group.h"
#include "testing/loop.h"

namespace async::socket {
namespace {

using testing_support::run_body_in_loop;

// Answers each line with the line upper-cased, until the peer closes.
Async<void> upper_echo(Tcp& connection, const Addr&) {
  // The line comes back without its newline, so the answer adds one; at the end of the stream
  // there is no line and the loop stops.
  while (auto line = co_await connection.read_until("\n")) {
    std::string answer = *line;
    // toupper is undefined for negative values other than EOF, so each char goes through unsigned
    // char first.
    for (char& c : answer)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    co_await connection.write(answer + "\n");
  }
}

TEST(Tcp, ServerOnAnEphemeralPortAndClientsByNameAndAddress) {
  run_body_in_loop([&]() -> Async<void> {
    std::unique_ptr<TcpServer> server =
        co_await TcpServer::create(Addr::parse("127.0.0.1:0"), true, false, false);
    int32_t port = server->address().port();
    EXPECT_NE(port, 0);
    co_await with_task_group([&](TaskGroup<void>& group) -> Async<void> {
      group.spawn_coroutine([&]() { return server->run_forever(upper_echo, true, 16); }, false,
                            false);
      for (const char* host : {"127.0.0.1", "localhost"}) {
        std::unique_ptr<Tcp> client = co_await Tcp::connect_to_host(host, port, IpProtocol::Ipv4);
        co_await client->write("ping\n");
        EXPECT_EQ(co_await client->read_until("\n"), "PING");
        EXPECT_EQ(client->local_address().family(), 4);
        client->close();
        // The second close checks that closing twice is harmless: the descriptor is already
        // invalid, so nothing is closed again.
        client->close();
      }
      group.return_immediately();
    });
  });
}

TEST(Tcp, RefusedConnectionRaisesAfterTheStagger) {
  run_body_in_loop([&]() -> Async<void> {
    std::unique_ptr<TcpServer> server =
        co_await TcpServer::create(Addr::parse("127.0.0.1:0"), true, false, false);
    // Read before the close. The port was just in use by this server, so after the close a connect
    // to it should be refused.
    int32_t port = server->address().port();
    server->close();
    server->close();
    auto started = std::chrono::steady_clock::now();
    try {
      co_await Tcp::connect_to_host("127.0.0.1", port);
      ADD_FAILURE() << "connected";
    } catch (const os_error::OSError& error) {
      EXPECT_EQ(error.error_number, ECONNREFUSED);
      EXPECT_EQ(error.context, "@socket.Tcp::connect()");
    }
    // The one address is refused quickly, yet the pass still sleeps 250 ms after starting it. The
    // bound of 240 leaves a little room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(240));
  });
}

TEST(Tcp, NoAddressOfTheRequestedFamily) {
  run_body_in_loop([&]() -> Async<void> {
    try {
      // The port does not matter here: the only address is IPv4 and is filtered out before any
      // connect.
      co_await Tcp::connect_to_host("127.0.0.1", 9, IpProtocol::Ipv6);
      ADD_FAILURE() << "connected";
    } catch (const ResolveHostnameError& error) {
      EXPECT_STREQ(error.what(), "ResolveHostnameError(\"No available IPv6 address\")");
    }
  });
}

TEST(Tcp, DualStackWildcardAcceptsIpv4Peers) {
  run_body_in_loop([&]() -> Async<void> {
    std::unique_ptr<TcpServer> server =
        co_await TcpServer::create(Addr::parse("[::]:0"), true, false, false);
    int32_t port = server->address().port();
    co_await with_task_group([&](TaskGroup<void>& group) -> Async<void> {
      group.spawn_coroutine([&]() { return server->run_forever(upper_echo, true, 4); }, false,
                            false);
      std::unique_ptr<Tcp> v4 =
          co_await Tcp::connect(Addr::parse("127.0.0.1:" + std::to_string(port)));
      co_await v4->write("a\n");
      EXPECT_EQ(co_await v4->read_until("\n"), "A");
      std::unique_ptr<Tcp> v6 = co_await Tcp::connect(Addr::parse("[::1]:" + std::to_string(port)));
      co_await v6->write("b\n");
      EXPECT_EQ(co_await v6->read_until("\n"), "B");
      group.return_immediately();
    });
  });
}

// With one permit the handlers run in turn, and with failures allowed the error from the first
// must not stop the server from handling the second.
TEST(TcpServer, OneConnectionAtATimeAndFailingHandlersEndAlone) {
  run_body_in_loop([&]() -> Async<void> {
    std::unique_ptr<TcpServer> server =
        co_await TcpServer::create(Addr::parse("127.0.0.1:0"), true, false, false);
    Addr address = Addr::parse("127.0.0.1:" + std::to_string(server->address().port()));
    int served = 0;
    auto handler = [&](Tcp& connection, const Addr&) -> Async<void> {
      // Counted before the first read, so the test can see that a handler has started while it
      // still waits for its line.
      ++served;
      auto line = co_await connection.read_until("\n");
      if (line == "fail") throw std::runtime_error("handler failed");
      co_await connection.write("served " + std::to_string(served) + "\n");
    };
    co_await with_task_group([&](TaskGroup<void>& group) -> Async<void> {
      group.spawn_coroutine([&]() { return server->run_forever(handler, true, 1); }, false, false);
      std::unique_ptr<Tcp> first = co_await Tcp::connect(address);
      // Succeeds before the server accepts it, because the system completes the connection for the
      // listening socket's queue.
      std::unique_ptr<Tcp> second = co_await Tcp::connect(address);
      while (served == 0)  // however long the first takes to be accepted
        co_await sleep(1);
      // The second peer waits in the backlog while the first is being handled.
      EXPECT_EQ(served, 1);
      co_await first->write("fail\n");
      // The failed handler sent no answer and its connection was closed, so the client sees the
      // end of the stream.
      EXPECT_EQ(co_await first->read_until("\n"), std::nullopt);
      co_await second->write("ok\n");
      // The count of 2 shows that the permit was given back after the failure and a second handler
      // ran.
      EXPECT_EQ(co_await second->read_until("\n"), "served 2");
      group.return_immediately();
    });
    // Cancelling run_forever closed the listening socket.
    EXPECT_LT(server->address().port(), 65536);
    // A refused connect shows that the listening socket itself is gone, not merely that the accept
    // loop has stopped.
    try {
      co_await Tcp::connect(address);
      ADD_FAILURE() << "still listening";
    } catch (const os_error::OSError& error) {
      EXPECT_EQ(error.error_number, ECONNREFUSED);
    }
  });
}

}  // namespace
}  // namespace async::socket
