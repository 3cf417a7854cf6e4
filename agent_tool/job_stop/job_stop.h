// The job_stop tool: stops one background job and answers once it has ended.
#pragma once

#include <memory>

#include "agent_tool/agent_tool.h"
#include "agent_tool/bgjobs/job_runtime.h"

namespace agent_tool::job_stop {

AgentToolDefinition definition(std::shared_ptr<bgjobs::JobRuntime> jobs);
// Raises only Cancelled; the stop request stays in force.
async::Async<ToolAction> execute(std::shared_ptr<bgjobs::JobRuntime> jobs, Json arguments);

}  // namespace agent_tool::job_stop
