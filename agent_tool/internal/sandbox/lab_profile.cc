#include "agent_tool/internal/sandbox/lab_profile.h"

#include "agent_tool/agent_tool.h"
#include "agent_tool/internal/sandbox/capability.h"
#include "internal/workspace_path/workspace_path.h"

namespace agent_tool::internal::sandbox {

LabWriteProfileData lab_write_profile_data(const std::string& workspace_root,
                                           const std::vector<std::string>& call_dirs,
                                           const std::vector<std::string>& withheld) {
  // A call directory at or above the workspace would hand the workspace back.
  for (const std::string& dir : call_dirs) {
    if (!dir.starts_with('/')) fail("a call directory must be an absolute path: " + dir);
    if (::internal::workspace_path::is_under_workspace_root(dir, workspace_root))
      fail("a call directory covers the workspace root: " + workspace_root);
  }
  for (const std::string& tree : withheld) {
    if (!tree.starts_with('/')) fail("a withheld tree must be an absolute path: " + tree);
  }
  // Every write is refused first; the rules after it give back only what the call needs.
  std::string text = "(version 1)\n(allow default)\n(deny file-write* (subpath \"/\"))\n";
  for (const std::string& dir : call_dirs)
    text += "(allow file-write* (subpath \"" + sbpl_string_escape(dir) + "\"))\n";
  text += "(allow file-write* (literal \"/dev/null\"))\n";
  text += unreadable_tree_rules(withheld, call_dirs);
  return LabWriteProfileData{std::move(text), source_write_denial_subjects({workspace_root})};
}

}  // namespace agent_tool::internal::sandbox
