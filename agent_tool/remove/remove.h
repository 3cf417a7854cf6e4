// The remove tool; this build carries a stand-in that answers every call with an error.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent_runtime/agent_runtime.h"
#include "agent_tool/agent_tool.h"
#include "agent_tool/file_state_map.h"

namespace agent_tool::remove {

AgentToolDefinition definition(std::string workspace, std::shared_ptr<FileStateMap> map,
                               std::optional<agent_runtime::ApprovalChannel> approval);

}  // namespace agent_tool::remove
