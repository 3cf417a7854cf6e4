#pragma once
// The modes of halyard's own files and folders in a project's state, given back where a child's
// script took them. Where modes are not protected (no private mount namespace covers the store for
// a child's scripts: no user namespaces, or no sandbox) a child's script cannot open the store, but
// it can chmod whatever its uid owns. A run notes the modes, with the identity (device, inode,
// owner, type), of the project's state before a child's script may act (the start of a child, the
// start of a script call) and gives back afterwards what changed meanwhile, and only what a script
// may have done: the owner's rights halyard needs that the place lost, and write rights for group
// or others, set-ID and sticky bits it gained. A mode the user set before stays as it is, and so
// does every right of group or others that is gone (the user's narrowing of who may read).
// Where modes are protected nothing is noted, and nothing is given back.
//
//   StorePlaces places{root, {"s1", "s1-sr-2"}, {"halyard-jobs-.412.9f3a"}};
//   {
//     NotedModes noted(places);              // blocking: a few dozen status queries
//     ... the child, or the script's call, runs ...
//     std::vector<std::string> kept = give_back_taken_modes();  // lines naming what stays
//   }
//   std::shared_ptr<NotedModes> held = co_await note_modes(places);   // the same on a worker
//   std::vector<std::string> kept = co_await give_back_modes();
//   if (give_back_noted()) retry();          // a write of the store refused (EACCES)
//
// The places noted: the root, its ignore file and lease, the sessions folder, and for each session
// in play its folder and what lies directly in it (a listing cut at listed_at_most), its results
// folder below scratch and the job folders named (the jobs of earlier runs are not looked at); and
// where a checkout is named, its repository's worktree registry with what lies directly in it and
// its records. While notes of several children overlap, a place keeps the mode the first of them
// noted. These are what a run writes while a child lives, so a write that meets EACCES gives back
// these alone.
//
// The other sessions of the store, which no run of this process writes, are noted apart and off
// every path a child's start or a parent's call waits on: each child holds the note of every
// session (the children alive share one), which is taken once the child's request is on its way
// and given back once the child has ended, as lasting work the process waits for before it exits.
// A note taken after the child started cannot trust a mode it sees as the mode from before: a
// place whose change time is no earlier than the child's start (a change time no script can set
// back) gets only the owner's rights halyard needs given back, and a write right for group or
// others or a set-ID bit it gains after the note taken away.
//
//   SessionsHold hold = hold_every_session(root, "s1-sr-2");   // at the child's start
//   async::start_lasting([hold] { return note_every_session(hold); });   // after its request
//   async::start_lasting([hold] { ... co_await give_back_every_session(hold) ... });   // its end
//
// A child's start, which the user waits for, slows down beside a walk of every session. A
// give-back of a child that ended steps aside while a child starts: before it walks it waits, on
// the event loop and a few seconds at most in all, until child_start_grace_ms have passed since
// the last start said.
//
//   child_starting();   // as a child's start begins, and again once its request is written
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/async.h"

namespace agent_session::store {

// A session root, the ids of the sessions in play below it, and the names of the job folders of
// the run's own job runtime in their "jobs" folders.
struct StorePlaces {
  std::string root;
  std::vector<std::string> sessions;
  std::vector<std::string> job_folders = {};
  // The checkout whose repository's worktree registry ("<git common folder>/halyard") is noted
  // too; none where empty.
  std::string checkout = {};
};

// Entries taken from a session's folder at the most.
inline constexpr std::size_t listed_at_most = 64;

// Notes the modes of `places` (blocking) for give_back_taken_modes and give_back_noted, for as
// long as it lives.
class NotedModes {
 public:
  explicit NotedModes(const StorePlaces& places);
  ~NotedModes();
  NotedModes(const NotedModes&) = delete;
  NotedModes& operator=(const NotedModes&) = delete;

  // give_back_taken_modes for the places this note holds alone (blocking).
  std::vector<std::string> give_back() const;

