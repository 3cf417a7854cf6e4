// The finish tool: ends the turn with the model's answer.
#pragma once

#include <string>

#include "agent_tool/agent_tool.h"

namespace agent_tool::finish {

namespace internal::decode {
struct FinishArguments {
  std::string answer;
};
// The "answer" string as sent; the empty text for anything else. Never fails.
FinishArguments decode(const Json& arguments);
}  // namespace internal::decode

AgentToolDefinition definition();
// Always the Finish control action.
ToolAction execute(const Json& arguments);

}  // namespace agent_tool::finish
