// The worker sandbox profile: a worker subagent's commands may write inside its own worktree and
// the directories of the call that runs them (its build and temporary files), and nowhere else:
// not under the denied roots (the worktree's administrative directory among them, which git reads
// for every git command run in the worktree), not over the worktree's own ".git" link file, and
// not anywhere else on the machine (the user's home directory included). Writing to /dev/null stays
// allowed, since ordinary programs discard output that way. The folders of the repository's
// submodules inside the worktree are read-only too: git at the top of the worktree enters a
// submodule folder that holds a ".git" and runs what that repository's configuration names, so
// the worker may neither write there nor make, move or remove such a folder (the translation to
// Landlock then grants the folders above it entry by entry).
// Nothing can be read in the trees the caller withholds (halyard's own state) but what the worker
// may write.
#pragma once

#include <string>
#include <vector>

namespace agent_tool::internal::sandbox {

struct WorkerWriteProfileData {
  std::string profile;
  std::vector<std::string> denial_subjects;
};

// Checks the inputs (used as given, never resolved) and builds the profile text. Raises
// agent_tool::Failure with the message of the first check that fails. `submodule_folders` are
// absolute paths strictly inside `worker_root`.
WorkerWriteProfileData worker_write_profile_data(
    const std::vector<std::string>& deny_roots, const std::string& worker_root,
    const std::string& worker_admin_dir, const std::vector<std::string>& call_dirs = {},
    const std::vector<std::string>& submodule_folders = {},
    const std::vector<std::string>& withheld = {});

}  // namespace agent_tool::internal::sandbox
