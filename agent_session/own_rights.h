#pragma once
// The modes of halyard's own files and folders in a session store, given back where a child's
// script took them. Where modes are not protected (no user namespaces) a child's script cannot
// open the store, but it can chmod whatever its uid owns. A run notes the modes, with the identity
// (device, inode, owner, type), of the store's places in play before a child's script may act
// (the start of a child, the start of a script call) and gives back afterwards what changed
// meanwhile; a mode the user set before stays as it is.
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
// The places noted are fixed and bounded, whatever the store's history: the root, its ignore file
// and lease, the sessions folder, and for each session in play its folder, what lies directly in
// it (a listing cut at listed_at_most), its results folder below scratch and the job folders
// named (the jobs of earlier runs are not looked at).
// While notes of several children overlap, a place keeps the mode the first of them noted.
#include <cstddef>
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

 private:
  std::vector<std::string> held_;
};

// Gives every place some living note holds, still the same file or folder and this user's, named
// without a link, its noted mode back where it lost a right it had then, or gained a write right
// for others or a set-ID or sticky bit (blocking). A place whose mode cannot be given back gets
// one line: "the modes a script set on <path> could not be given back (<reason>)".
std::vector<std::string> give_back_taken_modes();

// The same for a write of the store that met EACCES: true where some mode was given back, so the
// write is worth trying again; false where no note lives, which leaves the modes the user set.
bool give_back_noted();

// Why this user's open of `path` with `flags` was refused with `err` (EACCES or EPERM), from what
// the file and the folders above it say: the first of another user's, or whose modes leave their
// owner without the right the open needs. Empty where they say nothing more than `err` (a
// read-only file system; root, whom modes do not bind, refused by something else). Blocking: a
// few status queries.
std::string refusal_cause(const std::string& path, int flags, int err);

// A NotedModes of `places` made on a worker thread.
async::Async<std::shared_ptr<NotedModes>> note_modes(StorePlaces places);

// give_back_taken_modes on a worker thread, shielded from cancellation: a call or a child that is
// cancelled gives back what its script took all the same.
async::Async<std::vector<std::string>> give_back_modes();

// give_back_noted on a worker thread before the run writes into its store while a child lives;
// nothing, and no wait, while no note lives.
async::Async<void> give_back_while_noted();

// Set once at the start of a child run: the store whose modes each script call notes before it
// starts and gives back after it ends (none: no call notes any).
void note_around_calls(std::optional<StorePlaces> places);
const std::optional<StorePlaces>& noted_around_calls();

}  // namespace agent_session::store
