// The worker sandbox profile: a worker subagent's commands may write anywhere inside its own
// worktree and that worktree's administrative directory, but nowhere else under the denied
// roots, and not over the worktree's own ".git" link file.
#pragma once

#include <string>
#include <vector>

namespace agent_tool::internal::sandbox {

struct WorkerWriteProfileData {
  std::string profile;
  std::vector<std::string> denial_subjects;
};

// Checks the three inputs (used as given, never resolved) and builds the profile text. Raises
// agent_tool::Failure with the message of the first check that fails.
WorkerWriteProfileData worker_write_profile_data(const std::vector<std::string>& deny_roots,
                                                 const std::string& worker_root,
                                                 const std::string& worker_admin_dir);

}  // namespace agent_tool::internal::sandbox
