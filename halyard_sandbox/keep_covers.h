// The mount namespace a child run keeps, in which halyard-sandbox covers the stores of the user's
// other runs once for all the child's calls (agent_tool/internal/sandbox/kept_covers.h), and a
// call's use of it.
//
//   halyard-sandbox --keep-covers -h VARIABLE
//     halyard_sandbox::keep_covers(rules);         // covers, prints the forms, waits for EOF
//   a call's program, handed the namespace and its forms:
//     if (!halyard_sandbox::enter_kept_namespace(kept, table, rules)) enter_mount_namespace();
//
// A kept tree counts as covered in a call only where its path leads to a cover halyard mounted
// there: to a file system made for the covers, on which nothing else lies. Every other kept tree
// the call finds moved or unwatched is withheld by the call itself, as one that is not kept.
#pragma once

#include <string>
#include <vector>

#include "agent_tool/internal/sandbox/kept_covers.h"
#include "agent_tool/internal/sandbox/profile_rules.h"

namespace halyard_sandbox {

// Withholds `tree` from reading by a rule of its own, as the profile's unreadable trees are: the
// call covers it, or Landlock refuses it.
void withhold(std::vector<agent_tool::internal::sandbox::ProfileRule>& rules, std::string tree);

// --keep-covers: covers the unreadable trees of `rules` in a mount namespace of this process's
// own, prints the forms naming the namespace, the devices of its covers and the trees covered at
// each path a mount shows them at, closes its output, and waits for the end of its input while the
// run that started it takes the namespace through its pidfd. Ends with the status
// sandbox::cannot_keep_exit_status where no namespace can be kept and handed over here.
[[noreturn]] void keep_covers(std::vector<agent_tool::internal::sandbox::ProfileRule> rules);

// Enters a copy of the namespace the run keeps, where it handed one named as `kept` says and
// copied from the mount table `table` this process sees: each kept tree whose cover its path still
// leads to needs nothing more, and each other one is withheld (withhold). A kept cover of a tree
// this call may write in, or works in, is taken away in the copy, and the tree goes by the rules as
// the profile would have it (none for a tree holding a place the call writes). False where nothing
// was handed, the namespace is not the one named, or the mounts here have changed since it was
// made: nothing has changed then, but every kept tree is withheld.
bool enter_kept_namespace(const agent_tool::internal::sandbox::KeptCoverViews& kept,
                          const std::string& table,
                          std::vector<agent_tool::internal::sandbox::ProfileRule>& rules);

}  // namespace halyard_sandbox
