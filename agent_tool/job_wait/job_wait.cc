/*
 * Checks the arguments strictly and reduces them to a list of distinct ids inside a wait_jobs
 * action. No job is looked up here, so an id that matches no job still passes. The checks run in
 * order, and the first one that fails decides the error reply.
 */
#include "agent_tool/job_wait/job_wait.h"

#include "x/text.h"

#include <string>
#include <vector>

namespace agent_tool::job_wait {
namespace {

constexpr const char* kDescription =
    "Wait for any selected background job to finish, or until user input arrives.\n"
    "This pauses the turn. First do useful work on the user's request that is\n"
    "independent of these jobs, in parallel while they run. Use this tool only\n"
    "when further progress depends on their results and no useful independent\n"
    "work remains. No timeout or polling is needed. Call this tool alone in its\n"
    "batch. Returns job states;\n"
    "read logs afterward with job_output. Use finish if your work is already done.\n"
    "Runtime watchdogs still apply; a job may be stopped at its output or time cap.";

}  // namespace

ToolAction execute(const Json& arguments) {
  const Json* ids = arguments.is_object() ? arguments.find("job_ids") : nullptr;
  if (ids == nullptr || !ids->is_array() || ids->as_array().empty()) {
    return respond("error: job_wait requires a nonempty job_ids array", {}, true);
  }
  // A non-null ids already proves that arguments is an object. An extra key such as timeout fails
  // the call, so the caller is told that no time limit applies.
  for (const auto& member : arguments.as_object()) {
    if (member.key != "job_ids") {
      return respond("error: job_wait only accepts job_ids (no timeout)", {}, true);
    }
  }
  std::vector<std::string> taken;
  for (const Json& id : ids->as_array()) {
    // One bad id rejects the whole list. The schema's minLength of 1 would admit a single space,
    // so blank text is caught here.
    if (!id.is_string() || x::text::is_blank(id.as_string(), x::text::white_space)) {
      return respond("error: job_wait job_ids must contain nonblank strings", {}, true);
    }
    bool seen = false;
    for (const std::string& earlier : taken)
      seen = seen || earlier == id.as_string();
    // Keeps the first occurrence and the caller's order: b, a, b becomes b, a.
    if (!seen) taken.push_back(id.as_string());
  }
  return ToolAction::wait_jobs(taken);
}

AgentToolDefinition definition() {
  AgentToolDefinition tool;
  tool.name = "job_wait";
  tool.description = kDescription;
  tool.parameters = Json::object(
      {{"type", "object"},
       {"properties",
        Json::object({{"job_ids", Json::object({{"type", "array"},
                                                {"items", Json::object({{"type", "string"},
                                                                        {"minLength", 1}})},
                                                {"minItems", 1}})}})},
       {"required", Json::array({"job_ids"})},
       {"additionalProperties", false}});
  tool.executor = ToolExecutor::sync(execute);
  return tool;
}

}  // namespace agent_tool::job_wait
