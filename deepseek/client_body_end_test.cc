// The streamed call reads the chunked body to its end after "[DONE]", so that the service sees
// the connection closed, not reset; but a body that does not end soon after "[DONE]" never holds
// the answer up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "async/event_loop.h"
#include "deepseek/client.h"

namespace deepseek::client {
namespace {

using async::Async;

std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// A listening loopback socket on a port the kernel picks; -1 when that fails.
int listen_on_loopback(uint16_t& port) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
    ::close(listener);
    return -1;
  }
  port = ntohs(address.sin_port);
  return listener;
}

// Reads one request, sent chunked, to its own last chunk; false when the peer closed first.
bool read_chunked_request(int fd) {
  std::string request;
  char buffer[4096];
  while (!request.ends_with("\r\n0\r\n\r\n")) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    request.append(buffer, size_t(n));
  }
  return true;
}

// The response head and a complete reply "hi" up to "[DONE]", without the body's last chunk.
std::string reply_through_done() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
         "chunked\r\n\r\n" +
         chunk("data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n") +
         chunk("data: [DONE]\n\n");
}

// Makes `calls` streamed calls, one after the other, to the service on `port`; the contents of
// the replies, and the first error.
std::vector<std::string> chat_calls(uint16_t port, int calls,
                                    std::optional<int32_t> idle_timeout_ms, std::string& error) {
  Client client("sk-test", ThinkingMode::No,
                {.model = Model::parse("deepseek-flash"),
                 .api_url = "http://127.0.0.1:" + std::to_string(port) + "/chat/completions",
                 .retry_attempts = 1,
                 .idle_timeout_ms = idle_timeout_ms});
  std::vector<std::string> answers;
  StreamHandler handler{[](std::string) -> Async<void> { co_return; },
                        [](std::string) -> Async<void> { co_return; }};
  async::with_event_loop(
      [&]() -> Async<void> {
        std::vector<ChatMessage> messages{{Role::user(), Content::of_text("hi")}};
        try {
          for (int call = 0; call < calls; ++call) {
            ChatResponse reply =
                co_await client.chat(messages, {}, std::nullopt, std::nullopt, &handler);
            answers.push_back(reply.content);
          }
        } catch (const std::exception& failure) {
          error = failure.what();
        }
      },
      4);
  return answers;
}

// A loopback service that answers one streamed request with a chunked body whose last chunk
// follows "[DONE]" in the same write. A client that closes at "[DONE]" closes with that chunk
// unread, which resets the connection instead of closing it.
struct LastChunkServer {
  int listener = -1;
  uint16_t port = 0;
  std::thread thread;
  bool last_chunk_written = false;
  int end_error = -1;  // the errno that ended the connection, 0 for an orderly close
  int end_state = -1;  // the TCP state the connection was left in
  bool request_read = false;

  LastChunkServer() {
    listener = listen_on_loopback(port);
    if (listener >= 0) thread = std::thread([this] { serve(); });
  }
  ~LastChunkServer() {
    if (thread.joinable()) thread.join();
    ::close(listener);
  }

  void serve() {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    exchange(fd);
    ::close(fd);
  }

  void exchange(int fd) {
    if (!read_chunked_request(fd)) return;
    request_read = true;
    last_chunk_written = write_all(fd, reply_through_done() + "0\r\n\r\n");
    char buffer[64];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      end_error = n == 0 ? 0 : n < 0 ? errno : -1;
      break;
    }
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) end_state = info.tcpi_state;
  }
};

TEST(ChatStreamEnd, ReadsABufferedLastChunkBeforeClosing) {
  LastChunkServer server;
  ASSERT_NE(server.port, 0);
  std::string error;
  std::vector<std::string> answers = chat_calls(server.port, 1, std::nullopt, error);
  server.thread.join();
  EXPECT_EQ(answers, std::vector<std::string>{"hi"}) << error;
  EXPECT_TRUE(server.request_read);
  EXPECT_TRUE(server.last_chunk_written);
  EXPECT_EQ(server.end_error, 0);  // an orderly close, not ECONNRESET
  EXPECT_EQ(server.end_state, TCP_CLOSE_WAIT);
}

// A loopback service that answers every streamed request with a complete reply and "[DONE]",
// then holds the body open (silent, or trickling comment lines) until the test releases it.
struct HeldOpenAfterDoneServer {
  int listener = -1;
  uint16_t port = 0;
  int release[2] = {-1, -1};
  bool trickle = false;
  std::atomic<int> connections{0};
  std::thread thread;
  std::vector<std::thread> held;

  explicit HeldOpenAfterDoneServer(bool trickle) : trickle(trickle) {
    listener = listen_on_loopback(port);
    if (listener < 0 || ::pipe2(release, O_CLOEXEC) != 0) {
      port = 0;
      return;
    }
    thread = std::thread([this] { accept_all(); });
  }
  ~HeldOpenAfterDoneServer() {
    let_go();
    if (thread.joinable()) thread.join();
    for (std::thread& each : held)
      each.join();
    ::close(listener);
    ::close(release[0]);
  }
  // Ends every held body and stops accepting.
  void let_go() {
    if (release[1] >= 0) ::close(release[1]);
    release[1] = -1;
  }

  void accept_all() {
    for (;;) {
      pollfd watch[2] = {{listener, POLLIN, 0}, {release[0], POLLIN, 0}};
      if (::poll(watch, 2, -1) < 0 && errno == EINTR) continue;
      if (watch[1].revents) return;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections;
      held.emplace_back([this, fd] {
        exchange(fd);
        ::close(fd);
      });
    }
  }

  void exchange(int fd) {
    if (!read_chunked_request(fd) || !write_all(fd, reply_through_done())) return;
    bool writing = true;
    for (;;) {
      pollfd watch{release[0], POLLIN, 0};
      // The pause paces the trickle; it bounds nothing.
      if (::poll(&watch, 1, trickle && writing ? 20 : -1) > 0) break;
      writing = write_all(fd, chunk(": still here\n"));
    }
    write_all(fd, "0\r\n\r\n");
  }
};

TEST(ChatStreamEnd, AnswersWithoutWaitingForABodyHeldOpenAfterDone) {
  struct Case {
    const char* name;
    bool trickle;
    std::optional<int32_t> idle_timeout_ms;
  };
  const Case cases[] = {
      {"silent, without an idle limit", false, 0},
      {"comment lines keep the stream alive", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldOpenAfterDoneServer server(c.trickle);
    ASSERT_NE(server.port, 0);
    std::string error;
    std::vector<std::string> answers = chat_calls(server.port, 2, c.idle_timeout_ms, error);
    // Both calls returned while the service still held their bodies open; the second one did not
    // reuse the connection the first one left.
    EXPECT_EQ(answers, (std::vector<std::string>{"hi", "hi"})) << error;
    EXPECT_EQ(server.connections.load(), 2);
    server.let_go();
  }
}

}  // namespace
}  // namespace deepseek::client
