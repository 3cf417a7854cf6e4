#include "agent_tool/bdlx/bdlx.h"

#include "agent_tool/unavailable.h"

namespace agent_tool::bdlx {

AgentToolDefinition definition() {
  return unavailable_tool("bdlx", "Run a Brindle script.");
}

}  // namespace agent_tool::bdlx
