// The job_output tool: a window of a background job's captured output with a status footer,
// guidance when a sandbox or the script runner's policy refused something, and for a subagent
// job a summary of the child agent instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_tool/agent_tool.h"
#include "agent_tool/bgjobs/job_runtime.h"

namespace agent_tool::job_output {

// The report the subagent launcher still holds for a child session, by the session's id.
using ReportLookup = std::function<std::optional<Json>(const std::string& session)>;

// Characters in one window, both for the most recent one and for one at an offset.
inline constexpr int32_t kWindowChars = 12'000;

AgentToolDefinition definition(std::shared_ptr<bgjobs::JobRuntime> jobs,
                               ReportLookup report_lookup = {});
// Raises only Cancelled.
async::Async<ToolAction> execute(std::shared_ptr<bgjobs::JobRuntime> jobs, Json arguments,
                                 ReportLookup report_lookup);

// Up to `size` characters of `text` from character `offset`.
std::string page_of(std::string_view text, int64_t offset, int64_t size);
std::string apply_output_rewrites(std::string text, const bgjobs::OutputRewrites& rewrites);
ToolAction subagent_output(const std::string& job_id, const halyard_protocol::SubagentInfo& info,
                           bool running, const ReportLookup& report_lookup);
// Indented by two spaces per level, as the subagent answer shows a report.
std::string indented_json(const Json& value);

}  // namespace agent_tool::job_output
