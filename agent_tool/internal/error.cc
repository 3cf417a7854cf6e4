#include "agent_tool/internal/error.h"

namespace agent_tool::internal::error {

std::string failure_message(std::string_view text) {
  constexpr std::string_view marker = " FAILED: ";
  size_t found = text.rfind(marker);
  if (found == std::string_view::npos) return std::string(text);
  std::string_view message = text.substr(found + marker.size());
  if (!message.empty() && message.back() == ')') message.remove_suffix(1);
  return std::string(message);
}

}  // namespace agent_tool::internal::error
