// The syntax gate of an edit: the edit is refused, with the would-be parse errors, when the
// new content has more lex or parse errors than the current one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent_tool/agent_tool.h"
#include "agent_tool/internal/auto_check/parse_gate.h"
#include "async/async.h"

namespace agent_tool::edit {

// The refusal, or none when the edit may proceed. Raises only cancellation.
async::Async<std::optional<ToolAction>> parse_gate_rejection(std::string path,
                                                             std::string current_content,
                                                             std::string new_content,
                                                             bool revert_on_parse_errors);

std::string edit_reject_report(const std::string& path, const std::string& would_be,
                               const agent_tool::internal::auto_check::ParseGateResult& result,
                               int64_t introduced, int64_t current_count);

}  // namespace agent_tool::edit
