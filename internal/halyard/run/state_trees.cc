#include "internal/halyard/run/state_trees.h"

#include <sys/stat.h>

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

namespace {

// The folders no tree of halyard's state may be at or above: the checkouts and the repository's
// folder (the homes and "/" are never withheld either).
std::vector<std::string> kept_open(const StatePlaces& places) {
  std::vector<std::string> kept = places.checkouts;
  kept.push_back(places.repository_dir);
  return kept;
}

// The child's own trees withheld now: every one but those that are definitely no store (a link
// committed as ".halyard/sessions" names the folder it points at); one not there yet is passed
// on, and the sandbox withholds it only if it is there, not through a link, when the script
// starts. No owner is asked, so a user namespace that shows them as the overflow user, or a
// checkout in another owner's folder, withholds them all the same.
std::vector<std::string> own_trees_now(const std::vector<std::string>& trees,
                                       const std::vector<std::string>& kept) {
  std::vector<std::string> now;
  for (const std::string& tree : trees) {
    if (platform::own_place_withheld(tree, kept)) now.push_back(tree);
  }
  return now;
}

// The record's folder, unless it is there as something else (a link): children never open it.
std::optional<std::string> record_folder() {
  std::optional<std::string> dir = platform::state_record_dir();
  struct stat status {};
  if (dir && ::lstat(dir->c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) return std::nullopt;
  return dir;
}

}  // namespace

async::Async<std::vector<std::string>> recorded_state_trees(
    std::shared_ptr<platform::RecordedPlaces> record, std::vector<std::string> kept) {
  std::vector<std::string> trees;
  std::optional<std::string> unreadable;
  // An exception must not leave the blocking job's thread.
  co_await async::run_blocking(
      [&]() -> int64_t {
        try {
          trees = record->read(kept);
        } catch (const platform::StateRecordUnreadable& error) {
          unreadable = error.what();
        } catch (const platform::StateRecordError&) {
          // A record that cannot be used keeps no script from running: the child's own stores
          // are still withheld, and the run that started the child told the user what to do.
        }
        if (std::optional<std::string> dir = record_folder()) trees.push_back(std::move(*dir));
        // Where the locks of every run of the user's are (platform/state_locks.h).
        if (std::optional<std::string> dir = platform::user_state_dir())
          trees.push_back(std::move(*dir));
        return 0;
      },
      "@fs.read_file()");
  // Which stores to keep from the script cannot be known: the call fails and says why.
  if (unreadable) throw platform::StateRecordUnreadable(*unreadable);
  co_return trees;
}

agent_tool::bdlx::StateTrees state_trees_once(StatePlaces places) {
  auto found = std::make_shared<std::optional<std::vector<std::string>>>();
  auto record = std::make_shared<platform::RecordedPlaces>();
  return [places = std::move(places), found, record]() -> async::Async<std::vector<std::string>> {
    if (!*found) {
      std::vector<std::string> trees = co_await state_trees(places);
      *found = std::move(trees);
    }
    const std::vector<std::string> kept = kept_open(places);
    // The record is looked at again on every call, so a store a run of the user's starts using
    // after the child started is withheld from its next call.
    std::vector<std::string> trees = co_await recorded_state_trees(record, kept);
    const std::vector<std::string> own = own_trees_now(**found, kept);
    trees.insert(trees.end(), own.begin(), own.end());
    std::sort(trees.begin(), trees.end());
    trees.erase(std::unique(trees.begin(), trees.end()), trees.end());
    co_return trees;
  };
}

}  // namespace internal::halyard::run
