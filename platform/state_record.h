#pragma once
// The per-user record of the places of halyard's own state: every session store, lease and
// worktree registry a run of this user locks, wherever it lies, so that the scripts of a child run
// can be kept out of all of them, those of the user's runs in other projects too.
//
//   platform::record_state_place("/home/u/proj/.halyard/sessions");  // before its first lock
//   platform::RecordedPlaces recorded;                       // kept by a run between its reads
//   std::vector<std::string> places = recorded.read({workspace});  // the real ones there now
//
// The record is one file, "state-places" in the folder state_record_dir() names, a place a line.
// It is input, never trust: anyone who can make a folder where a store was (a repository, a
// worker, another user under /tmp) shapes what its lines name. So a line counts only while it
// names a real store place of this user (is_store_place): a "sessions" or "halyard" folder or a
// "general-child.lock" file, reached from "/" without a link, owned by this user in folders owned
// by this user or root, and not at or above a folder kept open (the workspace, the home). A
// line is "+", the path with '%', ';' and control bytes written "%XX", and ";": a line cut short
// by a crash lacks its ";" and names nothing. Lines of the older form (a plain path) still read.
//
// Writers take "state-places.lock" beside it for a bounded while, so that a writer that rewrites
// the record without the places that are gone loses no line another adds meanwhile; the folder
// belongs with the places (children never open it), so no script can hold that lock.
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// The record is there but is not one this run can use (not a plain file of this user, or too
// large); the text says what it is and what to do.
class StateRecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "$XDG_STATE_HOME/halyard" where the variable holds an absolute path, else the per-user folder
// every run of this user finds whatever its environment (platform/user_state_dir.h); none where
// there is neither.
std::optional<std::string> state_record_dir();

// Adds the absolute path `place` (its folder made canonical where it exists) to the record unless
// it is there already; once per place and process. Best effort: a record that cannot be written
// (no home, a read-only one, an odd record) leaves the run going, as it went before there was a
// record. A path whose last name is no store name, or that is there as something else (a link),
// is not recorded.
void record_state_place(const std::string& place);

// Whether `path` is, now, a place of halyard's state of this user that may be withheld: absolute
// and canonical, its last name "sessions" (a folder), "general-child.lock" (a regular file) or
// "halyard" (a folder beside a git "HEAD"), reached from "/" without a link, owned by this user,
// every folder above it owned by this user or root, and neither at nor above "/", the home (of
// $HOME and of the password database) or a folder of `kept_open`.
bool is_store_place(const std::string& path, const std::vector<std::string>& kept_open);

// The recorded places that are real store places now, canonical, each once. A run keeps one
// between script calls: a place found real stays found whenever the record lists it; the other
// lines are checked again when the record changed (another file, size or time), and the places
// that were missing are looked for again at every read, so a store made again where a recorded
// one was is withheld from the next call. (The sandbox itself refuses a place that is a link.)
class RecordedPlaces {
 public:
  // None when there is no record yet or no folder for it. Raises StateRecordError when the
  // record is there but is not a plain file of this user, or is too large.
  std::vector<std::string> read(const std::vector<std::string>& kept_open);

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    int64_t modified_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  std::mutex mutex_;
  std::optional<Identity> identity_;
  std::vector<std::string> kept_open_;
  std::vector<std::string> places_;
  std::vector<std::string> missing_;
  // Every place found real, for as long as `kept_open_` is the same: a record that lists it
  // again (a run rewrote it) needs no look at it. The sandbox refuses a place that became a link.
  std::set<std::string, std::less<>> found_;
  static constexpr size_t max_found_places = 1 << 20;
};

// What keeps the record from being used (not a plain file of this user, too large), as a line that
// says what to do; none where it is fine or not there.
std::optional<std::string> state_record_problem();

// The places of the record as one read of RecordedPlaces gives them.
std::vector<std::string> recorded_state_places(const std::vector<std::string>& kept_open = {});

}  // namespace platform
