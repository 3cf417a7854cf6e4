/*
 * Builds the project's package graph by running the toolchain's tree command and placing each
 * local package in a directory. package_graph() drives the steps: decode the JSON, read the
 * manifest of each distinct module for its source sub-directory, then join module, source and
 * package path. A node keeps its index from the document to the final graph, because edges name
 * nodes by index; nodes without a directory therefore keep an empty slot. package_of() maps a file
 * to such an index and depends_on() follows the edges from it.
 */
#include "agent_tool/internal/auto_check/package_graph.h"

#include <algorithm>

#include "agent_tool/internal/auto_check/capture.h"
#include "agent_tool/internal/auto_check/check.h"
#include "async/fs.h"
#include "async/timeout.h"
#include "x/json.h"
#include "x/text.h"
#include "x/utf.h"

namespace agent_tool::internal::auto_check {

namespace {

using x::json::Json;

// The limit on collected output; a run marked truncated is refused whole by package_graph().
constexpr int64_t kTreeCap = 4000000;

// Brings a source setting to a form that can be joined with slashes: "./src/" becomes "src", while
// "." and "./" become empty, meaning the module directory itself.
std::string clean_source(std::string value) {
  if (value.starts_with("./")) value.erase(0, 2);
  while (!value.empty() && value.back() == '/')
    value.pop_back();
  if (value == ".") value.clear();
  return value;
}

// Gives nothing both for a file that cannot be read and for one that is not valid UTF-8, so the
// caller treats the two alike.
Async<std::optional<std::string>> read_utf8(std::string path) {
  std::string bytes;
  try {
    bytes = co_await async::fs::read_file(std::move(path));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (!x::utf::is_valid_utf8(bytes)) co_return std::nullopt;
  co_return bytes;
}

// The directory is taken by value because the lambda refers to it while this coroutine is
// suspended. The deadline is read on each call, so a changed setting applies to the next run.
Async<std::optional<ProcessOutput>> run_tree(std::string directory) {
  co_return co_await async::with_timeout_opt(toolchain_deadlines().check_ms, [&]() {
    return collect_process_output("tarn", {"tree", "--package", "--json"}, directory, kTreeCap);
  });
}

}  // namespace

std::optional<int32_t> PackageGraph::package_of(std::string_view path) const {
  std::optional<int32_t> best;
  size_t best_length = 0;
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (!dirs[i]) continue;
    const std::string& dir = *dirs[i];
    // The character after the directory must be a slash, or "/w/lib" would claim "/w/libx/a". The
    // length test comes first so that the index stays in range.
    const bool inside = path == dir || (path.size() > dir.size() && path.starts_with(dir) &&
                                        path[dir.size()] == '/');
    // Only a strictly longer directory replaces the best one, which leaves the lower index in
    // place on a tie.
    if (inside && (!best || dir.size() > best_length)) {
      best = static_cast<int32_t>(i);
      best_length = dir.size();
    }
  }
  return best;
}

bool PackageGraph::depends_on(int32_t node, const std::vector<int32_t>& targets) const {
  auto is_target = [&](int32_t n) {
    return std::find(targets.begin(), targets.end(), n) != targets.end();
  };
  // The start node is tested before any edge is followed, so a target counts as depending on
  // itself.
  if (is_target(node)) return true;
  std::vector<int32_t> stack{node};
  // Marking visited nodes is what ends the walk on a cycle. The vector has one entry per slot in
  // dirs and is indexed by edge ends without a check, so every edge must lie within dirs;
  // decode_package_graph() refuses documents that break this.
  std::vector<bool> visited(dirs.size(), false);
  if (node >= 0 && static_cast<size_t>(node) < visited.size()) visited[node] = true;
  while (!stack.empty()) {
    const int32_t current = stack.back();
    stack.pop_back();
    for (const auto& [from, to] : edges) {
      if (from != current || visited[to]) continue;
      if (is_target(to)) return true;
      visited[to] = true;
      stack.push_back(to);
    }
  }
  return false;
}

// Accepts a document whole or not at all: a malformed node or edge gives no graph instead of a
// partial one. A well-formed node that is not a usable local package is no failure and becomes an
// empty slot.
std::optional<RawPackageGraph> decode_package_graph(std::string_view text) {
  Json document;
  try {
    document = x::json::parse(text);
  } catch (const x::json::ParseError&) {
    return std::nullopt;
  }
  if (!document.is_object()) return std::nullopt;
  const Json* status = document.find("status");
  if (!status || !status->is_string() || *status->if_string() != "success") return std::nullopt;
  const Json* nodes = document.find("nodes");
  const Json* edges = document.find("edges");
  if (!nodes || !nodes->is_array() || !edges || !edges->is_array()) return std::nullopt;
  RawPackageGraph graph;
  for (const Json& node : *nodes->if_array()) {
    const Json* source = node.find("source");
    if (!source || !source->is_object()) return std::nullopt;
    const Json* kind = source->find("kind");
    if (!kind || !kind->is_string()) return std::nullopt;
    const Json* rel = node.find("rel");
    const Json* path = source->find("path");
    // A local node needs both its relative path and its module path to be placed; lacking either,
    // it is kept as an empty slot.
    if (rel && rel->is_string() && *kind->if_string() == "local" && path && path->is_string()) {
      graph.nodes.emplace_back(std::pair{*path->if_string(), *rel->if_string()});
    } else {
      graph.nodes.emplace_back(std::nullopt);
    }
  }
  // Nodes are all read by now, so edge ends can be checked against the final count.
  const int64_t count = static_cast<int64_t>(graph.nodes.size());
  for (const Json& edge : *edges->if_array()) {
    if (!edge.is_object()) return std::nullopt;
    const Json* from = edge.find("from");
    const Json* to = edge.find("to");
    if (!from || !from->is_number() || !to || !to->is_number()) return std::nullopt;
    // A fractional index is cut to a whole number, so 1.7 names node 1.
    const int32_t a = saturating_int(from->if_number()->value);
    const int32_t b = saturating_int(to->if_number()->value);
    if (a < 0 || a >= count || b < 0 || b >= count) return std::nullopt;
    graph.edges.emplace_back(a, b);
  }
  return graph;
}

std::string parse_module_source(std::string_view manifest, bool json_form) {
  std::string value;
  // Text that does not parse, or a source that is not a string, leaves the value empty, the same
  // result as no setting.
  if (json_form) {
    try {
      Json document = x::json::parse(manifest);
      const Json* source = document.find("source");
      if (source && source->is_string()) value = *source->if_string();
    } catch (const x::json::ParseError&) {
    }
    return clean_source(std::move(value));
  }
  size_t start = 0;
  // Start ends up one past the size after the last line, which stops the loop whether or not the
  // text ends in a newline.
  while (start <= manifest.size()) {
    size_t end = manifest.find('\n', start);
    if (end == std::string_view::npos) end = manifest.size();
    std::string_view line = x::text::trim(manifest.substr(start, end - start));
    start = end + 1;
    // A longer key such as "sources" also passes this test; it is dropped below because an equals
    // sign does not come next.
    if (!line.starts_with("source")) continue;
    std::string_view rest = x::text::trim(line.substr(6));
    if (!rest.starts_with('=')) continue;
    rest = x::text::trim(rest.substr(1));
    if (rest.size() < 2 || rest.front() != '"') continue;
    const size_t close = rest.find('"', 1);
    // A value with no closing quote on its line is passed over, and a later well-formed line can
    // still supply the setting.
    if (close == std::string_view::npos) continue;
    value = std::string(rest.substr(1, close - 1));
    break;
  }
  return clean_source(std::move(value));
}

Async<std::string> module_source_dir(std::string module_dir) {
  std::string text_path = module_dir + "/tarn.mod";
  std::optional<std::string> text = co_await read_utf8(std::move(text_path));
  // A readable tarn.mod decides the matter even when it names no source; the JSON form is
  // consulted only when this file is missing, unreadable or not UTF-8.
  if (text) co_return parse_module_source(*text, false);
  std::string json_path = module_dir + "/tarn.mod.json";
  std::optional<std::string> json = co_await read_utf8(std::move(json_path));
  if (json) co_return parse_module_source(*json, true);
  co_return std::string();
}

// Works on the text alone and never looks at the file system, so symbolic links are not followed.
// "/a/b/../c/./d//" becomes "/a/c/d".
std::string normalize_dir(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> stack;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." removes the segment before it. With none to remove it is kept in a relative path,
      // so "a/../../b" gives "../b", and dropped in an absolute one, so "/../a" gives "/a".
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!absolute) {
        stack.push_back(segment);
      }
      continue;
    }
    stack.push_back(segment);
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) result += '/';
    result += stack[i];
  }
  if (result.empty()) return ".";
  return result;
}

