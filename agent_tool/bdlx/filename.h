// Where a named script comes from: the "@builtin/" table compiled into the program, or a path
// resolved against the workspace root.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_tool::bdlx {

// Appended to the message for an unknown built-in name.
extern const std::string_view bundled_workflow_hint;

// The names of the built-in scripts, extension included, in table order.
std::vector<std::string_view> bundled_workflow_names();
// The text of a built-in script by its name after "@builtin/"; none when not in the table.
std::optional<std::string_view> bundled_workflow(std::string_view name);
// None for a name that does not begin with "@"; the built-in text for "@builtin/<name>";
// raises Failure for another namespace or an unknown built-in.
std::optional<std::string> bundled_source(std::string_view filename);
// The path of a workspace script; raises Failure for a namespaced name.
std::string resolve_filename(std::string_view workspace_root, std::string_view filename);

}  // namespace agent_tool::bdlx
