// The job_wait tool: validates its job ids and hands the turn loop a wait request; the loop
// waits until one of the jobs has ended or the user speaks.
#pragma once

#include "agent_tool/agent_tool.h"

namespace agent_tool::job_wait {

AgentToolDefinition definition();
// Never suspends and never raises.
ToolAction execute(const Json& arguments);

}  // namespace agent_tool::job_wait
