// Helpers shared by the files of agent_subtask; not part of its surface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent_subtask/agent_subtask.h"
#include "async/mutex.h"

namespace agent_subtask::internal {

std::string join(const std::vector<std::string>& parts, std::string_view separator);
// The pieces between separators; a trailing separator yields a last, empty piece.
std::vector<std::string_view> split(std::string_view text, char separator);

// Holds a repository mutex until the end of the scope, on every way out.
struct RepoLock {
  async::Mutex& mutex;
  ~RepoLock() { mutex.release(); }
};

// Deletes a worker checkout with everything in it when its canonical path lies strictly below
// "<toplevel>/.worktrees/"; the deletion never follows a link and its failures are ignored.
async::Async<void> delete_checkout(const std::string& toplevel, const std::string& worker_root);

// `git worktree prune`; its outcome is not examined.
async::Async<void> prune_worktrees(const std::string& directory);

}  // namespace agent_subtask::internal
