#pragma once

#include <string>

#include "agent_tool/agent_tool.h"

namespace agent_tool {

// A tool this build does not carry yet: every call answers "error: <name> is not available in
// this build". Its flags are set by the caller, as the real tool would set them.
AgentToolDefinition unavailable_tool(std::string name, std::string description);

}  // namespace agent_tool
