// Provisions one subtask and prints the outcome on one line: "ok <worker root>" or
// "err <message>". Arguments: workspace, name, allowed path, nonce. The cross-process tests run
// several at once in one repository, where the repository's lock file keeps them apart.
#include <cstdio>
#include <string>
#include <variant>

#include "agent_subtask/agent_subtask.h"
#include "async/main.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: subtask_provision_probe WORKSPACE NAME PATH NONCE\n");
    return 2;
  }
  const std::string workspace = argv[1], name = argv[2], path = argv[3], nonce = argv[4];
  async::run_async_main([&]() -> async::Async<void> {
    std::vector<std::string> allowed_paths{path};
    agent_subtask::Result<agent_subtask::Provisioned> made = co_await agent_subtask::provision(
        workspace, name, std::move(allowed_paths), nonce, std::nullopt);
    if (const auto* refused = std::get_if<agent_subtask::Err>(&made)) {
      std::printf("err %s\n", refused->message.c_str());
    } else {
      std::printf("ok %s\n", std::get<agent_subtask::Provisioned>(made).entry.worker_root.c_str());
    }
  });
  return 0;
}
