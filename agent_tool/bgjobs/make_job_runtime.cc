#include "agent_tool/bgjobs/job_runtime.h"
#include "agent_tool/bgjobs/memory_job_runtime.h"

namespace agent_tool::bgjobs {

// Until jobs run as processes, a tool set holds a runtime that nothing starts jobs in.
std::shared_ptr<JobRuntime> make_job_runtime(JobRuntimeSettings settings) {
  return std::make_shared<MemoryJobRuntime>(std::move(settings));
}

}  // namespace agent_tool::bgjobs
