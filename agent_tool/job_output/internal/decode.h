// The arguments of job_output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent_tool/agent_tool.h"

namespace agent_tool::job_output::internal::decode {

struct JobOutputInput {
  // As given: not trimmed, possibly blank.
  std::string job_id;
  // Start of the window in characters; none means the most recent window.
  std::optional<int32_t> offset;
};

// Raises "job_output requires a string job_id", "job_output no longer accepts wait_ms; use
// job_wait with job_ids", "job_output offset must be a nonnegative integer" or "job_output
// offset must be a number".
JobOutputInput decode(const Json& arguments);
// The "offset" member: none when absent or null.
std::optional<int32_t> offset(const Json& arguments);

}  // namespace agent_tool::job_output::internal::decode
