// The plan tool: the model's short ordered checklist for a multi-step task. Each call replaces
// the plan; the tool keeps nothing, the turn loop keeps the checklist of the latest good call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent_tool/agent_tool.h"
#include "agent_tool/plan/steps.h"

namespace agent_tool::plan {

AgentToolDefinition definition();
// Always a response; argument errors are answered "error: plan requires ...".
ToolAction execute(const Json& arguments);
ToolAction render(const steps::PlanInput& plan);
// Holds "test", "check", "verify", "validate" or "lint" anywhere, ASCII letters lower-cased.
bool is_verification_title(std::string_view title);
// "1. [pending] Write code\n2. [in_progress] Run tests"; none for bad arguments or no steps.
std::optional<std::string> reminder_checklist(const Json& arguments);

}  // namespace agent_tool::plan
