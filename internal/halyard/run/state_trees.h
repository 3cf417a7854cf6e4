// The places of halyard's own state that the scripts of a child run may not open: a lock or a
// log held open there could make a run of the user's wait or fail.
//
//   StatePlaces places{session_root, {workspace_root, ...}, workspace_root};
//   agent_tool::bdlx::StateTrees trees = state_trees_once(places);
//   std::vector<std::string> withheld = co_await trees();
//
// The trees are every session store the child can name (the "sessions" folder of the session
// root it was given, and of the default root, ".halyard", of each checkout it knows) with the
// lease of a delegated general run beside it, and the worktree registry ("halyard" in the
// repository's git folder: its lock, records, kept indexes and git folders). The session
// folders hold their locks, logs, claims, inboxes, job folders and scratch folders. Beside them
// come the stores and registries of every other run of the user's, wherever they lie, from the
// per-user record.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_tool/bdlx/bdlx.h"
#include "async/async.h"
#include "platform/state_record.h"

namespace internal::halyard::run {

struct StatePlaces {
  std::string session_root;
  // The checkouts whose default session roots are withheld; the repository's git folder among
  // them is passed over.
  std::vector<std::string> checkouts;
  // Where the repository's git folder is looked for, as git looks for it.
  std::string repository_dir;
};

// The trees by path, with the folders they lie in resolved where those exist. The repository's git
// folder is found from its ".git" and "commondir" files, as git finds it, without running git; a
// folder outside a repository has no registry.
async::Async<std::vector<std::string>> state_trees(StatePlaces places);

// The trees of the per-user record (platform/state_record.h) through `record`: every store,
// lease and registry a run of this user locked that is a real store place now and not at or above
// a folder of `kept_open`, and the record's own folder. A record that cannot be used gives none
// (the run that starts a child names it: platform::state_record_problem); one that cannot be read
// raises platform::StateRecordUnreadable, which fails the script call.
async::Async<std::vector<std::string>> recorded_state_trees(
    std::shared_ptr<platform::RecordedPlaces> record, std::vector<std::string> kept_open);

// state_trees as a provider for the script tool, with the recorded trees added: the child's own
// places found on the first call that succeeds, then answered from memory, each withheld while it
// is not there or is a real store place; the record looked at on every call, and read ahead of it
// as each answer of the model begins (agent_tool/bdlx/ahead.h), so that a call after the record
// changed mostly finds the reading done.
agent_tool::bdlx::StateTrees state_trees_once(StatePlaces places);

}  // namespace internal::halyard::run
