// The lab sandbox profile: the commands of the read-only agent kinds (explore, review, goal
// audit) may write inside their scratch lab and the directories of the call that runs them (its
// build and temporary files), and nowhere else: not in the workspace, not in the user's home
// directory, not elsewhere in the temporary directory. Writing to /dev/null stays allowed, since
// ordinary programs discard output that way. Reading is confined only away from the trees the
// caller withholds (halyard's own state), but a call directory among them.
#pragma once

#include <string>
#include <vector>

namespace agent_tool::internal::sandbox {

struct LabWriteProfileData {
  std::string profile;
  std::vector<std::string> denial_subjects;
};

// Checks the inputs (used as given, never resolved) and builds the profile text. Raises
// agent_tool::Failure when a call directory is relative or lies at or above the workspace root,
// or when a withheld tree is relative.
LabWriteProfileData lab_write_profile_data(const std::string& workspace_root,
                                           const std::vector<std::string>& call_dirs,
                                           const std::vector<std::string>& withheld = {});

}  // namespace agent_tool::internal::sandbox
