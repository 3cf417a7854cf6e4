// How this program starts itself again: for subagents and for the review gate's child run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "async/async.h"

namespace internal::halyard::setup {

struct WorkflowLaunch {
  std::string program;
  // Arguments that come before the subcommand.
  std::vector<std::string> prefix;
};

// The process arguments as main received them, kept before the event loop starts; the program
// starts itself again from the first.
void keep_process_arguments(std::vector<std::string> arguments);
const std::vector<std::string>& kept_process_arguments();

// The path by which this program can start itself, from the process arguments: argv[0]
// ("halyard" when there is none), a bare name as it stands (left to the program search path),
// a path in its canonical form when it has one. Raises only cancellation.
async::Async<std::string> self_executable(std::vector<std::string> process_arguments);
// A WebAssembly build runs under "tarnrun <path> --"; anything else runs as itself.
WorkflowLaunch workflow_launch(std::string_view executable);

}  // namespace internal::halyard::setup
