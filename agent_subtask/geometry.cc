#include <algorithm>

#include "agent_subtask/agent_subtask.h"
#include "agent_subtask/internal/shared.h"
#include "async/fs.h"
#include "x/text.h"

namespace agent_subtask {

namespace {

// Trailing "/" characters go, but a path of slashes only keeps one.
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

}  // namespace

async::Async<std::string> canonical(std::string path) {
  std::optional<std::string> real;
  try {
    real = co_await async::fs::realpath(path);
  } catch (const std::exception&) {
    // A path that does not resolve (missing, not permitted) is compared as written.
  }
  co_return without_trailing_slashes(real ? std::move(*real) : std::move(path));
}

std::string absolutize_against(std::string_view path, std::string_view base) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  for (std::string_view piece : internal::split(path, '/'))
    out.emplace_back(piece);
  return out;
}

std::vector<std::string> Geometry::worker_deny_roots() const {
  std::vector<std::string> roots{common_dir};
  for (const std::string& worktree : worktrees) {
    if (std::find(roots.begin(), roots.end(), worktree) == roots.end()) roots.push_back(worktree);
  }
  return roots;
}

bool Geometry::is_integration_target_for(const SubtaskEntry& entry) const {
  const std::string base = toplevel + "/.worktrees";
  if (entry.worker_root == base + "/" + entry.name + "--" + entry.nonce) return true;
  return entry.worker_root == base + "/" + entry.name;
}

async::Async<Result<Geometry>> resolve_geometry(std::string workspace) {
  // The argument lists are named: GCC 12 cannot keep a braced list alive across a co_await.
  std::vector<std::string> locate{"rev-parse", "--show-toplevel", "--git-common-dir"};
  const GitResult located = co_await git_run(std::move(locate), workspace);
  if (located.exit_code != 0) {
    co_return Err{"subtask needs a git repository: " + std::string(x::text::trim(located.output))};
  }
  const std::vector<std::string_view> lines = internal::split(x::text::trim(located.output), '\n');
  if (lines.size() != 2) co_return Err{"unexpected rev-parse output: " + located.output};
  Geometry geometry;
  geometry.toplevel = co_await canonical(std::string(lines[0]));
  geometry.common_dir = co_await canonical(absolutize_against(lines[1], geometry.toplevel));
  const std::string workspace_root = co_await canonical(workspace);
  if (workspace_root != geometry.toplevel) {
    co_return Err{"subtask needs the repository toplevel as its workspace (got " + workspace_root +
                  ", toplevel " + geometry.toplevel + ")"};
  }
  std::vector<std::string> list{"worktree", "list", "--porcelain", "-z"};
  const GitResult listed = co_await git_run(std::move(list), geometry.toplevel);
  if (listed.exit_code != 0) {
    co_return Err{"git worktree list failed: " + std::string(x::text::trim(listed.output))};
  }
  constexpr std::string_view marker = "worktree ";
  for (std::string_view piece : internal::split(listed.output, '\0')) {
    if (piece.starts_with(marker)) {
      geometry.worktrees.push_back(co_await canonical(std::string(piece.substr(marker.size()))));
    }
  }
  if (geometry.worktrees.empty()) co_return Err{"git worktree list reported no worktrees"};
  co_return geometry;
}

}  // namespace agent_subtask
