// The job_stop tool; this build carries a stand-in that answers every call with an error.
#pragma once

#include <memory>

#include "agent_tool/agent_tool.h"
#include "agent_tool/bgjobs/job_runtime.h"

namespace agent_tool::job_stop {

AgentToolDefinition definition(std::shared_ptr<bgjobs::JobRuntime> jobs);

}  // namespace agent_tool::job_stop
