#include <algorithm>
#include <cctype>
#include <cstdint>

#include "agent_subtask/agent_subtask.h"
#include "agent_subtask/internal/shared.h"
#include "async/fs.h"
#include "x/text.h"
#include "x/utf.h"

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

namespace {

// Far more than a path; git's own "gitdir" files hold one line.
constexpr int64_t max_gitdir_bytes = 64 * 1024;

// The path git lists for the main working tree: the common directory without a final "/.git".
std::string main_worktree_of(const std::string& common_dir) {
  constexpr std::string_view suffix = "/.git";
  if (!common_dir.ends_with(suffix)) return common_dir;
  return common_dir.substr(0, common_dir.size() - suffix.size());
}

// The record of ours whose admin directory `admin` is: git names an admin directory after the
// checkout's folder ("<name>--<nonce>"), with a number added when that name is taken.
async::Async<std::optional<SubtaskEntry>> subtask_of_admin_dir(const std::string& common_dir,
                                                               const std::string& admin,
                                                               std::string stem) {
  while (!stem.empty()) {
    std::optional<SubtaskEntry> entry = co_await internal::read_entry(common_dir, stem);
    if (entry && internal::recorded_admin_dir(common_dir, *entry) == admin) co_return entry;
    if (stem.back() < '0' || stem.back() > '9') break;
    stem.pop_back();
  }
  co_return std::nullopt;
}

// The checkout of the linked worktree whose admin directory is "<common_dir>/worktrees/<name>":
// for a subtask of ours the one our record names, since its worker may have rewritten every file
// there; for any other the one its "gitdir" file names, read as git reads it (trailing blanks and
// "/.git" dropped) but only from a small regular file, never through a link or from a FIFO.
// None when there is no such checkout to name.
async::Async<std::optional<std::string>> checkout_of_admin_dir(const std::string& common_dir,
                                                               const std::string& name) {
  const std::string admin = common_dir + "/worktrees/" + name;
  std::optional<async::FileKind> kind;
  try {
    kind = co_await async::fs::kind(admin, false);
  } catch (const std::exception&) {
    // Gone meanwhile, or not to be looked at: not a worktree.
  }
  if (kind != async::FileKind::Directory) co_return std::nullopt;
  std::optional<SubtaskEntry> ours = co_await subtask_of_admin_dir(common_dir, admin, name);
  if (ours) co_return co_await canonical(ours->worker_root);
  std::optional<std::string> text =
      co_await internal::read_small_file(admin + "/gitdir", max_gitdir_bytes);
  // A path that is not UTF-8 cannot be handed on to a worker as a root it must not write.
  if (!text || !x::utf::is_valid_utf8(*text)) co_return std::nullopt;
  std::string_view path = *text;
  while (!path.empty() && std::isspace(static_cast<unsigned char>(path.back())))
    path.remove_suffix(1);
  if (path.ends_with("/.git")) path.remove_suffix(5);
  if (path.empty()) co_return std::nullopt;
  co_return co_await canonical(absolutize_against(path, admin));
}

// The main working tree as git names it, the toplevel when git would not name it (a checkout
// whose git directory lies elsewhere), then every linked worktree in the order of git's own
// listing. Read from the admin directories rather than from `git worktree list`, which a file a
// worker left in its admin directory can make hang or print bytes that are not text.
async::Async<std::vector<std::string>> list_worktrees(const Geometry& geometry) {
  std::vector<std::string> worktrees{main_worktree_of(geometry.common_dir)};
  std::vector<std::string> names;
  try {
    names = co_await async::fs::readdir(geometry.common_dir + "/worktrees", true, false, false);
  } catch (const std::exception&) {
    // No linked worktree.
  }
  for (const std::string& name : names) {
    std::optional<std::string> checkout = co_await checkout_of_admin_dir(geometry.common_dir, name);
    if (checkout) worktrees.push_back(std::move(*checkout));
  }
  if (std::find(worktrees.begin(), worktrees.end(), geometry.toplevel) == worktrees.end()) {
    worktrees.insert(worktrees.begin() + 1, geometry.toplevel);
  }
  co_return worktrees;
}

}  // namespace

async::Async<Result<Geometry>> resolve_geometry(std::string workspace) {
  co_await internal::refresh_users_trust();
  // The argument lists are named: GCC 12 cannot keep a braced list alive across a co_await.
  std::vector<std::string> locate{"rev-parse", "--show-toplevel", "--git-common-dir"};
  const GitResult located = co_await git_run(std::move(locate), workspace);
  if (located.exit_code != 0) {
    std::string said(x::text::trim(located.said()));
    // Git follows its refusal of a repository owned by another user with its advice over
    // several lines; ours trusts what the user's does, by the same setting.
    if (said.find("detected dubious ownership") != std::string::npos) {
      said = said.substr(0, said.find('\n')) +
             " (halyard's git trusts it where safe.directory in the user's global or system git "
             "configuration names it)";
    }
    co_return Err{"subtask needs a git repository: " + said};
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
  geometry.worktrees = co_await list_worktrees(geometry);
  co_return geometry;
}

}  // namespace agent_subtask
