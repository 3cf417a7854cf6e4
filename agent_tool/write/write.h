// The write tool: creates a file with the given full contents, or replaces the contents of an
// existing one, after the manifest rules, the syntax gate, approval for overwriting an existing
// Brindle source (or a target the write scope refuses) and the scope itself; the short build
// check follows the write.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_runtime/agent_runtime.h"
#include "agent_tool/agent_tool.h"
#include "agent_tool/file_state_map.h"
#include "agent_tool/internal/auto_check/parse_gate.h"
#include "agent_tool/write/internal/decode/decode.h"
#include "agent_tool/write_scope/write_scope.h"

namespace agent_tool::write {

using write_scope::WriteScope;

AgentToolDefinition definition(
    std::string workspace, std::shared_ptr<FileStateMap> map,
    std::optional<WriteScope> scope = std::nullopt,
    std::optional<agent_runtime::ApprovalChannel> approval = std::nullopt);

async::Async<ToolAction> execute_with_workspace(
    std::string workspace, std::shared_ptr<FileStateMap> map, x::json::Json arguments,
    std::optional<WriteScope> scope, std::optional<agent_runtime::ApprovalChannel> approval);

// The pipeline of one decoded call; the caller holds the map's permit. The answer names the
// target, or the file written when a link took the target out of `workspace`.
async::Async<ToolAction> write_file(internal::decode::WriteInput input, std::string target,
                                    std::string workspace, FileStateMap& map, AccessPermit& permit,
                                    std::optional<WriteScope> scope,
                                    std::optional<agent_runtime::ApprovalChannel> approval);

std::string write_reject_report(std::string_view target, std::string_view content,
                                const agent_tool::internal::auto_check::ParseGateResult& check);

// A path ending in ".bdl" or ".bdl.md".
bool is_bdl_source(std::string_view path);

}  // namespace agent_tool::write
