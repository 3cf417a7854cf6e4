/*
 * Ends the turn for whatever arguments arrive, since a malformed call yields a Finish action with
 * an empty answer where other tools would report an error.
 */
#include "agent_tool/finish/finish.h"

namespace agent_tool::finish {

internal::decode::FinishArguments internal::decode::decode(const Json& arguments) {
  const Json* answer = arguments.find("answer");
  // A missing member and one of another kind, such as 42, are treated alike.
  if (answer == nullptr || !answer->is_string()) return {};
  return {answer->as_string()};
}

ToolAction execute(const Json& arguments) {
  return ToolAction::finish(internal::decode::decode(arguments).answer);
}

AgentToolDefinition definition() {
  AgentToolDefinition tool;
  tool.name = "finish";
  tool.description = "End the task with arguments.answer.";
  tool.parameters = Json::object({
      {"type", "object"},
      {"properties", Json::object({{"answer", Json::object({{"type", "string"}})}})},
      {"required", Json::array({"answer"})},
  });
  tool.executor = ToolExecutor::sync(execute);
  tool.control = true;
  return tool;
}

}  // namespace agent_tool::finish
