/*
 * Turns a KeptCovers into profile text, escaping paths and devices; refresh_forms calls it again
 * whenever a tree's unmoved flag changes.
 */
#include "agent_tool/internal/sandbox/kept_covers.h"

#include "agent_tool/internal/sandbox/capability.h"

namespace agent_tool::internal::sandbox {

std::string kept_covers_text(const KeptCovers& kept) {
  std::string text = "(kept-covers \"" + std::to_string(kept.namespace_id) + "\" \"" +
                     std::to_string(kept.mounts) + "\"";
  for (const std::string& device : kept.devices)
    text += " \"" + sbpl_string_escape(device) + "\"";
  text += ")\n";
  for (size_t i = 0; i < kept.trees.size(); ++i) {
    // A tree past the end of `unmoved`, which may be empty, is written as covered, so its cover is
    // looked for.
    const bool unmoved = i < kept.unmoved.size() && kept.unmoved[i];
    text += (unmoved ? "(unmoved \"" : "(covered \"") + sbpl_string_escape(kept.trees[i]) + "\")\n";
  }
  return text;
}

}  // namespace agent_tool::internal::sandbox