PackageGraph resolve_package_graph(const RawPackageGraph& raw,
                                   const std::map<std::string, std::string>& sources) {
  PackageGraph graph;
  graph.edges = raw.edges;
  for (const auto& node : raw.nodes) {
    if (!node) {
      graph.dirs.emplace_back(std::nullopt);
      continue;
    }
    std::string dir = node->first;
    auto source = sources.find(node->first);
    // The sources map is keyed by the module path exactly as the node spells it, before
    // normalizing. A missing key and an empty value both mean no sub-directory.
    if (source != sources.end() && !source->second.empty()) dir += "/" + source->second;
    if (!node->second.empty()) dir += "/" + node->second;
    graph.dirs.emplace_back(normalize_dir(dir));
  }
  return graph;
}

Async<std::optional<PackageGraph>> package_graph(std::string project_dir) {
  std::optional<ProcessOutput> run;
  try {
    run = co_await run_tree(std::move(project_dir));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  // An exit code is not consulted here; the status inside the document decides.
  if (!run || run->truncated) co_return std::nullopt;
  std::optional<RawPackageGraph> raw = decode_package_graph(run->output);
  if (!raw) co_return std::nullopt;
  std::map<std::string, std::string> sources;
  for (const auto& node : raw->nodes) {
    // Packages of one module share its manifest, so it is read once. An empty result is stored
    // too, which spares a second read for modules without the setting.
    if (!node || sources.contains(node->first)) continue;
    std::string module_dir = node->first;
    std::string source = co_await module_source_dir(std::move(module_dir));
    sources.emplace(node->first, std::move(source));
  }
  co_return resolve_package_graph(*raw, sources);
}

}  // namespace agent_tool::internal::auto_check
