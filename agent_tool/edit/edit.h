// The edit tool; this build carries a stand-in that answers every call with an error.
#pragma once

#include <memory>
#include <string>

#include "agent_tool/agent_tool.h"
#include "agent_tool/file_state_map.h"

namespace agent_tool::edit {

AgentToolDefinition definition(std::string workspace, std::shared_ptr<FileStateMap> map);

}  // namespace agent_tool::edit
