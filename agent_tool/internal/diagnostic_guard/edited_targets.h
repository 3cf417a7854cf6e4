// The edited files of a guarded write under every name a diagnostic may give them, and whether
// the build consumes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/async.h"

namespace agent_tool::internal::diagnostic_guard {

using async::Async;

struct EditedTarget {
  // The path as passed, its directory-resolved form, its fully resolved form (when each exists).
  std::vector<std::string> aliases;
  std::string path;
  // The aliases the build consumes.
  std::vector<std::string> build_aliases;
};

// Raises only cancellation.
Async<std::vector<EditedTarget>> edited_targets(std::vector<std::string> paths);
bool tarn_compiles(std::string_view path);
// The package manifest beside the file names it (plain text containment).
Async<bool> is_build_input(std::string path);
bool in_edited_file(std::string_view site_path, const std::vector<std::string>& aliases);
std::string absolutize(std::string_view path, const std::optional<std::string>& root);

}  // namespace agent_tool::internal::diagnostic_guard
