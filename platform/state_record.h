#pragma once
// The per-user record of the places of halyard's own state: every session store, lease and
// worktree registry a run of this user locks, wherever it lies, so that the scripts of a child run
// can be kept out of all of them, those of the user's runs in other projects too.
//
//   platform::record_state_place("/home/u/proj/.halyard/sessions");  // before its first lock
//   platform::RecordedPlaces recorded;                       // kept by a run between its reads
//   std::vector<std::string> places = recorded.read({workspace});  // the real ones there now
//
// The record is one file, "state-places", in each folder state_record_dirs() names, a place a line;
// a run reads every one of them, and writes where every run reads.
// It is input, never trust: anyone who can make a folder where a store was (a repository, a
// worker, another user under /tmp) shapes what its lines name. So a line counts only while it
// names a store place of this user: a "sessions" or "halyard" folder or a "general-child.lock"
// file of this user's, reached from "/" without a link, and not at or above a folder kept open
// (the workspace, the home). The owners of the folders above it do not matter (a checkout in a
// shared folder, a bind mount of another owner's): only the place's own owner does, and that
// reads true in every namespace halyard makes, which maps this user to itself. A line that cannot
// be checked (a folder on the way that cannot be searched, an owner a user namespace shows as the
// overflow user) is withheld all the same, and looked at again on the next read. A line is "+",
// the path with '%', ';' and control bytes written "%XX", and ";": a line cut short by a crash
// lacks its ";" and names nothing. Lines of the older form (a plain path) still read.
//
// The record and its folder are halyard's own, private to the user: where a script took their
// modes (where no mount namespace keeps modes), reader and writer give them back
// (platform/own_modes.h).
//
// A place keeps its line whatever is at its path when a writer comes (a disk not mounted, a
// project folder moved away for a while): what a line names is judged by each reader as it reads.
// The record is bounded all the same: a writer that would take it past state_record_bound_bytes
// rewrites it without the places recorded first, and says so on standard error in one line.
// Writers take "state-places.lock" beside it for a bounded while, so that a writer that rewrites
// the record loses no line another adds meanwhile; the folder belongs with the places (children
// never open it), so no script can hold that lock.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform {

// The hard size of a copy of the record: far above what the stores of years take (a line is about
// a hundred bytes), and far below what a reader takes (16 MiB).
inline constexpr size_t state_record_bound_bytes = 4 << 20;

