#include "internal/halyard/run/state_trees.h"

#include <algorithm>
#include <memory>

#include "agent_session/store.h"
#include "async/blocking.h"
#include "async/coroutine.h"
#include "async/fs.h"
#include "platform/bounded_read.h"
#include "platform/state_record.h"
#include "platform/user_state_dir.h"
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

// Far longer than the one line of a "gitdir" or "commondir" file.
constexpr int64_t max_git_file_bytes = 64 * 1024;

// The trimmed text of a small file of git's, a plain file named directly; none when it cannot be
// read as one.
async::Async<std::optional<std::string>> git_file_text(std::string path) {
  std::string text;
  int answer = 0;
  co_await async::run_blocking(
      [&path, &text, &answer]() -> int64_t {
        answer = platform::read_bounded_file(path.c_str(), max_git_file_bytes, text);
        return 0;
      },
      "@fs.read_file()");
  if (answer != 0) co_return std::nullopt;
  co_return std::string(x::text::trim(text));
}

async::Async<std::optional<async::FileKind>> kind_of(std::string path) {
  try {
    co_return co_await async::fs::kind(std::move(path), true);
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

std::string absolute_in(const std::string& dir, std::string_view path) {
  return path.starts_with('/') ? std::string(path) : joined(dir, path);
}

// The repository's shared git folder as git finds it from `dir`: the ".git" of the nearest folder
// at or above it that has one, a folder or a file naming it ("gitdir: <path>"), and then the
// folder its "commondir" names, if it has one. None outside a repository, or where the ".git"
// found is neither.
async::Async<std::optional<std::string>> common_git_dir(std::string dir) {
  std::string at = co_await resolved(std::move(dir));
  while (true) {
    const std::string dot_git = joined(at, ".git");
    const std::optional<async::FileKind> kind = co_await kind_of(dot_git);
    if (kind) {
      std::optional<std::string> git_dir;
      if (*kind == async::FileKind::Directory) {
        git_dir = dot_git;
      } else if (*kind == async::FileKind::Regular) {
        std::optional<std::string> named = co_await git_file_text(dot_git);
        constexpr std::string_view prefix = "gitdir: ";
        if (named && named->starts_with(prefix))
          git_dir = absolute_in(at, std::string_view(*named).substr(prefix.size()));
      }
      if (!git_dir) co_return std::nullopt;
      std::optional<std::string> common = co_await git_file_text(joined(*git_dir, "commondir"));
      std::string found = common ? absolute_in(*git_dir, *common) : *git_dir;
      co_return co_await resolved(std::move(found));
    }
    if (at == "/" || at.empty()) co_return std::nullopt;
    at = x::path::posix::Path::dirname(at);
  }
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

async::Async<std::vector<std::string>> recorded_state_trees() {
  std::vector<std::string> trees;
  std::optional<platform::StateRecordError> failure;
  // An exception must not leave the blocking job's thread.
  co_await async::run_blocking(
      [&trees, &failure]() -> int64_t {
        try {
          trees = platform::recorded_state_places();
        } catch (const platform::StateRecordError& error) {
          failure = error;
        }
        if (std::optional<std::string> dir = platform::state_record_dir())
          trees.push_back(std::move(*dir));
        // Where the locks of every run of the user's are (platform/state_locks.h).
        if (std::optional<std::string> dir = platform::user_state_dir())
          trees.push_back(std::move(*dir));
        return 0;
      },
      "@fs.read_file()");
  if (failure) throw *failure;
  co_return trees;
}

agent_tool::bdlx::StateTrees state_trees_once(StatePlaces places) {
  auto found = std::make_shared<std::optional<std::vector<std::string>>>();
  return [places = std::move(places), found]() -> async::Async<std::vector<std::string>> {
    if (!*found) {
      std::vector<std::string> trees = co_await state_trees(places);
      *found = std::move(trees);
    }
    // The record is read again on every call, so a store a run of the user's starts using after
    // the child started is withheld from its next call.
    std::vector<std::string> trees = co_await recorded_state_trees();
    trees.insert(trees.end(), (*found)->begin(), (*found)->end());
    std::sort(trees.begin(), trees.end());
    trees.erase(std::unique(trees.begin(), trees.end()), trees.end());
    co_return trees;
  };
}

}  // namespace internal::halyard::run
