/*
 * Forwards to the shared text helper, which does the actual parsing.
 */
#include "agent_tool/internal/error.h"

#include "x/text.h"

namespace agent_tool::internal::error {

std::string failure_message(std::string_view text) {
  return x::text::failure_message(text);
}

}  // namespace agent_tool::internal::error
