/*
 * Builds a placeholder tool that accepts an object as arguments and answers with a fixed error
 * text.
 */
#include "agent_tool/unavailable.h"

namespace agent_tool {

AgentToolDefinition unavailable_tool(std::string name, std::string description) {
  AgentToolDefinition tool;
  tool.name = name;
  tool.description = std::move(description);
  tool.parameters = Json::object({{"type", "object"}});
  // Captured by value below, since the executor outlives this function.
  std::string text = "error: " + name + " is not available in this build";
  tool.executor =
      ToolExecutor::sync([text](const Json&) -> ToolAction { return respond(text, {}, true); });
  return tool;
}

}  // namespace agent_tool
