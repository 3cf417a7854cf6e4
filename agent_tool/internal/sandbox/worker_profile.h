// The worker sandbox profile: a worker subagent's commands may write inside its own worktree and
// the directories of the call that runs them (its build and temporary files), and nowhere else:
// not under the denied roots (the worktree's administrative directory among them, which git reads
// for every git command run in the worktree), not over the worktree's own ".git" link file, and
// not anywhere else on the machine (the user's home directory included). Writing to /dev/null stays
// allowed, since ordinary programs discard output that way. Nothing can be read in the trees the
// caller withholds (halyard's own state) but what the worker may write.
#pragma once

#include <string>
#include <vector>

namespace agent_tool::internal::sandbox {

struct WorkerWriteProfileData {
  std::string profile;
  std::vector<std::string> denial_subjects;
};

// Checks the inputs (used as given, never resolved) and builds the profile text. Raises
// agent_tool::Failure with the message of the first check that fails.
WorkerWriteProfileData worker_write_profile_data(const std::vector<std::string>& deny_roots,
                                                 const std::string& worker_root,
                                                 const std::string& worker_admin_dir,
                                                 const std::vector<std::string>& call_dirs = {},
                                                 const std::vector<std::string>& withheld = {});

}  // namespace agent_tool::internal::sandbox
