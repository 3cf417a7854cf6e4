// The keep-or-revert decision of a guarded edit by its signed error and warning deltas.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "agent_tool/edit/restore.h"
#include "agent_tool/internal/auto_check/diagnostics.h"

namespace agent_tool::edit {

using Thresholds = std::pair<std::optional<int32_t>, std::optional<int32_t>>;
// The commit's "applied" answer with a note and extra keys.
using KeepStep = std::function<ToolAction(std::optional<std::string>, x::json::Object)>;

async::Async<ToolAction> guarded_outcome(std::string path, std::string target,
                                         std::string old_content, std::string new_content,
                                         Lines lines, std::string brief, Thresholds thresholds,
                                         agent_tool::internal::auto_check::CheckErrors baseline,
                                         agent_tool::internal::auto_check::CheckErrors after,
                                         KeepStep keep, std::optional<WriteScope> scope);

}  // namespace agent_tool::edit
