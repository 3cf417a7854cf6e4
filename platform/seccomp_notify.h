#pragma once
// The supervisor's side of a seccomp filter that hands some calls to it
// (seccomp_refuse_routes_around_landlock_but_folders): receiving a waiting change of a mode, an
// owner or times, checking it still waits, and answering it. The supervisor never lets the call
// go on in the caller (that would read its arguments again, after any change); it makes the
// change itself, or refuses it.
//
//   platform::FileChange change;
//   if (platform::seccomp_receive_file_change(listener, change) == 0) {
//     ... // look at the target, through /proc/<change.pid>
//     platform::seccomp_answer(listener, change.id, error);
//   }
#include <sys/types.h>

#include <cstdint>

namespace platform {

// A chmod, chown or time-setting call of a supervised process, decoded.
struct FileChange {
  enum class Kind { mode, owner, times };
  // How a call on times lays them out: utime's two seconds, a pair of timevals (utimes,
  // futimesat) or of timespecs (utimensat), each in the 64-bit or the i386 32-bit form.
  enum class Times { seconds64, timevals64, timespecs64, seconds32, timevals32, timespecs32 };
  uint64_t id = 0;  // the call's, for the answer
  int pid = 0;      // the calling thread, in the supervisor's pid namespace
  Kind kind = Kind::mode;
  // The folder a relative path starts from (AT_FDCWD for the working directory), or the
  // descriptor whose file changes (fchmod, fchown, and futimesat and utimensat without a path).
  int dir_fd = -100;
  bool by_descriptor = false;
  uint64_t path = 0;  // the path's address in the caller
  // A time change's times: their address in the caller (0: both now), and their form.
  uint64_t times = 0;
  Times times_form = Times::timespecs64;
  unsigned mode = 0;  // a mode change's, as the caller gave it (the kernel takes its low 12 bits)
  // An owner change's; -1 leaves that one as it is.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // Whether a last link of the path is followed: chmod, fchmodat, and fchmodat2 and fchownat
  // without AT_SYMLINK_NOFOLLOW follow one, as chown does; lchown does not.
  bool follows_link = false;
  int flags = 0;  // fchmodat2's, fchownat's and utimensat's (AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH)
  bool known = false;  // false for a call this decoding does not know: refuse it
};

// Waits for a call on `listener` and decodes it. Returns 0; or -1 with errno set: ENOENT when
// the caller went away before it was read (wait again), any other when the listener cannot be
// read any more.
int seccomp_receive_file_change(int listener, FileChange& change);

// Whether the call `id` still waits, its caller alive: what was read of the caller before is
// then the caller's.
bool seccomp_call_waits(int listener, uint64_t id);

// Answers the call `id`: 0 for success, or `error` as its errno. Returns 0, or -1 with errno set.
int seccomp_answer(int listener, uint64_t id, int error);

}  // namespace platform
