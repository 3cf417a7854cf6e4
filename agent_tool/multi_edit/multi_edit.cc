#include "agent_tool/multi_edit/multi_edit.h"

#include "agent_tool/unavailable.h"

namespace agent_tool::multi_edit {

AgentToolDefinition definition(std::string, std::shared_ptr<FileStateMap>) {
  AgentToolDefinition tool = unavailable_tool("multi_edit", "Edit a file of the workspace.");
  tool.program_callable = true;
  return tool;
}

}  // namespace agent_tool::multi_edit
