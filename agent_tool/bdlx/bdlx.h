// The script tool; this build carries a stand-in that answers every call with an error.
#pragma once

#include "agent_tool/agent_tool.h"

namespace agent_tool::bdlx {

AgentToolDefinition definition();

}  // namespace agent_tool::bdlx
