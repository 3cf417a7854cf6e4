// Where a project starts, and the short text form of a `tarn check` run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "async/async.h"

namespace agent_tool::internal::tarn_check {

using async::Async;

// The nearest directory at or above `dir` holding "tarn.mod", else "tarn.work"; none when the
// walk passes the top ("/" or ".") without finding one. Raises what the existence test raises
// for anything but a missing entry.
Async<std::optional<std::string>> nearest_project_dir(std::string dir);

// "tarn check:" with the exit status (or "exit=cancelled" for a run that was cut and killed),
// the output-limit line, then the output.
std::string format_output(std::optional<int32_t> exit_code, const std::string& output,
                          bool truncated);

}  // namespace agent_tool::internal::tarn_check
