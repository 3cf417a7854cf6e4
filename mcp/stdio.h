// MCP servers run as child processes, one JSON message per line on their standard input and
// output.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/process.h"
#include "async/task_group.h"
#include "jsonrpc/jsonrpc.h"
#include "mcp/config.h"
#include "mcp/mcp.h"

namespace mcp::stdio {

class NdjsonTransport : public jsonrpc::Transport {
 public:
  NdjsonTransport(std::shared_ptr<async::process::ReadFromProcess> reader,
                  std::shared_ptr<async::process::WriteToProcess> writer,
                  std::function<void()> close_action)
      : reader_(std::move(reader)),
        writer_(std::move(writer)),
        close_action_(std::move(close_action)) {}

  async::Async<void> send(Json message) override;
  async::Async<std::optional<Json>> recv() override;
  void close() override {
    if (close_action_) close_action_();
  }

 private:
  std::shared_ptr<async::process::ReadFromProcess> reader_;
  std::shared_ptr<async::process::WriteToProcess> writer_;
  std::function<void()> close_action_;
};

// The child's environment: this process's variables without the model services' keys (DEEPSEEK,
// KIMI, GLM) unless `env` names them, then the entries of `env`, each replacing an inherited one.
async::process::Env child_environment(const config::StringMap& env);

inline constexpr int32_t default_handshake_ms = 30'000;

// Starts the server and runs the handshake under the time-out. The child, the writer and the
// message pump live in `group` as tasks it does not wait for.
async::Async<std::pair<std::shared_ptr<McpClient>, InitializeResult>> connect_into(
    async::internal::task_group::GroupCore& group, std::string command,
    std::vector<std::string> args, config::StringMap env, std::optional<std::string> cwd,
    std::string client_name, std::string client_version,
    int32_t handshake_timeout_ms = default_handshake_ms);

template <class X>
async::Async<std::pair<std::shared_ptr<McpClient>, InitializeResult>> connect(
    async::TaskGroup<X>& group, std::string command, std::vector<std::string> args,
    config::StringMap env, std::optional<std::string> cwd, std::string client_name,
    std::string client_version, int32_t handshake_timeout_ms = default_handshake_ms) {
  return connect_into(group, std::move(command), std::move(args), std::move(env), std::move(cwd),
                      std::move(client_name), std::move(client_version), handshake_timeout_ms);
}

}  // namespace mcp::stdio
