// Which files of a workspace are protected Brindle source: the sources and manifests that
// commands run under the source-write sandbox may not write, so that source changes go through
// the agent's own file tools. Pure text tests; nothing here touches the file system.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace agent_tool::internal::source_write_policy {

// Manifest names that count as protected source, in the order they are tested.
inline constexpr std::array<std::string_view, 5> protected_manifest_names = {
    "tarn.mod", "tarn.pkg", "tarn.work", "tarn.mod.json", "tarn.pkg.json"};

// The path with every backslash read as "/" and trailing "/" removed ("/" stays "/").
std::string workspace_compare_path(std::string_view path);

// Protected source by name alone: a ".bdl.md", ".bdl" or ".bdli" suffix, or a manifest name as
// the last component.
bool is_protected_source_path(std::string_view path);

// A path strictly below the root with a "_build" or ".tarnhub" component below the root: the
// toolchain's build output and package cache.
bool is_tarn_managed_workspace_path(std::string_view root, std::string_view path);

// Protected source at or below the root that the toolchain does not manage.
bool is_protected_workspace_source_path(std::string_view root, std::string_view path);

}  // namespace agent_tool::internal::source_write_policy