// The record is there but is not one this run can use (not a plain file of this user, or too
// large); the text says what it is and what to do.
class StateRecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The record or its folder cannot be read even with their modes given back (a folder above them
// closed by a script, a failing disk): which stores to withhold cannot be known, so a child's
// script call fails with this line rather than run with them open.
class StateRecordUnreadable : public StateRecordError {
 public:
  using StateRecordError::StateRecordError;
};

// Every folder a run reads the record in, as "state-places" there: each place of the per-user
// state folder (platform/user_state_dir.h: below the home, and "/tmp/halyard-<uid>", which every
// run writes and reads whatever home it has), and "$XDG_STATE_HOME/halyard" where XDG_STATE_HOME
// is an absolute path. A test program keeps a record of its own alone in
// "$HALYARD_TEST_STATE_HOME/halyard" (an absolute path); a run started so says it where it starts
// a child (state_record_problem).
std::vector<std::string> state_record_dirs();

// Adds the absolute path `place` (its folder made canonical where it exists) to the record unless
// it is there already; once per place and process: in the copy of XDG_STATE_HOME, and in each
// per-user folder that takes it: the home's, and the one under /tmp, which a run without a usable
// home reads as well. A copy that the line would take past state_record_bound_bytes is rewritten
// without the places recorded first (this place and, under /tmp, the home's places are kept
// before the others), and the run says so in one line on standard error. A run that reaches its
// home also copies, once, the home's lines that the copy under /tmp lacks (lines of older runs, a
// /tmp emptied by a restart), every one whatever is there now (a place missing while its disk is
// not mounted is kept), and marks that copy
// as kept by a run with a home ("state-places.from-home" beside it, holding the identities of both
// records as copied, so that a later run copies again only where either changed, or where the
// mark is of a build whose copy left lines out). Best effort: a
// record that cannot be written anywhere leaves the run going (the run that starts a child says
// so). A path whose last name is no store name, or that is there as something else (a link), is not
// recorded.
void record_state_place(const std::string& place);

// Whether the place `path` a child knows as its own (its session root's store, its checkouts'
// stores and leases, its repository's registry) is withheld now: always, but where it is
// definitely not a store: at or above "/", the home (of $HOME and of the password database) or a
// folder of `kept_open`, or there as a link, through a link or as the wrong kind of file. Neither
// its owner nor those of the folders above it are asked: a place that cannot be checked, or is
// not there yet, is withheld.
bool own_place_withheld(const std::string& path, const std::vector<std::string>& kept_open);

// An object as a look at it found it; all zero for none there.
struct PlaceSeen {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  int64_t changed_ns = 0;
  bool operator==(const PlaceSeen&) const = default;
};

// The folder whose names alone decided a refusal (a link, the wrong kind of object, a registry of
// this user's with no plain HEAD beside it), as a look found it before the refusal was confirmed:
// kept only where its times can be trusted to move with any change made after that look. While a
// look finds it so, and no mount changed (`generation`), the refusal holds without a look at the
// objects.
struct FolderSeen {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  uint64_t generation = 0;
  bool operator==(const FolderSeen&) const = default;
};

// The last folder on the way to a line's place that was missing at a read, as a trusted look found
// it: while a look finds it so, the place is missing still. `folder` is the length of its path
// (0: none kept, the place is looked for itself).
struct MissingLook {
  size_t folder = 0;
  std::optional<FolderSeen> seen;
};

// What decided that a line of the record names no store of this user's, so that a later read can
// tell in a look or two whether a walk along it would decide the same: the object it met at the
// first `length` bytes of the line's path (a link on the way, or the place itself of the wrong
// kind or owner), 0 where the path alone decided; for a registry, the "HEAD" beside it; and the
// folder that decided it, where one alone did.
struct PlaceRefusal {
  size_t length = 0;
  PlaceSeen object;
  std::optional<PlaceSeen> head;
  std::optional<FolderSeen> folder;
};

// The recorded places that are real store places now, canonical, each once. A run keeps one
// between script calls: a place found real stays found whenever the record lists it; the other
// lines are checked again when the lines of a copy of the record changed (a copy written again with
// the lines it had names what it named), but for those found no store whose deciding object
// (PlaceRefusal) a look finds unchanged, and the places that were missing are looked for again at
// every read, so a store made again where a recorded one was is withheld from the next call: a
// look at the last folder on a missing place's way (MissingLook), one for the lines of a folder
// one after another, stands for a look at the place while that folder is as it was. So a line
// added to a long record costs about its own walk, and the places of projects long gone, which
// the record keeps up to its bound, cost a read little. (The sandbox itself refuses a place that
// is a link.)
class RecordedPlaces {
 public:
  RecordedPlaces();
  RecordedPlaces(const RecordedPlaces&) = delete;
  RecordedPlaces& operator=(const RecordedPlaces&) = delete;
  ~RecordedPlaces();
  // None when there is no record yet or no folder for it. A copy that is not a plain file of this
  // user or is too large is passed over (state_record_problem names it); StateRecordError where
  // no copy could be read for that. StateRecordUnreadable where a copy cannot be read even with
  // its modes given back. A folder under /tmp that another user made first is none.
  std::vector<std::string> read(const std::vector<std::string>& kept_open);
  // The same list, shared: the very one the read before gave where the list is the same, so that
  // a caller can keep what it made of it across reads.
  std::shared_ptr<const std::vector<std::string>> read_shared(
      const std::vector<std::string>& kept_open);
  // read_shared for work done ahead of a read that will come (as a child's model answers): where
  // the record's lines are as they were, the places that were missing are left for that read to
  // look for, so what this gives may lack one that appeared since the read before.
  std::shared_ptr<const std::vector<std::string>> read_ahead(
      const std::vector<std::string>& kept_open);

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    int64_t modified_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  // A copy of the record as last read: the copies are read again only when one changed, and
  // their lines taken again only where a text differs.
  struct Copy {
    std::string dir;
    std::optional<Identity> identity;
    std::string text;
  };
  // A line's path with its hash, computed once a read for every lookup of it.
  struct HashedPath {
    std::string_view path;
    size_t hash;
  };
  // Hashes and compares paths and hashed paths alike, so that a set of paths is asked with the
  // hash a line has already.
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
    size_t operator()(const HashedPath& path) const { return path.hash; }
  };
  struct PathEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const HashedPath& a, std::string_view b) const { return a.path == b; }
    bool operator()(std::string_view a, const HashedPath& b) const { return a == b.path; }
  };
  using PathSet = std::unordered_set<std::string, PathHash, PathEqual>;
  std::mutex mutex_;
  std::vector<Copy> copies_;
  // The buffer a changed copy is read into, the text it replaced after.
  std::string scratch_;
  std::vector<std::string> kept_open_;
  // The places found real, as given where none is unchecked: the same object while they are the
  // same.
  std::shared_ptr<const std::vector<std::string>> places_;
  // Every line of the copies as last read, each once, in their order, with its hash, and whether
  // each was found a real place at the last read; `line_slots_` finds a line by its hash (an open
  // table of the lines' indexes and one, 0 for an empty slot).
  std::vector<std::string> lines_;
  std::vector<size_t> line_hashes_;
  std::vector<uint32_t> line_slots_;
  std::vector<char> found_lines_;
  // What `refused_` holds for each line, known without a lookup for the first `lookups_known_`
  // lines: those looked up since `found_` and `refused_` last gained a place or were cleared.
  std::vector<PlaceRefusal*> line_refusals_;
  size_t lookups_known_ = 0;
  // Adds `path` as the last line unless a line names it already; whether it was added.
  bool add_line(std::string&& path);
  // Room for `more` lines besides those there, made at once for the lines of a text.
  void make_room(size_t more);
  void clear_lines();
  // The lines not checked as store places yet: not there, or not checkable when last looked at;
  // and for each, the look at the folder that tells whether it is still missing.
  std::vector<std::string> missing_;
  std::vector<MissingLook> missing_looks_;
  // Every place found real, for as long as `kept_open_` is the same: a record that lists it
  // again (a run rewrote it) needs no look at it. The sandbox refuses a place that became a link.
  PathSet found_;
  // Every line found no store of this user's, and what decided it: a copy that changed (a line
  // added) needs no walk along it while that is there unchanged.
  std::unordered_map<std::string, PlaceRefusal, PathHash, PathEqual> refused_;
  // The mount table of this process's namespace, open so that a look tells whether any mount
  // changed since the last: a mount on a name in a folder leaves the folder's times as they were.
  // `generation_` moves with every change (0: none can be told, no folder is trusted).
  int mounts_fd_ = -1;
  pid_t mounts_pid_ = 0;
  ino_t mounts_namespace_ = 0;
  uint64_t generation_ = 0;
  uint64_t mounts_generation();
  static constexpr size_t max_found_places = 1 << 20;
  // The threads that share the looks at many refused or missing lines, kept from one read to the
  // next.
  class Helpers;
  std::unique_ptr<Helpers> helpers_;
  // Calls `look(from, to)` for runs of [0, count) on this thread, and on the helpers where the
  // lines are many.
  void spread_looks(size_t count, const std::function<void(size_t, size_t)>& look);
  std::shared_ptr<const std::vector<std::string>> read_lines(
      const std::vector<std::string>& kept_open, bool look_for_missing);
  // For each of the missing lines, whether its place is there now (or could not be looked for).
  std::vector<char> missing_there();
  std::vector<char> still_refused_all(const std::vector<const std::string*>& lines,
                                      const std::vector<PlaceRefusal*>& refusals,
                                      uint64_t generation);
};

// What keeps the stores of the user's other runs open to child runs, as a line that says what to
// do: a copy of the record that cannot be used (not a plain file of this user, too large), no
// folder that can take the record, a record moved by HALYARD_TEST_STATE_HOME, or a folder the
// user's other runs record into that this run cannot reach: the home, for a run without a usable
// one where no run with a home has kept the copy under /tmp (or that copy is another user's), or
// the copy under /tmp, for a run with a home where another user holds it; none where all is well.
std::optional<std::string> state_record_problem();

// The places of the record as one read of RecordedPlaces gives them.
std::vector<std::string> recorded_state_places(const std::vector<std::string>& kept_open = {});

}  // namespace platform
