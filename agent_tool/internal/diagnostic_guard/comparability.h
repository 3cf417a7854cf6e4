// The diagnostic guard's classification of the new errors of a guarded write against the
// edited files and the package graph, its verdict, and the words for the model.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_tool/internal/auto_check/diagnostics.h"
#include "agent_tool/internal/auto_check/package_graph.h"
#include "agent_tool/internal/diagnostic_guard/edited_targets.h"
#include "x/json.h"

namespace agent_tool::internal::diagnostic_guard {

// Exactly one of five outcomes. A default-constructed value holds over_match, because a
// std::variant starts in its first alternative, so a Verdict must be assigned before it means
// anything.
struct Verdict {
  struct over_match {};
  struct breakage {};
  struct inconclusive {
    // Carried by this outcome alone; the feedback JSON writes it as "verdict_reason".
    std::string reason;
  };
  struct certified_reach {};
  struct plausible_reach {};
  std::variant<over_match, breakage, inconclusive, certified_reach, plausible_reach> value;

  std::string name() const;
};

struct Comparability {
  // Empty when the pre-batch check could not run, which differs from zero, a tree that checked
  // clean. Both lead to an inconclusive verdict, with different reasons.
  std::optional<int32_t> baseline_error_count;
  int32_t baseline_remaining = 0;
  std::vector<std::string> new_in_edited;
  // Errors in packages that were edited without having had errors before, or that depend on such a
  // package. Those in or behind a package that did have errors go to new_in_dependents instead.
  std::vector<std::string> new_breaking;
  std::vector<std::string> new_in_dependents;
  int32_t new_independent = 0;
  int32_t unplaced = 0;
  int32_t outside_packages = 0;
  bool edits_module_manifest = false;
  bool has_package_graph = false;
  bool truncated = false;

  Verdict verdict() const;
  // For a plausible reach the JSON names error_delta + 1 as the threshold to reissue with.
  x::json::Json feedback(int32_t error_delta) const;
};

// Raises what the project lookup raises, and cancellation.
Async<Comparability> gather_comparability(std::string anchor_path,
                                          std::optional<auto_check::CheckErrors> before,
                                          auto_check::CheckErrors after,
                                          std::vector<std::string> edited_paths);

Comparability comparability(const std::optional<auto_check::CheckErrors>& before,
                            const auto_check::CheckErrors& after,
                            const std::vector<EditedTarget>& targets,
                            const std::optional<std::string>& project_dir,
                            const std::optional<auto_check::PackageGraph>& graph);

std::string comparability_advice(const Comparability& comparability, int32_t error_delta);
std::string reissue_advice(int32_t error_delta);
// Puts a newline before each entry, shows five at most and then counts the rest.
std::string site_list(const std::vector<std::string>& lines);

}  // namespace agent_tool::internal::diagnostic_guard
