// The spawn guard: the allowlisted programs whose options run other programs or write files
// (git, rg, diff) start only through it while a script runs under its policy. The policy names
// programs and argument prefixes only, so a script that may start `rg` or `git status` could
// otherwise pass `rg --pre <program>`, `git diff --output=<path>`, or meet a `core.fsmonitor`
// hook, a filter or a diff driver in a repository's configuration. For a confined run the script
// tool puts a directory of its own first on the runner's PATH; it holds one small launcher per
// guarded program, which runs `halyard-sandbox --spawn-guard`. That checks the arguments with
// `guard_spawn` and either refuses with one line or runs the real program, found on PATH after
// the launchers, with the arguments the guard gives: git with fsmonitor, hooks and the ext::
// transport turned off by `-c`, `git diff` without external diff programs, and every program the
// repository's configuration names replaced by `-c` settings (x/git_config.h) or, where that
// cannot be done, refused. An escalated run has no policy and no guard.
//
// A worker's scripts get, in `worker_index_variable`, a writable index of their own (its admin
// directory, which holds git's, is read-only to them), and none of the variables that point git
// elsewhere (script_env::git_redirections). The guard gives that index, as GIT_INDEX_FILE, to a
// git that works in the worker's own worktree, refuses there the commands that would stage or
// commit (halyard commits the worker's changes), and keeps it from a git that works in any other
// repository (a script's scratch repository, one nested in the worktree) or makes one (a clone,
// `git init`), which then uses its own. The scripts a worker runs
// without a policy get a launcher of git alone, first on their PATH, which does the same with
// the index but refuses nothing (`halyard-sandbox --worker-git`; `halyard --worker-git` where the
// sandbox program is missing and the scripts run unconfined).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/async.h"
#include "async/mutex.h"

namespace agent_tool::bdlx {

// The programs the guard stands before, in this order.
const std::vector<std::string>& guarded_programs();

struct SpawnVerdict {
  // The one line printed instead of running anything; it begins "Sandbox policy blocked spawn: ".
  std::optional<std::string> refusal;
  // Without a refusal: the arguments, after the program's name, that the real program runs with.
  std::vector<std::string> args;
  // For git: git's own options of the command (those before its subcommand), with which the
  // guard lists the configuration the command will read.
  std::vector<std::string> git_options = {};
  // For git: the directory from which git looks for its repository (the working directory after
  // every -C), empty when --git-dir or --work-tree name the repository.
  std::string git_start = {};
};

// The variable naming a worker's own index (the value the child run also gives GIT_INDEX_FILE).
inline constexpr std::string_view worker_index_variable = "HALYARD_WORKER_INDEX";

// The refusal, for a git working in a worker's own worktree, of `command` (the subcommand and its
// arguments): staging, committing, stashing, pushing and worktree surgery.
std::optional<std::string> worker_git_refusal(std::span<const std::string> command);

// Whether git, looking for its repository from `start` (canonical), finds the one whose worktree
// is `workspace`: `start` lies in the workspace, which holds a ".git", and no folder on the way
// up to it holds a repository (one nested in the worktree). `holds_repository` tells whether a
// folder does (holds_a_repository).
bool finds_workspace_repository(const std::string& start, const std::string& workspace,
                                const std::function<bool(const std::string&)>& holds_repository);

// Whether git, looking for its repository, stops at the folder `dir`: it holds anything named
// ".git", or is itself a repository's folder (a bare repository, a ".git" folder entered), with
// a HEAD and folders "objects" and "refs".
bool holds_a_repository(const std::string& dir);

// Whether git's `command` (its subcommand and arguments) makes a repository of its own, or sets
// one up, rather than working in the one git finds: `clone` and `init` (at the path they name),
// and `worktree`, which checks out another worktree. Its git gets no worker's index.
bool makes_its_own_repository(std::span<const std::string> command);

// Turns a path given to the program into the path to compare with the workspace root: relative
// paths are taken from `base`. The guard resolves symbolic links; a test may compare texts.
using CanonicalPath = std::function<std::string(const std::string& base, const std::string& path)>;

// What the guard does with one start of `program` (one of `guarded_programs`) with `args`, run in
// `cwd`, for a script of the workspace at `workspace_root` (both already canonical).
SpawnVerdict guard_spawn(std::string_view program, const std::vector<std::string>& args,
                         const std::string& workspace_root, const std::string& cwd,
                         const CanonicalPath& canonical);

// The path, as text, with "." and ".." components and repeated slashes resolved without looking
// at the file system; `path` is taken from `base` when it is relative.
std::string lexical_path(const std::string& base, const std::string& path);

// Which launchers a directory holds: the spawn guard's, or a worker's git alone.
enum class LauncherMode { spawn_guard, worker_git };

// The text of the launcher of `program` in `guard_dir`: a shell script that runs `guard_program`
// (halyard-sandbox, or halyard for a worker's git alone) in the launcher's mode, or, when
// `guard_program` is empty (it was not found), one that refuses.
std::string guard_launcher(std::string_view program, const std::string& guard_program,
                           const std::string& workspace_root, const std::string& guard_dir,
                           LauncherMode mode = LauncherMode::spawn_guard);

// `halyard-sandbox --spawn-guard WORKSPACE GUARD-DIR PROGRAM [ARGUMENT...]`, given its whole
// argument vector: refuses with one line on standard error and returns 126, fails to find the
// program (127) or to start it (126), or becomes the program and never returns.
int run_spawn_guard(int argc, char** argv);

// `halyard-sandbox --worker-git WORKSPACE LAUNCHER-DIR git [ARGUMENT...]`: gives a worker's index
// to a git that works in its worktree, as the guard does, and becomes the real git.
int run_worker_git(int argc, char** argv);

// The launcher directory of one tool definition, made on first use in the system's temporary
// directory (outside every root a script may write) and removed with the last copy of the
// definition.
class SpawnGuardDirectory {
 public:
  explicit SpawnGuardDirectory(LauncherMode mode = LauncherMode::spawn_guard) : mode_(mode) {}
  SpawnGuardDirectory(const SpawnGuardDirectory&) = delete;
  SpawnGuardDirectory& operator=(const SpawnGuardDirectory&) = delete;
  ~SpawnGuardDirectory();

  // The directory, with one launcher per guarded program (or git alone, for a worker's git) for
  // the workspace at `workspace_root`.
  // Raises when it cannot be made.
  async::Async<std::string> get(std::string workspace_root);

 private:
  LauncherMode mode_;
  async::Mutex lock_;
  std::optional<std::string> directory_;
};

}  // namespace agent_tool::bdlx