 private:
  std::vector<std::string> held_;
  std::vector<std::string> order_;  // held_ in path order, once each
};

// Gives every place some living note holds, still the same file or folder and this user's, named
// without a link, the owner's rights halyard needs (a folder's read, write and search, a file's
// read and write) that it had when noted and lost since, and takes away the write rights for
// group or others and the set-ID and sticky bits it gained since (blocking); every other bit stays
// as it is now. A place whose mode cannot be given back gets one line: "the modes a script set on
// <path> could not be given back (<reason>)".
std::vector<std::string> give_back_taken_modes();

// The same for a write of the store that met EACCES: true where some mode was given back, so the
// write is worth trying again; false where no note lives, which leaves the modes the user set.
bool give_back_noted();

// The give-backs one access of the store may ask for before its refusal stands. A script that
// keeps closing a place can close it again between a give-back and the access tried anew, but
// not round after round.
//
//   for (GiveBacks give_backs;;) {
//     if (::open(...) >= 0) break;
//     if (errno == EACCES && give_backs.retry()) continue;
//     raise ...;
//   }
class GiveBacks {
 public:
  // Whether an access refused with EACCES is worth trying again: some mode was given back.
  bool retry() {
    if (left_ == 0) return false;
    --left_;
    return give_back_noted();
  }

 private:
  int left_ = 8;
};

// Why this user's open of `path` with `flags` was refused with `err` (EACCES or EPERM), from what
// the file and the folders above it say: the first of another user's, or whose modes leave their
// owner without the right the open needs. Empty where they say nothing more than `err` (a
// read-only file system; root with its capabilities, whom modes do not bind, refused by something
// else). Blocking: a few status queries.
std::string refusal_cause(const std::string& path, int flags, int err);

// The one line for an open of `path` (for `what`: "read", "write", "reach") refused with `err`:
// "cannot <what> <path> (<error text>): <refusal_cause>". Blocking.
std::string refusal_line(const std::string& what, const std::string& path, int flags, int err);

// A NotedModes of `places` made on a worker thread.
async::Async<std::shared_ptr<NotedModes>> note_modes(StorePlaces places);

// give_back_taken_modes on a worker thread, shielded from cancellation: a call or a child that is
// cancelled gives back what its script took all the same.
async::Async<std::vector<std::string>> give_back_modes();
// The same for the places `noted` holds alone.
async::Async<std::vector<std::string>> give_back_modes(std::shared_ptr<NotedModes> noted);

// give_back_noted on a worker thread before the run writes into its store while a child lives;
// nothing, and no wait, while no note lives.
async::Async<void> give_back_while_noted();

class SessionsNote;

// A child's hold on the note of every session of a store: the note, shared with the children
// alive beside it, and the child's start and end on the clock of the store's change times.
struct SessionsHold {
  std::shared_ptr<SessionsNote> note;
  int64_t started_ns = 0;
  // No earlier than any change made before the child ended, 0 until its give-back begins: a
  // place changed later was changed by the user or another run, not by a script of the child.
  int64_t ended_ns = 0;
};

// The hold of the child whose session `session` of the store at `root` starts now: on the note
// the children alive hold already, or on a new one that holds nothing yet. Its start is the
// earlier of the change clock now and the change time of the child's session folder, which the
// store's own file system stamped (one status query).
SessionsHold hold_every_session(const std::string& root, const std::string& session);

// Notes, on a worker thread, every session of the store that the hold's note lacks: its folder
// and what lies directly in it (listed_at_most entries), each as it is now, a place changed since
// the hold's start marked so. Nothing of a session noted already is looked at again.
async::Async<void> note_every_session(SessionsHold hold);

// How long a give-back of every session steps aside after a child's start is said: the child's own
// start (its program, its sandbox's look around, its first request) takes a few dozen
// milliseconds.
inline constexpr int64_t child_start_grace_ms = 250;

// Says that a child starts now: a give-back of every session that has not begun its walk waits
// until child_start_grace_ms have passed.
void child_starting();

// Notes what the hold's note lacks, then gives back, on a worker thread and shielded from
// cancellation, what a script took from every place the note holds (as give_back_taken_modes
// does, on a place changed since its child's start only the owner's needed rights and what was
// gained after the note), once no child's start is under way. A place changed after the child
// ended (the hold's end, the call's time where none is set) stays as it is: the user may have set
// its mode while the give-back waited or walked. Returns the lines of what could not be given
// back.
async::Async<std::vector<std::string>> give_back_every_session(SessionsHold hold);

// Set once at the start of a child run: the store whose modes each script call notes before it
// starts and gives back after it ends, where its scripts can change them (none: no call notes any).
void note_around_calls(std::optional<StorePlaces> places);
const std::optional<StorePlaces>& noted_around_calls();

}  // namespace agent_session::store
