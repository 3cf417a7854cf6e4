/*
 * Checks the job_id argument, asks the shared job runtime to stop that job, and turns the
 * runtime's yes-or-no answer into a tool reply. A missing or non-string id and an unknown id both
 * come back as error replies, not as exceptions.
 */
#include "agent_tool/job_stop/job_stop.h"

#include <string>

namespace agent_tool::job_stop {
namespace {

constexpr const char* kDescription =
    "Stop a running background job by its job_id (returned when a command moves to\n"
    "the background after its foreground grace period). Cancels the process; a job\n"
    "that already finished is a no-op.";

}  // namespace

async::Async<ToolAction> execute(std::shared_ptr<bgjobs::JobRuntime> jobs, Json arguments) {
  const Json* job_id = arguments.is_object() ? arguments.find("job_id") : nullptr;
  if (job_id == nullptr || !job_id->is_string()) {
    co_return respond("error: job_stop requires a string job_id", {}, true);
  }
  const std::string id = job_id->as_string();
  // The copy is moved into stop(), because id itself is still needed to word either reply below.
  std::string stopping = id;
  const bool known = co_await jobs->stop(std::move(stopping));
  if (!known) co_return respond("error: no background job with id " + id, {}, true);
  co_return respond("stopped background job " + id);
}

AgentToolDefinition definition(std::shared_ptr<bgjobs::JobRuntime> jobs) {
  AgentToolDefinition tool;
  tool.name = "job_stop";
  tool.description = kDescription;
  tool.parameters =
      Json::object({{"type", "object"},
                    {"properties", Json::object({{"job_id", Json::object({{"type", "string"}})}})},
                    {"required", Json::array({"job_id"})}});
  // The lambda holds one shared_ptr for as long as the tool exists and gives each call its own
  // copy, so the runtime stays alive while a stop is suspended.
  tool.executor = ToolExecutor::async(
      [jobs = std::move(jobs)](Json arguments) { return execute(jobs, std::move(arguments)); });
  return tool;
}

}  // namespace agent_tool::job_stop
