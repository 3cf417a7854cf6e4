#pragma once
// The locks of halyard's own state (a session's store, a delegated run's lease, a worktree
// registry), taken where no child's script can reach them.
//
//   int store = open("<store>/session.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
//   platform::state_locks::Held held;
//   if (platform::state_locks::try_lock(store, true, held) != 0 && errno == EWOULDBLOCK) ...
//   platform::state_locks::release(held);  // or let it go out of scope; then close(store)
//
// Any process that can open a lock file, even read-only, can take its flock, so a lock kept on a
// file of the store could be held by a script against a run. The lock is taken instead on the
// file "<dev>-<ino>" in the per-user lock folder "<user_state_dir()>/locks", named by the identity
// of the store's own lock file: every path to the store (a second mount, a hard-link copy of the
// project) reaches the same lock, and no script opens the folder. The store's own file stays open
// while the lock is held, so its inode cannot be reused for another store's. The flock on the
// store's own file is still taken when it is free, never waited for, so an older halyard that
// knows only that lock sees the store busy.
//
// Where there is no lock folder (user_state_dir() found none), or the folder cannot hold a lock
// in this process (made read-only, removed or replaced after the run began, full, closed to this
// user, or seen so only in this process's mount namespace), the flock on the store's own file is
// the lock, as before, and unprotected_notice() says so; the first lock that falls back says it on
// standard error (say_unprotected_once). Only a lock that another holds is busy: no failure of the
// folder ever makes a lock fail or wait.
//
// Two runs can see the folder differently (one in a container with a read-only home, one not, or
// two with different homes) and so take different locks of the two above. Every holder that can
// write the store's own file therefore also marks it: a write lock of the open file (F_OFD_SETLK)
// on a byte of its own far past the file's end, in a range for exclusive holders or one for
// shared holders. A lock is had only where no other holder's mark keeps it out; the mark is put
// before the others are looked for, so of two asking at once at least one sees the other and lets
// go. A mark needs a descriptor that can write the file, which no script has (a script reads a
// store at most), so a script's lock of any kind on the store's file is never taken for a
// holder's mark. A descriptor that only reads is opened again for writing (through
// /proc/self/fd) where the file's modes let this process write it.
//
// Any process that can read the file can still take a read lock where the marks go, and then no
// mark can be put there. An exclusive holder that could mark is then refused at once with
// unsure_of_holders: unmarked, it would be invisible to a holder in another view, and waiting
// would be waiting on that process. A shared holder goes on unmarked: it only reads, and the
// readers of a store take a torn last line for the unfinished write it is.
//
// A store file this process cannot write (a read-only mount; a reader of another user's store; a
// lock file its owner made read-only, which every run of that user, root aside, then opens only
// for reading) takes no mark, as before there were marks: its holders trust the lock folder, or
// the store's own flock where they have no folder, so such holders that see the lock folder
// differently do not exclude each other. They still see the marks of those that can write.
//
// try_lock never waits, and what it took is let go when it cannot have the whole lock, so callers
// wait by asking again, and no order of locks between callers can hold one another up.
#include <sys/types.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

namespace platform::state_locks {

// A lock held: the descriptor of the flocked file in the lock folder and of the folder, or, where
// there is none, the store's file flocked. Moving hands the lock over; destruction releases it.
class Held {
 public:
  Held() = default;
  Held(Held&& other) noexcept;
  Held& operator=(Held&& other) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { release(); }
  bool held() const { return store_fd_ >= 0; }
  void release() noexcept;

 private:
  friend int try_lock(int store_fd, bool exclusive, Held& held);
  int lock_fd_ = -1;
  int dir_fd_ = -1;
  std::string name_;
  // A descriptor of the store's own lock file, and whether its flock was had too.
  int store_fd_ = -1;
  bool store_locked_ = false;
  // The byte of the store's file this holder's mark is on.
  off_t mark_ = -1;
};

// The errno of a lock refused because this holder cannot be sure it would be the only one: a
// process that only reads the store's file holds a read lock where this holder's mark must go.
// Asking again does not help while that process keeps it, so callers do not wait on it.
inline constexpr int unsure_of_holders = EBUSY;

// Asks once, without waiting, for the lock of the state whose lock file is open as `store_fd` (a
// regular file, checked; open for reading, writing or, naming it only, O_PATH), shared or
// exclusive. 0 with `held` holding it (any lock it held before released first); -1 with errno
// EWOULDBLOCK while another holds it, unsure_of_holders where a reader's lock keeps out the mark
// of an exclusive holder, else the failure of the store's own file (not regular: EINVAL).
int try_lock(int store_fd, bool exclusive, Held& held);

// Releases `held`; the lock file is removed when no one else holds or waits on it.
inline void release(Held& held) {
  held.release();
}

// The folder the locks are in; none where there is no user state folder.
std::optional<std::string> lock_dir();

// What stays open where there is no lock folder, or where it could not hold a lock in this
// process, as the clause of a warning; none while every lock was kept out of reach.
std::optional<std::string> unprotected_notice();

// Writes "warning: " and unprotected_notice() on standard error, once per process: at the first
// lock that falls back, and by every road that starts a child run.
void say_unprotected_once();

// The maker of that line from "warning" and the notice, set once at the program's start by a
// layer that can escape text for a terminal (x::text::terminal_line); "warning: <notice>\n" where
// none is set.
using TerminalLine = std::string (*)(std::string_view kind, std::string_view text);
void set_terminal_line(TerminalLine make);

}  // namespace platform::state_locks
