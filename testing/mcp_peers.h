// Test support for the MCP client: an in-memory JSON-RPC channel, and the peers the tests run
// (the Python fake and the npm servers installed into the build tree).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <unistd.h>

#include <functional>

#include "async/aqueue.h"
#include "async/event_loop.h"
#include "async/task_group.h"
#include "jsonrpc/jsonrpc.h"

namespace testing_support {

// Messages the client sends land in `sent`; the test plays the server by putting into `incoming`.
class MemoryTransport : public jsonrpc::Transport {
 public:
  async::aqueue::Queue<x::json::Json> sent;
  async::aqueue::Queue<x::json::Json> incoming;
  int closes = 0;

  async::Async<void> send(x::json::Json message) override {
    (void)sent.try_put(std::move(message));
    co_return;
  }
  async::Async<std::optional<x::json::Json>> recv() override {
    std::optional<x::json::Json> message;
    try {
      message = co_await incoming.get();
    } catch (const std::exception&) {
    }
    co_return message;
  }
  void close() override {
    ++closes;
    if (!incoming.closed()) incoming.close();
  }
};

// Runs body(group) inside a task group of a fresh event loop.
inline void run_in_group(std::function<async::Async<void>(async::TaskGroup<>&)> body) {
  async::with_event_loop(
      [body]() -> async::Async<void> {
        auto inner = body;
        co_await async::with_task_group(std::move(inner));
      },
      64);
}

inline std::string fake_mcp_script() {
  return std::string(HALYARD_SOURCE_DIR) + "/tests/fake_mcp/fake_mcp.py";
}

inline std::string python3() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// The node_modules folder of the pinned npm servers, installed on first use; none when the
// install failed (the caller skips, except under CI where it must fail).
inline std::optional<std::string> npm_peers() {
  static std::optional<std::string> dir = []() -> std::optional<std::string> {
    std::string dest = std::string(HALYARD_BINARY_DIR) + "/mcp_npm";
    std::string command = "bash '" + std::string(HALYARD_SOURCE_DIR) +
                          "/tests/mcp_npm/install.sh' '" + dest + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return dest + "/node_modules";
  }();
  return dir;
}

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::string(ci) != "false";
}

}  // namespace testing_support

// Skips the test when the npm servers could not be installed; under CI that is a failure.
#define REQUIRE_NPM_PEERS(var)                                                               \
  std::optional<std::string> var = testing_support::npm_peers();                             \
  if (!var) {                                                                                \
    if (testing_support::under_ci()) FAIL() << "npm install of the MCP test servers failed"; \
    GTEST_SKIP() << "npm install of the MCP test servers failed (tests/mcp_npm/install.sh)"; \
  }
