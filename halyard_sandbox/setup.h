// What the modes of halyard-sandbox share: how its set-up fails, its own mount namespace and its
// mount table, and the covers of halyard's state mounted there.
//
//   halyard_sandbox::enter_mount_namespace();              // or give_up with one line, exit 71
//   const std::string table = halyard_sandbox::table_text();
//   std::vector<dev_t> devices;
//   std::vector<std::string> covered = halyard_sandbox::cover_state(rules, trees, &devices);
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "agent_tool/internal/sandbox/landlock_grants.h"
#include "agent_tool/internal/sandbox/mount_table.h"

namespace halyard_sandbox {

// How the program ends where it cannot set up what it was asked to: nothing has run.
inline constexpr int exit_setup_failed = 71;

// Says `message` on standard error, after the program's name, and ends with exit_setup_failed.
[[noreturn]] void give_up(const std::string& message);

// Enters a private mount namespace of this process's own, before anything reads the mount table or
// walks the file system, so that what the grants are made from is what the program will see.
void enter_mount_namespace();

// The mount table this process sees, as text and as mounts.
std::string table_text();
std::vector<agent_tool::internal::sandbox::Mount> mount_table();

// Mounts an empty read-only folder (an empty file, for a lease) over each of `state_trees` the
// rules keep whole from writing, so that a recursive read of the workspace finds an empty folder
// where a store is, rather than entries it may not open, and no lock there is the real one.
// Answers the trees covered; and in `devices`, where given, the devices of the covers' own file
// systems, which halyard made and nothing else lies on.
std::vector<std::string> cover_state(const agent_tool::internal::sandbox::WriteRules& rules,
                                     const std::vector<std::string>& state_trees,
                                     std::vector<dev_t>* devices = nullptr);

}  // namespace halyard_sandbox
