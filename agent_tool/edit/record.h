// The data record of the edit tool's answers, the build-check report of a kept edit, and the
// projects an edit touches (a link and its target may lie in different projects).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_tool/agent_tool.h"
#include "agent_tool/internal/auto_check/diagnostics.h"
#include "async/async.h"

namespace agent_tool::edit {

using Lines = std::pair<int64_t, int64_t>;

// {"outcome", "path", "lines": {"start", "end"}} followed by the extra keys in their order.
Json edit_data(const std::string& outcome, const std::string& path, Lines lines,
               const x::json::Object& extra);
std::string check_report(const agent_tool::internal::auto_check::CheckErrors& errors);
std::string exited_without_diagnostics(int64_t exit_status, const std::string& message);

// The real path, or the path itself when it does not resolve. Raises only cancellation.
async::Async<std::string> resolved_target(std::string path);
// The paths whose projects the check must cover: [], [target], [path] or [target, path].
async::Async<std::vector<std::string>> check_projects(std::string path);
// The real project directory of each entry, none for an entry in no project.
async::Async<std::vector<std::optional<std::string>>> project_roots(std::vector<std::string> paths);

}  // namespace agent_tool::edit
