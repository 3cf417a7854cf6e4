#include "agent_tool/read_image/read_image.h"

#include "agent_tool/unavailable.h"

namespace agent_tool::read_image {

AgentToolDefinition definition(std::string) {
  AgentToolDefinition tool = unavailable_tool("read_image", "Read an image file of the workspace.");
  tool.program_callable = true;
  tool.needs_image_input = true;
  return tool;
}

}  // namespace agent_tool::read_image
