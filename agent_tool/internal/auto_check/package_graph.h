// The project's packages, their directories and their dependencies, from `tarn tree`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/async.h"

namespace agent_tool::internal::auto_check {

using async::Async;

struct PackageGraph {
  // One slot per node of the document: a local package's directory, absent otherwise.
  std::vector<std::optional<std::string>> dirs;
  std::vector<std::pair<int32_t, int32_t>> edges;

  // The package whose directory is the longest one holding the path (lower index on a tie).
  std::optional<int32_t> package_of(std::string_view path) const;
  // The node is a target or reaches one through the edges.
  bool depends_on(int32_t node, const std::vector<int32_t>& targets) const;
};

struct RawPackageGraph {
  // (module_path, rel) of a local package, absent for every other node.
  std::vector<std::optional<std::pair<std::string, std::string>>> nodes;
  std::vector<std::pair<int32_t, int32_t>> edges;
};

// Raises only cancellation; every failure is no graph.
Async<std::optional<PackageGraph>> package_graph(std::string project_dir);
std::optional<RawPackageGraph> decode_package_graph(std::string_view text);
// The module's source sub-directory ("" when it names none or cannot be read).
Async<std::string> module_source_dir(std::string module_dir);
std::string parse_module_source(std::string_view manifest, bool json_form);
PackageGraph resolve_package_graph(const RawPackageGraph& raw,
                                   const std::map<std::string, std::string>& sources);
std::string normalize_dir(std::string_view path);

}  // namespace agent_tool::internal::auto_check
