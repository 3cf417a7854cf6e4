// The arguments of one write call.
#pragma once

#include <string>

#include "x/json.h"

namespace agent_tool::write::internal::decode {

struct WriteInput {
  std::string path;
  std::string content;
  bool revert_on_parse_errors = true;
};

// Raises a failure whose message names what is wrong ("arguments.path", ...).
WriteInput decode(const x::json::Json& arguments);

}  // namespace agent_tool::write::internal::decode
