#pragma once

#include <string>
#include <string_view>

namespace agent_tool::internal::error {

// The bare message of a failure's one-line text: what follows the last " FAILED: ", without
// one closing parenthesis; a text without the marker comes back unchanged.
std::string failure_message(std::string_view text);

}  // namespace agent_tool::internal::error
