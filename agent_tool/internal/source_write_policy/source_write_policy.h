// Which workspace files are protected Brindle source: sources and manifests that commands and
// scripts under the source-write sandbox may not write, outside the directories the build tool
// manages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent_tool::internal::source_write_policy {

// "tarn.mod", "tarn.pkg", "tarn.work", "tarn.mod.json", "tarn.pkg.json".
const std::vector<std::string>& protected_manifest_names();

std::string workspace_compare_path(std::string_view path);
bool is_protected_source_path(std::string_view path);
// A path strictly below the root with a "_build" or ".tarnhub" component below the root.
bool is_tarn_managed_workspace_path(std::string_view root, std::string_view path);
bool is_protected_workspace_source_path(std::string_view root, std::string_view path);

}  // namespace agent_tool::internal::source_write_policy
