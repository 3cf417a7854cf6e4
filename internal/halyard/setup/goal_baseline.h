// The state of the workspace's git checkout when a standing goal is set, as the text of the
// goal-baseline notice that a later audit compares against.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "async/async.h"

namespace internal::halyard::setup {

// "[goal baseline] sha=<commit> dirty=<true|false>", or "[goal baseline] unavailable" when git
// names no commit. Raises only cancellation and undecodable output.
async::Async<std::string> capture_goal_baseline(std::string root);
// The program's standard output when it exits with status 0 within 2,000 ms; none when it
// cannot start, fails or runs out of time (it is then stopped).
async::Async<std::optional<std::string>> run_capture(std::string program,
                                                     std::vector<std::string> args,
                                                     std::string cwd);

}  // namespace internal::halyard::setup
