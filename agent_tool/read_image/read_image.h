// The read_image tool: one local PNG, JPEG, GIF or WebP file handed to the model as an image.
#pragma once

#include <string>

#include "agent_tool/agent_tool.h"

namespace agent_tool::read_image {

// Relative paths resolve against `workspace`; the tool reads wherever the path leads.
AgentToolDefinition definition(std::string workspace);

}  // namespace agent_tool::read_image
