#include "agent_tool/remove/remove.h"

#include "agent_tool/unavailable.h"

namespace agent_tool::remove {

AgentToolDefinition definition(std::string, std::shared_ptr<FileStateMap>,
                               std::optional<agent_runtime::ApprovalChannel> approval) {
  AgentToolDefinition tool = unavailable_tool("remove", "Change a file of the workspace.");
  tool.program_callable = true;
  tool.self_serialized = true;
  tool.approval_gated = approval.has_value();
  return tool;
}

}  // namespace agent_tool::remove
