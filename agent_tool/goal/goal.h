// The goal tool: how the model reports on the session's standing goal. The turn loop answers
// its calls itself; the executor here answers only calls that reach the tool directly.
#pragma once

#include <string>
#include <variant>

#include "agent_tool/agent_tool.h"

namespace agent_tool::goal {

namespace internal::decode {
struct GoalStatus {
  struct Met {};
  struct Continuing {
    std::string remaining;
  };
  struct Blocked {
    std::string reason;
  };
  std::variant<Met, Continuing, Blocked> value;
};
// Raises a Failure with the message of the first violation.
GoalStatus decode(const Json& arguments);
}  // namespace internal::decode

using internal::decode::GoalStatus;

AgentToolDefinition definition();
GoalStatus decode_status(const Json& arguments);
// "goal status recorded", or the decoding failure as an error result.
ToolAction execute(const Json& arguments);

}  // namespace agent_tool::goal
