// The job_output tool; this build carries a stand-in that answers every call with an error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent_tool/agent_tool.h"
#include "agent_tool/bgjobs/job_runtime.h"

namespace agent_tool::job_output {

using ReportLookup = std::function<std::optional<Json>(const std::string& job_id)>;

AgentToolDefinition definition(std::shared_ptr<bgjobs::JobRuntime> jobs,
                               ReportLookup report_lookup = {});

}  // namespace agent_tool::job_output
