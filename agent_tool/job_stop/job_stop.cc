#include "agent_tool/job_stop/job_stop.h"

#include "agent_tool/unavailable.h"

namespace agent_tool::job_stop {

AgentToolDefinition definition(std::shared_ptr<bgjobs::JobRuntime>) {
  return unavailable_tool("job_stop", "Stop a background job.");
}

}  // namespace agent_tool::job_stop
