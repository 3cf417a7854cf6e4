#include "agent_tool/internal/sandbox/kept_covers.h"

#include "agent_tool/internal/sandbox/capability.h"

namespace agent_tool::internal::sandbox {

std::string kept_covers_text(const KeptCovers& kept) {
  std::string text = "(kept-covers \"" + std::to_string(kept.namespace_id) + "\" \"" +
                     std::to_string(kept.mounts) + "\"";
  for (const std::string& device : kept.devices)
    text += " \"" + sbpl_string_escape(device) + "\"";
  text += ")\n";
  for (const std::string& tree : kept.trees)
    text += "(covered \"" + sbpl_string_escape(tree) + "\")\n";
  return text;
}

}  // namespace agent_tool::internal::sandbox
