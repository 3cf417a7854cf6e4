// What the model is offered for bdlx: the description text and the argument schema.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "x/json.h"

namespace agent_tool::bdlx {

// Defaults every caller passes: inline window, foreground cap without a job runtime, build
// deadline (milliseconds).
inline constexpr std::int64_t kInlineWindowMs = 5000;
inline constexpr std::int64_t kForegroundCapMs = 300000;
inline constexpr std::int64_t kBuildDeadlineMs = 20000;

std::string description(bool job_runtime, bool approval_channel, bool subagents,
                        std::int64_t inline_window_ms, std::int64_t foreground_cap_ms,
                        std::int64_t build_deadline_ms);
// One bullet per program of the allowlist, wrapped to 78 columns.
std::string spawn_list_markdown();
// Breaks a line at single spaces so no line passes 78 characters (unless one word does);
// continuation lines are indented by two spaces.
std::string wrap_bullet(std::string_view line);
// The argument schema; "escalated" follows the approval channel and "ptc" the service.
x::json::Json schema(bool approval_channel, bool ptc_service);

}  // namespace agent_tool::bdlx
