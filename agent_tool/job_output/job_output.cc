#include "agent_tool/job_output/job_output.h"

#include "agent_tool/unavailable.h"

namespace agent_tool::job_output {

AgentToolDefinition definition(std::shared_ptr<bgjobs::JobRuntime>, ReportLookup) {
  return unavailable_tool("job_output", "Read the output of a background job.");
}

}  // namespace agent_tool::job_output
