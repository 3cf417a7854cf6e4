#include "agent_tool/job_wait/job_wait.h"

#include "agent_tool/unavailable.h"

namespace agent_tool::job_wait {

AgentToolDefinition definition() {
  return unavailable_tool("job_wait", "Wait for background jobs to end.");
}

}  // namespace agent_tool::job_wait
