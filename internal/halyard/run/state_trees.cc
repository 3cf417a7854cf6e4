#include "internal/halyard/run/state_trees.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>

#include "agent_session/store.h"
#include "agent_tool/bdlx/ahead.h"
#include "async/blocking.h"
#include "async/coroutine.h"
#include "async/fs.h"
#include "platform/git_dir.h"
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

// The repository's shared git folder as git finds it from `dir` (platform/git_dir.h), off the
// event loop.
async::Async<std::optional<std::string>> common_git_dir(std::string dir) {
  std::optional<std::string> found;
  co_await async::run_blocking(
      [&dir, &found]() -> int64_t {
        found = platform::common_git_dir(dir);
        return 0;
      },
      "@fs.stat()");
  co_return found;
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
// committed as ".halyard/sessions" names the folder it points at); one not there yet (one that
// could not be made) is passed on: the sandbox covers what is there, not through a link, when the
// script starts, and withholds the rest with Landlock. No owner is asked, so a user namespace that
// shows them as the overflow user, or a checkout in another owner's folder, withholds them all
// the same.
std::vector<std::string> own_trees_now(const std::vector<std::string>& trees,
                                       const std::vector<std::string>& kept) {
  std::vector<std::string> now;
  for (const std::string& tree : trees) {
    if (platform::own_place_withheld(tree, kept)) now.push_back(tree);
  }
  return now;
}

// A folder, not a link, of this user's: what is made in another user's folder would be this
// user's there, and keep that user's own runs from using it.
bool own_folder(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == ::geteuid();
}

bool not_there(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

// Makes the child's own stores of `trees` that are not there yet, empty, as the runs that use
// them make them: the registry's folder in the repository's git folder, and in its own session
// root and its workspace's, where those have halyard's own name (".halyard"), the root itself
// with its ignore file, its "sessions" folder and the lease's file. The sandbox covers a store
// that is there when a script starts, and nothing else of the folders around it; one that
// appeared while the script ran could only be withheld by refusing everything new in those
// folders (a first worker's worktree and git folders among them). Nothing is made through a
// link, in a folder that is not a real one of this user's, in a root of another name (the
// user's folder, whose "sessions" may be theirs), or in another checkout (a worker's siblings);
// a store that cannot be made is withheld all the same.
async::Async<void> make_missing_stores(std::vector<std::string> trees, StatePlaces places) {
  const bool workspace_is_checkout = std::find(places.checkouts.begin(), places.checkouts.end(),
                                               places.repository_dir) != places.checkouts.end();
  const std::string workspace = co_await resolved(places.repository_dir);
  const std::string session_root = co_await resolved(places.session_root);
  std::vector<std::string> own_roots;
  // A worker's workspace is its worktree, which is not a checkout here: nothing is made there.
  if (workspace_is_checkout ||
      !(session_root == workspace || session_root.starts_with(workspace + "/")))
    own_roots.push_back(session_root);
  if (workspace_is_checkout) own_roots.push_back(joined(workspace, store::default_root_name));
  std::vector<std::string> roots;
  std::vector<std::string> registries;
  for (const std::string& tree : trees) {
    if (!not_there(tree)) continue;
    const std::string folder = x::path::posix::Path::dirname(tree);
    const std::string_view name = std::string_view(tree).substr(folder.size() + 1);
    if (name == "halyard") {
      registries.push_back(tree);
    } else if (folder.ends_with("/" + std::string(store::default_root_name)) &&
               std::find(own_roots.begin(), own_roots.end(), folder) != own_roots.end()) {
      roots.push_back(folder);
    }
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  for (const std::string& root : roots) {
    bool usable = false;
    co_await async::run_blocking(
        [&]() -> int64_t {
          usable = own_folder(root) ||
                   (not_there(root) && own_folder(x::path::posix::Path::dirname(root)));
          return 0;
        },
        "@fs.stat()");
    if (!usable) continue;
    try {
      std::string prepared = root;
      co_await store::prepare_session_root(std::move(prepared));
    } catch (const async::Cancelled&) {
      throw;
    } catch (const std::exception&) {
      continue;
    }
    co_await async::run_blocking(
        [&]() -> int64_t {
          if (!own_folder(root)) return 0;
          ::mkdir(joined(root, store::session_dir_name).c_str(), 0755);
          const std::string lease = joined(root, store::general_child_lock_file_name);
          const int fd =
              ::open(lease.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
          if (fd >= 0) ::close(fd);
          return 0;
        },
        "@fs.mkdir()");
  }
  co_await async::run_blocking(
      [&]() -> int64_t {
        for (const std::string& registry : registries) {
          if (not_there(registry) && own_folder(x::path::posix::Path::dirname(registry)))
            ::mkdir(registry.c_str(), 0755);
        }
        return 0;
      },
      "@fs.mkdir()");
}

// Whether the folder `dir` is not there as something else (a link): children never open it.
bool record_folder(const std::string& dir) {
  struct stat status {};
  return ::lstat(dir.c_str(), &status) != 0 || S_ISDIR(status.st_mode);
}

}  // namespace

namespace {

// The record's places as one read of it gives them, shared, and the folders withheld beside them.
struct RecordedTrees {
  std::shared_ptr<const std::vector<std::string>> places;
  std::vector<std::string> folders;
};

// Blocking. Raises platform::StateRecordUnreadable where which stores to keep from a script
// cannot be known.
RecordedTrees recorded_trees_now(platform::RecordedPlaces& record,
                                 const std::vector<std::string>& kept, bool ahead = false) {
  RecordedTrees trees;
  try {
    trees.places = ahead ? record.read_ahead(kept) : record.read_shared(kept);
  } catch (const platform::StateRecordUnreadable&) {
    throw;
  } catch (const platform::StateRecordError&) {
    // A record that cannot be used keeps no script from running: the child's own stores are
    // still withheld, and the run that started the child told the user what to do.
  }
  // Every folder of the record; one that holds a folder kept open (a state folder of the run's
  // own around its workspace) is left to the stores withheld in it.
  for (std::string& dir : platform::state_record_dirs()) {
    const auto holds = [&dir](const std::string& folder) {
      return folder == dir || folder.starts_with(dir + "/");
    };
    if (record_folder(dir) && std::none_of(kept.begin(), kept.end(), holds))
      trees.folders.push_back(std::move(dir));
  }
  // Where the locks of every run of the user's are (platform/state_locks.h).
  if (std::optional<std::string> dir = platform::user_state_dir())
    trees.folders.push_back(std::move(*dir));
  return trees;
}

// `work` on a thread of the runtime's, with platform::StateRecordUnreadable raised here: no
// exception may leave the blocking job's thread.
template <typename Work>
async::Async<void> blocking_record_work(Work work) {
  std::optional<std::string> unreadable;
  co_await async::run_blocking(
      [&]() -> int64_t {
        try {
          work();
        } catch (const platform::StateRecordUnreadable& error) {
          unreadable = error.what();
        }
        return 0;
      },
      "@fs.read_file()");
  // Which stores to keep from the script cannot be known: the call fails and says why.
  if (unreadable) throw platform::StateRecordUnreadable(*unreadable);
}

// The lasting trees of a call, sorted, as made from what the record gave last: a record that
// gives the same list (the same object) and the same folders needs no sort of its thousands of
// places again.
struct LastingTrees {
  RecordedTrees from;
  std::shared_ptr<const std::vector<std::string>> sorted;
};

// What a child's calls keep from one to the next, shared with the work done ahead of them while
// the model answers (agent_tool/bdlx/ahead.h).
struct CallsState {
  explicit CallsState(StatePlaces given) : places(std::move(given)), kept(kept_open(places)) {}
  const StatePlaces places;
  const std::vector<std::string> kept;
  platform::RecordedPlaces record;
  // Held while the record is read and the lasting trees are made of it.
  std::mutex mutex;
  // The child's own trees, sorted, once a call found them.
  std::shared_ptr<const std::vector<std::string>> found;
  std::optional<LastingTrees> last;
};

// Reads the record again and makes the lasting trees of what it gives, where the child's own
// trees are known (`found`, given by the call that found them); `ahead` of a call, the places
// that were missing are left for the call to look for. Blocking; raises
// platform::StateRecordUnreadable.
std::shared_ptr<const std::vector<std::string>> lasting_now(
    CallsState& state, std::shared_ptr<const std::vector<std::string>> found, bool ahead) {
  const std::lock_guard<std::mutex> held(state.mutex);
  if (!state.found) state.found = std::move(found);
  RecordedTrees got = recorded_trees_now(state.record, state.kept, ahead);
  if (!state.found) return nullptr;
  if (!state.last || state.last->from.places != got.places ||
      state.last->from.folders != got.folders) {
    std::vector<std::string> lasting;
    if (got.places) lasting = *got.places;
    lasting.insert(lasting.end(), got.folders.begin(), got.folders.end());
    // The child's own trees hold what its calls write (its lab, its calls' folders): each call
    // withholds them as it writes.
    const std::vector<std::string>& own = *state.found;
    std::erase_if(lasting, [&own](const std::string& tree) {
      return std::binary_search(own.begin(), own.end(), tree);
    });
    std::sort(lasting.begin(), lasting.end());
    lasting.erase(std::unique(lasting.begin(), lasting.end()), lasting.end());
    state.last = LastingTrees{std::move(got),
                              std::make_shared<const std::vector<std::string>>(std::move(lasting))};
  }
  return state.last->sorted;
}

}  // namespace

async::Async<std::vector<std::string>> recorded_state_trees(
    std::shared_ptr<platform::RecordedPlaces> record, std::vector<std::string> kept) {
  RecordedTrees got;
  co_await blocking_record_work([&] { got = recorded_trees_now(*record, kept); });
  std::vector<std::string> trees;
  if (got.places) trees = *got.places;
  trees.insert(trees.end(), std::make_move_iterator(got.folders.begin()),
               std::make_move_iterator(got.folders.end()));
  co_return trees;
}

agent_tool::bdlx::StateTrees state_trees_once(StatePlaces places) {
  auto state = std::make_shared<CallsState>(std::move(places));
  // A record changed while the child waited for its model is read as the answer comes, so that
  // the call it asks for finds the work done. Nothing is trusted to it: the call reads the record
  // again (a look at each copy where none changed since).
  std::shared_ptr<agent_tool::bdlx::AheadOfCalls> ahead =
      agent_tool::bdlx::ahead_of_calls([weak = std::weak_ptr<CallsState>(state)] {
        if (const std::shared_ptr<CallsState> live = weak.lock()) lasting_now(*live, nullptr, true);
      });
  // The child's own trees as the calls know them, on the event loop (`state` holds them for the
  // work ahead, under its lock).
  auto own = std::make_shared<std::shared_ptr<const std::vector<std::string>>>();
  return [state, ahead, own]() -> async::Async<agent_tool::bdlx::WithheldTrees> {
    if (!*own) {
      std::vector<std::string> trees = co_await state_trees(state->places);
      std::sort(trees.begin(), trees.end());
      *own = std::make_shared<const std::vector<std::string>>(std::move(trees));
    }
    const std::shared_ptr<const std::vector<std::string>> found = *own;
    co_await make_missing_stores(*found, state->places);
    // The record is looked at again on every call, so a store a run of the user's starts using
    // after the child started is withheld from its next call.
    std::shared_ptr<const std::vector<std::string>> lasting;
    co_await blocking_record_work([&] { lasting = lasting_now(*state, found, false); });
    // Both sorted (the own trees keep the order of the sorted ones they come from), so that the
    // call merges them rather than sort thousands again; the lasting ones as the same list while
    // the record gives the same.
    agent_tool::bdlx::WithheldTrees withheld;
    withheld.trees = own_trees_now(*found, state->kept);
    withheld.lasting = std::move(lasting);
    co_return withheld;
  };
}

}  // namespace internal::halyard::run
