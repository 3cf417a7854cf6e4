// The streamed call returns at "[DONE]" and closes the connection there: nothing after it is
// read, so a body held open after it never holds the answer up, and what came with or before it
// is all in the reply.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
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

// Makes `calls` streamed calls, one after the other, to the service on `port`; the replies, and
// the first error. The content the handler was given goes to `streamed`.
std::vector<ChatResponse> chat_calls(uint16_t port, int calls,
                                     std::optional<int32_t> idle_timeout_ms, std::string& error,
                                     std::string* streamed = nullptr) {
  Client client("sk-test", ThinkingMode::No,
                {.model = Model::parse("deepseek-flash"),
                 .api_url = "http://127.0.0.1:" + std::to_string(port) + "/chat/completions",
                 .retry_attempts = 1,
                 .idle_timeout_ms = idle_timeout_ms});
  std::vector<ChatResponse> replies;
  StreamHandler handler{[streamed](std::string text) -> Async<void> {
                          if (streamed) *streamed += text;
                          co_return;
                        },
                        [](std::string) -> Async<void> { co_return; }};
  async::with_event_loop(
      [&]() -> Async<void> {
        std::vector<ChatMessage> messages{{Role::user(), Content::of_text("hi")}};
        try {
          for (int call = 0; call < calls; ++call) {
            replies.push_back(
                co_await client.chat(messages, {}, std::nullopt, std::nullopt, &handler));
          }
        } catch (const std::exception& failure) {
          error = failure.what();
        }
      },
      4);
  return replies;
}

std::vector<std::string> contents(const std::vector<ChatResponse>& replies) {
  std::vector<std::string> texts;
  for (const ChatResponse& reply : replies)
    texts.push_back(reply.content);
  return texts;
}

// A loopback service that answers one streamed request with the whole reply, its usage and
// "[DONE]" in one write or in separate ones, then keeps the body open without end and watches
// for the client to close the connection.
struct ClosingWatchServer {
  int listener = -1;
  uint16_t port = 0;
  bool one_write = true;
  std::thread thread;
  bool reply_written = false;
  bool closed_by_client = false;  // an orderly close or a reset, while the body was still open

  explicit ClosingWatchServer(bool one_write) : one_write(one_write) {
    listener = listen_on_loopback(port);
    if (listener >= 0) thread = std::thread([this] { serve(); });
  }
  ~ClosingWatchServer() {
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
    std::vector<std::string> writes{
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
        "chunked\r\n\r\n" +
            chunk("data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"),
        chunk("data: {\"choices\":[{\"delta\":{\"content\":\" there\"}}]}\n\n"),
        chunk("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2,"
              "\"total_tokens\":7}}\n\n"),
        chunk("data: [DONE]\n\n") + chunk(": more after the end\n")};
    if (one_write) {
      std::string all;
      for (const std::string& piece : writes)
        all += piece;
      writes = {all};
    }
    for (const std::string& piece : writes) {
      if (!write_all(fd, piece)) return;
    }
    reply_written = true;
    // The body never ends from this side; the wait is bounded only so that a client that never
    // closes fails the test instead of hanging it.
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, 60'000) <= 0) return;
    char buffer[64];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    closed_by_client = n == 0 || (n < 0 && errno == ECONNRESET);
  }
};

TEST(ChatStreamEnd, KeepsWhatCameWithDoneAndClosesThere) {
  for (bool one_write : {true, false}) {
    SCOPED_TRACE(one_write ? "reply, usage and [DONE] in one write" : "in separate writes");
    ClosingWatchServer server(one_write);
    ASSERT_NE(server.port, 0);
    std::string streamed, error;
    std::vector<ChatResponse> replies = chat_calls(server.port, 1, std::nullopt, error, &streamed);
    server.thread.join();
    ASSERT_EQ(replies.size(), 1u) << error;
    EXPECT_EQ(replies[0].content, "hi there");
    EXPECT_EQ(streamed, "hi there");
    EXPECT_EQ(replies[0].usage, (Usage{5, 2, 7, 0, 0}));
    EXPECT_TRUE(server.reply_written);
    EXPECT_TRUE(server.closed_by_client);
  }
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
    std::vector<std::string> answers =
        contents(chat_calls(server.port, 2, c.idle_timeout_ms, error));
    // Both calls returned while the service still held their bodies open; the second one did not
    // reuse the connection the first one left.
    EXPECT_EQ(answers, (std::vector<std::string>{"hi", "hi"})) << error;
    EXPECT_EQ(server.connections.load(), 2);
    server.let_go();
  }
}

}  // namespace
}  // namespace deepseek::client
