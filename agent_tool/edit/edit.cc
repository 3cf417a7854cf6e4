#include "agent_tool/edit/edit.h"

#include "agent_tool/unavailable.h"

namespace agent_tool::edit {

AgentToolDefinition definition(std::string, std::shared_ptr<FileStateMap>) {
  AgentToolDefinition tool = unavailable_tool("edit", "Edit a file of the workspace.");
  tool.program_callable = true;
  return tool;
}

}  // namespace agent_tool::edit
