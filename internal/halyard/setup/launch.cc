/*
 * Keeps the process arguments and works out from the first of them how to start the program again.
 * self_executable() gives the path, and workflow_launch() turns it into a program and leading
 * arguments.
 */
#include "internal/halyard/setup/launch.h"

#include <utility>

#include "async/fs.h"

namespace internal::halyard::setup {

namespace {

std::vector<std::string>& stored_arguments() {
  // Built on first use, so it is ready however early a caller asks.
  static std::vector<std::string> arguments;
  return arguments;
}

}  // namespace

void keep_process_arguments(std::vector<std::string> arguments) {
  stored_arguments() = std::move(arguments);
}

const std::vector<std::string>& kept_process_arguments() {
  return stored_arguments();
}

async::Async<std::string> self_executable(std::vector<std::string> process_arguments) {
  std::string first = process_arguments.empty() ? std::string("halyard") : process_arguments[0];
  // A backslash also marks a path, so only a name without either separator skips realpath.
  if (first.find_first_of("/\\") == std::string::npos) co_return first;
  try {
    co_return co_await async::fs::realpath(first);
  } catch (const std::exception&) {
    // The child gets the name as this process received it.
  }
  co_return first;
}

WorkflowLaunch workflow_launch(std::string_view executable) {
  if (executable.ends_with(".wasm")) {
    return {"tarnrun", {std::string(executable), "--"}};
  }
  return {std::string(executable), {}};
}

}  // namespace internal::halyard::setup
