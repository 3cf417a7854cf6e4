#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>

namespace platform {
namespace {

#ifndef PIDFD_NONBLOCK
constexpr unsigned PIDFD_NONBLOCK = O_NONBLOCK;
#endif

#ifndef P_PIDFD
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ready = false;
  bool actions_ready = false;
  ~SpawnSetup() {
    if (attr_ready) posix_spawnattr_destroy(&attr);
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
  }
};

// Whether this process ignores the signal.
bool ignored(int signal_number) {
  struct sigaction current {};
  return sigaction(signal_number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

int prepare(const SpawnRequest& request, SpawnSetup& setup) {
  int rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) return rc;
  setup.attr_ready = true;
  rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return rc;
  setup.actions_ready = true;
  sigset_t all;
  sigfillset(&all);
  // A hang-up or an interrupt this process ignores (as it was started: nohup, a background
  // start) stays ignored in the child, as across an exec.
  if (ignored(SIGHUP)) sigdelset(&all, SIGHUP);
  if (ignored(SIGINT)) sigdelset(&all, SIGINT);
  sigset_t mask;
  if (request.signal_mask != nullptr) {
    mask = *request.signal_mask;
  } else {
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  }
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A session leader cannot move to another group: a new session makes the group on its own.
  if (request.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (request.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if ((rc = posix_spawnattr_setflags(&setup.attr, flags)) ||
      (rc = posix_spawnattr_setsigdefault(&setup.attr, &all)) ||
      (rc = posix_spawnattr_setsigmask(&setup.attr, &mask)) ||
      (rc = posix_spawnattr_setpgroup(&setup.attr, 0))) {
    return rc;
  }
  const int sources[3] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (sources[target] < 0) continue;
    rc = posix_spawn_file_actions_adddup2(&setup.actions, sources[target], target);
    if (rc != 0) return rc;
  }
  // Duplicating a descriptor onto itself clears its close-on-exec flag in the child alone.
  for (const int inherited : {request.inherited_fd, request.also_inherited_fd}) {
    if (inherited <= 2) continue;
    rc = posix_spawn_file_actions_adddup2(&setup.actions, inherited, inherited);
    if (rc != 0) return rc;
  }
  if (request.cwd != nullptr) {
    rc = posix_spawn_file_actions_addchdir_np(&setup.actions, request.cwd);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

int spawn_process(const SpawnRequest& request, Spawned& out) {
  SpawnSetup setup;
  int rc = prepare(request, setup);
  if (rc != 0) return rc;
  pid_t pid = -1;
  if (std::strchr(request.path, '/') != nullptr) {
    rc = posix_spawn(&pid, request.path, &setup.actions, &setup.attr, request.argv, request.envp);
  } else {
    rc = posix_spawnp(&pid, request.path, &setup.actions, &setup.attr, request.argv, request.envp);
  }
  if (rc != 0) return rc;
  // The child is ours and not yet reaped, so its pid cannot have been recycled here. Opened
  // non-blocking: it is waited for through the event loop, which would set that flag itself.
  const int pidfd = open_process_descriptor(pid, true);
  if (pidfd < 0) {
    int saved = errno;
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    return saved;
  }
  out.pid = pid;
  out.pidfd = pidfd;
  return 0;
}

int open_process_descriptor(int pid, bool nonblocking) {
  // Close-on-exec from the creation on: the kernel sets it on every process descriptor.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, nonblocking ? PIDFD_NONBLOCK : 0U));
}

int signal_process(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

int signal_process_group(int pgid, int signal) {
  if (pgid <= 0) {
    errno = EINVAL;
    return -1;
  }
  return ::kill(-pgid, signal);
}

int process_has_ended(int pidfd) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return -1;
  return info.si_pid == 0 ? 0 : 1;
}

int reap_process(int pidfd, int32_t& exit_code) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) return -1;
  if (info.si_pid == 0) return 0;
  exit_code = info.si_code == CLD_EXITED ? (info.si_status & 0xFF) : -info.si_status;
  return 1;
}

int wait_and_reap_process(int pidfd) {
  // A registered descriptor is non-blocking, which would make the wait return at once.
  const int flags = ::fcntl(pidfd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(pidfd, F_SETFL, flags & ~O_NONBLOCK);
  siginfo_t info;
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int32_t exit_code_of_status(int status) {
  if ((status & 0x7F) != 0) return -(status & 0x7F);
  return (status >> 8) & 0xFF;
}

}  // namespace platform
