#pragma once
// The modes of halyard's own private files and folders (its state folder, the record of its state
// places, the locks), and how a run gives them back where a script of the user's took them (where
// no mount namespace keeps a script from changing modes).
//
//   struct stat status;  ::fstat(fd, &status);
//   platform::keep_own_modes(fd, status);                // put right what was changed, if ours
//   int fd = platform::open_giving_back_modes(dir, "state-places", O_RDONLY | O_NOFOLLOW);
//   bool ours = platform::give_back_modes(dir, "locks");  // false where nothing was given back
//
// The rule: a folder keeps the owner's rights and gives no write to group or others (its other
// bits are left as they are); a file is 0600. Only a file or folder of this user's is touched,
// and never through a link.
#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

// The modes the file or folder of `status` must have by the rule above.
mode_t own_modes(const struct stat& status);

// Gives the file or folder `name` in `dir_fd`, a real one of this user's, its own modes back where
// they differ. True where they were given back; false where it is not one of those, they were
// already right, or they cannot be given.
bool give_back_modes(int dir_fd, const char* name);

// Opens `name` in `dir_fd` with `flags` (O_NOFOLLOW among them; `mode` where O_CREAT is); where
// its modes keep this user out (EACCES or EPERM), gives them back once and opens it again.
// Returns the descriptor, or -1 with errno set.
int open_giving_back_modes(int dir_fd, const char* name, int flags, mode_t mode = 0600);

// Gives the open file or folder `fd` (of `status`) its own modes back where it is this user's and
// they differ. Returns 0, or -1 with errno set where they cannot be given (a read-only file
// system).
int keep_own_modes(int fd, const struct stat& status);

}  // namespace platform
