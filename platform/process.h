#pragma once
// Starting child processes and following them through process descriptors (pidfd), so that a
// signal never reaches a recycled pid and no worker thread sits in a blocking wait.
#include <signal.h>

#include <cstdint>

namespace platform {

struct SpawnRequest {
  const char* path = nullptr;   // zero-terminated UTF-8; searched in PATH when it has no "/"
  char* const* argv = nullptr;  // null-terminated
  char* const* envp = nullptr;  // null-terminated
  int stdin_fd = -1;            // duplicated onto 0, 1, 2 when not negative
  int stdout_fd = -1;
  int stderr_fd = -1;
  int inherited_fd = -1;                  // a close-on-exec descriptor above 2 that the child
                                          // keeps under its own number, when not negative
  int also_inherited_fd = -1;             // another, the same way
  const char* cwd = nullptr;              // changed to in the child when given
  const sigset_t* signal_mask = nullptr;  // the child's mask; the caller's when absent
  bool new_process_group = false;         // the child leads a process group of its own
  bool new_session = false;  // the child leads a session (and a process group) of its own, so
                             // it has no controlling terminal
};

struct Spawned {
  int pid = -1;
  int pidfd = -1;  // readable once the child has ended; close-on-exec and non-blocking
};

// Starts the child with every signal at its default action, except SIGHUP and SIGINT when this
// process ignores them (they stay ignored, as across an exec: nohup, a background start). Returns
// 0 and fills `out`, or an error number (nothing is left running then).
int spawn_process(const SpawnRequest& request, Spawned& out);

// The process descriptor (close-on-exec) of `pid`, non-blocking with `nonblocking`, or -1 with
// errno set. Only the pid of this process, of its parent, or of a child of its own not yet reaped
// is sure to name the process meant.
int open_process_descriptor(int pid, bool nonblocking = false);

// Sends `signal` through the process descriptor. Returns 0 or -1 with errno set (ESRCH once the
// child has been reaped).
int signal_process(int pidfd, int signal);

// Sends `signal` to every member of process group `pgid`. Returns 0 or -1 with errno. Safe only
// while the group's leader is ours and not yet reaped: its zombie keeps the id from reuse.
int signal_process_group(int pgid, int signal);

// Whether the child of `pidfd` has ended, leaving it unreaped: 1 ended, 0 running, -1 with errno.
int process_has_ended(int pidfd);

// Reaps the ended child of `pidfd` without blocking. Returns 1 with its exit code (status 0-255,
// or minus the signal number for a child ended by a signal), 0 when it still runs, -1 with errno.
int reap_process(int pidfd, int32_t& exit_code);

// Blocks until the child of `pidfd` has ended and reaps it. Returns 0 or -1 with errno.
int wait_and_reap_process(int pidfd);

// The exit code of a wait status word: the status, or minus the signal that ended the child.
int32_t exit_code_of_status(int status);

}  // namespace platform
