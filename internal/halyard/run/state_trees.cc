#include "internal/halyard/run/state_trees.h"

#include <algorithm>
#include <memory>

#include "agent_session/store.h"
#include "agent_subtask/agent_subtask.h"
#include "async/coroutine.h"
#include "async/fs.h"
#include "x/path.h"
#include "x/text.h"

namespace internal::halyard::run {

namespace {

namespace store = agent_session::store;

// The path resolved, or as given where it does not resolve (not there yet).
async::Async<std::string> resolved(std::string path) {
  try {
    std::string probe = path;
    co_return co_await async::fs::realpath(std::move(probe));
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    co_return path;
  }
}

std::string joined(const std::string& dir, std::string_view name) {
  return x::path::posix::Path::join(dir, std::string(name));
}

// The repository's shared git folder as git finds it from `dir`, or none outside a repository.
async::Async<std::optional<std::string>> common_git_dir(std::string dir) {
  std::vector<std::string> locate{"rev-parse", "--git-common-dir"};
  const agent_subtask::GitResult located = co_await agent_subtask::git_run(std::move(locate), dir);
  const std::string_view said = x::text::trim(located.output);
  if (located.exit_code != 0 || said.empty() || said.find('\n') != std::string_view::npos)
    co_return std::nullopt;
  // Git names it relative to where it ran unless it lies elsewhere.
  std::string path(said);
  if (!path.starts_with('/')) path = joined(dir, path);
  co_return co_await resolved(std::move(path));
}

}  // namespace

async::Async<std::vector<std::string>> state_trees(StatePlaces places) {
  std::vector<std::string> trees;
  const auto add_store = [&trees](const std::string& root) {
    trees.push_back(joined(root, store::session_dir_name));
    trees.push_back(joined(root, store::general_child_lock_file_name));
  };
  std::string session_root = co_await resolved(places.session_root);
  add_store(session_root);
  std::optional<std::string> common_dir = co_await common_git_dir(places.repository_dir);
  if (common_dir) trees.push_back(joined(*common_dir, "halyard"));
  for (const std::string& checkout : places.checkouts) {
    std::string place = co_await resolved(checkout);
    // A worker's denied roots name the git folder beside the checkouts.
    if (place == common_dir) continue;
    add_store(joined(place, store::default_root_name));
  }
  std::sort(trees.begin(), trees.end());
  trees.erase(std::unique(trees.begin(), trees.end()), trees.end());
  co_return trees;
}

agent_tool::bdlx::StateTrees state_trees_once(StatePlaces places) {
  auto found = std::make_shared<std::optional<std::vector<std::string>>>();
  return [places = std::move(places), found]() -> async::Async<std::vector<std::string>> {
    if (!*found) {
      std::vector<std::string> trees = co_await state_trees(places);
      *found = std::move(trees);
    }
    co_return **found;
  };
}

}  // namespace internal::halyard::run
