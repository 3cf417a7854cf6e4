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
#pragma once

#include <functional>
#include <memory>
#include <optional>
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
};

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

// The text of the launcher of `program` in `guard_dir`: a shell script that runs `guard_program`
// in its guard mode, or, when `guard_program` is empty (it was not found), one that refuses.
std::string guard_launcher(std::string_view program, const std::string& guard_program,
                           const std::string& workspace_root, const std::string& guard_dir);

// `halyard-sandbox --spawn-guard WORKSPACE GUARD-DIR PROGRAM [ARGUMENT...]`, given its whole
// argument vector: refuses with one line on standard error and returns 126, fails to find the
// program (127) or to start it (126), or becomes the program and never returns.
int run_spawn_guard(int argc, char** argv);

// The launcher directory of one tool definition, made on first use in the system's temporary
// directory (outside every root a script may write) and removed with the last copy of the
// definition.
class SpawnGuardDirectory {
 public:
  SpawnGuardDirectory() = default;
  SpawnGuardDirectory(const SpawnGuardDirectory&) = delete;
  SpawnGuardDirectory& operator=(const SpawnGuardDirectory&) = delete;
  ~SpawnGuardDirectory();

  // The directory, with one launcher per guarded program for the workspace at `workspace_root`.
  // Raises when it cannot be made.
  async::Async<std::string> get(std::string workspace_root);

 private:
  async::Mutex lock_;
  std::optional<std::string> directory_;
};

}  // namespace agent_tool::bdlx
