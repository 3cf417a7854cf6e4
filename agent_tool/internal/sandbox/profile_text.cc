// The pure text of the source-write profile: escaping, the two regexes, the scan's pruning rule
// and the denial subjects. Kept apart from the scan so that the sandbox program links it alone.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "internal/workspace_path/workspace_path.h"

namespace agent_tool::internal::sandbox {

namespace workspace_path = ::internal::workspace_path;

std::string regex_escape(std::string_view text) {
  constexpr std::string_view metacharacters = "$()*+./?[\\]^{|}";
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  // Every metacharacter is ASCII, so a byte walk meets the same characters as a walk by
  // characters: no byte of a multi-byte UTF-8 sequence is ASCII.
  for (char c : text) {
    if (metacharacters.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string sbpl_string_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
      case '\\':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// Built by appending: g++ 12 misreads `"^" + std::string&&` as an overlapping copy.
std::string anchored_root(std::string_view root) {
  std::string out = "^";
  out += regex_escape(workspace_path::strip_trailing_slash(root));
  return out;
}

}  // namespace

std::string source_write_regex(std::string_view root) {
  std::string out = anchored_root(root);
  out += "(/|$)(.*/)?";
  out += source_file;
  out += '$';
  return out;
}

std::string source_write_build_carveout_regex(std::string_view root) {
  std::string out = anchored_root(root);
  out += R"(/(.*/)?(_build|\.tarnhub)(/|$))";
  return out;
}

bool should_prune_profile_scan_path(std::string_view root, std::string_view path) {
  if (workspace_path::workspace_compare_path(root) == workspace_path::workspace_compare_path(path))
    return false;
  if (!workspace_path::is_under_workspace_root(root, path)) return false;
  // Past the root and its separator; a UTF-8 root ends on a character boundary, so no character
  // is split here.
  std::string rest(path.substr(std::min(path.size(), root.size() + 1)));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  std::string_view previous;
  std::string_view remaining = rest;
  while (true) {
    const size_t slash = remaining.find('/');
    const std::string_view component = remaining.substr(0, slash);
    if (component == ".git" || component == ".hg" || component == ".jj" || component == ".svn" ||
        component == ".worktrees" || component == "node_modules")
      return true;
    if (component == "worktrees" && previous == ".claude") return true;
    if (slash == std::string_view::npos) return false;
    previous = component;
    remaining.remove_prefix(slash + 1);
  }
}

std::vector<std::string> source_write_denial_subjects(const std::vector<std::string>& paths) {
  std::vector<std::string> subjects;
  subjects.reserve(paths.size() * 2);
  for (const std::string& path : paths) {
    subjects.push_back(path);
    std::string base = workspace_path::path_basename(path);
    if (base != path) subjects.push_back(std::move(base));
  }
  return subjects;
}

std::string unreadable_tree_rules(const std::vector<std::string>& trees,
                                  const std::vector<std::string>& writable) {
  std::string text;
  for (const std::string& tree : trees) {
    const bool written = std::any_of(writable.begin(), writable.end(), [&](const std::string& dir) {
      return workspace_path::is_under_workspace_root(dir, tree);
    });
    if (!written) text += "(deny file-read* (subpath \"" + sbpl_string_escape(tree) + "\"))\n";
  }
  return text;
}

}  // namespace agent_tool::internal::sandbox
