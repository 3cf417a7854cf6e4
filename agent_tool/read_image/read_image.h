// The read_image tool; this build carries a stand-in that answers every call with an error.
#pragma once

#include <string>

#include "agent_tool/agent_tool.h"

namespace agent_tool::read_image {

AgentToolDefinition definition(std::string workspace);

}  // namespace agent_tool::read_image
