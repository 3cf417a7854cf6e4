// The arguments of one remove call.
#pragma once

#include <string>
#include <string_view>

#include "x/json.h"

namespace agent_tool::remove::internal::decode {

struct RemoveInput {
  std::string path;
  std::string reason;
};

// Raises a failure whose message names what is missing.
RemoveInput decode(const x::json::Json& arguments);

// Whether the text holds a code point outside Unicode's White_Space set (an invalid byte
// counts as one).
bool has_non_white_space(std::string_view text);

}  // namespace agent_tool::remove::internal::decode
