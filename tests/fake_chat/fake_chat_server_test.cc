#include "tests/fake_chat/fake_chat_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace {

// Sends one request over a plain socket and returns the whole reply.
std::string exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, n);
  ::close(fd);
  return reply;
}

TEST(FakeChatServer, StartsAnswersAndRecords) {
  fake_chat::Server server(R"([{"status": 429, "body": "slow down"}])",
                           std::filesystem::temp_directory_path());
  ASSERT_GT(server.port(), 0);
  std::string reply = exchange(server.port(),
                               "POST /v1/chat/completions HTTP/1.1\r\nHost: a\r\n"
                               "Connection: close\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(reply.substr(0, 30), "HTTP/1.1 429 Too Many Requests");
  EXPECT_NE(reply.find("\r\n\r\nslow down"), std::string::npos);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0],
            R"({"head": ["POST /v1/chat/completions HTTP/1.1", "Host: a", "Connection: close", )"
            R"("Content-Length: 2"], "body": "{}"})");
  EXPECT_EQ(server.url(),
            "http://127.0.0.1:" + std::to_string(server.port()) + "/chat/completions");
}

}  // namespace
