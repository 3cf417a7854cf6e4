#include "platform/contain.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "platform/pid_namespace.h"

namespace platform {

namespace {

constexpr int exit_setup_failed = 71;
constexpr int exit_not_started = 127;

// What the three processes share: set once before the first fork.
struct Containment {
  char** argv;
  const char* who;
  const char* private_fd_env;
  sigset_t original_mask;
};

[[noreturn]] void give_up(const Containment& c, const char* what) {
  fprintf(stderr, "%s: %s: %s\n", c.who, what, strerror(errno));
  exit(exit_setup_failed);
}

// The signals both supervisors take through sigwaitinfo: they stay blocked from before the first
// fork, so none that arrives while a child starts is lost.
sigset_t supervised_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
    sigaddset(&set, signal);
  return set;
}

// Waits until a child of this process may have ended (SIGCHLD), passing every stop that arrives
// meanwhile on to `stopped`.
void await_child_signal(pid_t stopped) {
  const sigset_t signals = supervised_signals();
  while (true) {
    siginfo_t info;
    if (sigwaitinfo(&signals, &info) < 0) continue;
    if (info.si_signo == SIGCHLD) return;
    kill(stopped, info.si_signo);
  }
}

// The supervisors pass the private descriptor down and then drop their own copies, so only the
// program can read it.
void close_private_descriptor(const Containment& c) {
  const char* number = getenv(c.private_fd_env);
  if (number == nullptr) return;
  char* end = nullptr;
  const long fd = strtol(number, &end, 10);
  if (end == number || *end != '\0' || fd <= STDERR_FILENO || fd > 1'000'000) return;
  close(static_cast<int>(fd));
}

[[noreturn]] void exec_program(const Containment& c) {
  sigprocmask(SIG_SETMASK, &c.original_mask, nullptr);
  execvp(c.argv[0], c.argv);
  fprintf(stderr, "%s: cannot run %s: %s\n", c.who, c.argv[0], strerror(errno));
  _exit(exit_not_started);
}

// Starts the program of `argv` with the caller's signal mask; -1 (said on stderr) when it cannot.
// Spawned rather than forked: a fork copies this process's page tables, which costs a child's
// start several milliseconds on some virtual machines. The supervision pipes close on exec.
pid_t spawn_program(const Containment& c) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setsigmask(&attributes, &c.original_mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t program = -1;
  const int failed = posix_spawnp(&program, c.argv[0], nullptr, &attributes, c.argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (failed == 0) return program;
  fprintf(stderr, "%s: cannot run %s: %s\n", c.who, c.argv[0], strerror(failed));
  return -1;
}

// Ends this process the way the wait status `status` says its program ended.
[[noreturn]] void end_like(int status) {
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  // The program's core, if it left one, was written already; this process has none to add.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);
}

// Pid 1 of the namespace: starts the program, reaps everything, and reports the program's wait
// status on `status_out` once it has ended. Its own exit then ends the rest of the namespace.
[[noreturn]] void run_init(const Containment& c, int outer_alive, int status_out) {
  // The outer may have been killed before the parent-death signal was armed; its end of the
  // pipe closing tells.
  if (die_with_parent() != 0) _exit(exit_setup_failed);
  pollfd outer{outer_alive, POLLIN, 0};
  if (poll(&outer, 1, 0) != 0) _exit(exit_setup_failed);
  // A signal meant for the outer's process group reaches the program once, through the outer.
  setsid();
  setenv(namespace_init_env, "1", 1);

  const pid_t program = spawn_program(c);
  if (program < 0) _exit(exit_not_started);
  close_private_descriptor(c);

  while (true) {
    await_child_signal(program);
    int status = 0;
    for (pid_t ended; (ended = waitpid(-1, &status, WNOHANG)) > 0;) {
      if (ended != program) continue;
      // A short write leaves the outer to end like this init did, by exit status 0: a pipe
      // of this size takes the few bytes whole.
      [[maybe_unused]] const ssize_t written = write(status_out, &status, sizeof status);
      _exit(0);
    }
  }
}

// The outer: waits for the init, passing the forwarded signals on, and ends like the program.
[[noreturn]] void supervise(pid_t init, int status_in) {
  int init_status = 0;
  do {
    await_child_signal(init);
  } while (waitpid(init, &init_status, WNOHANG) != init);
  int program_status = 0;
  ssize_t got;
  do {
    got = read(status_in, &program_status, sizeof program_status);
  } while (got < 0 && errno == EINTR);
  // An init that ended without a report was killed, and the program with it.
  end_like(got == sizeof program_status ? program_status : init_status);
}

}  // namespace

void contain(char** argv, const char* who, const char* private_fd_env) {
  Containment c{argv, who, private_fd_env, {}};
  const sigset_t signals = supervised_signals();
  sigprocmask(SIG_BLOCK, &signals, &c.original_mask);

  // A filter of the environment may kill what calls unshare rather than refuse the call, and root
  // without capabilities may enter a user namespace but not map itself there, which would leave
  // this process in it as nobody: a short child tries it all first, and where it cannot the
  // program runs uncontained, as on a refusal.
  if (!pid_namespace_possible()) exec_program(c);
  const int entered = enter_new_pid_namespace();
  if (entered == -2) give_up(c, "cannot map this user into a new user namespace");
  if (entered != 0) exec_program(c);

  int outer_alive[2];
  int status[2];
  if (pipe2(outer_alive, O_CLOEXEC) != 0 || pipe2(status, O_CLOEXEC) != 0)
    give_up(c, "cannot make the supervision pipes");
  const pid_t init = fork();
  if (init < 0) give_up(c, "cannot start the namespace's init");
  if (init == 0) {
    close(outer_alive[1]);
    close(status[0]);
    run_init(c, outer_alive[0], status[1]);
  }
  close(outer_alive[0]);
  close(status[1]);
  close_private_descriptor(c);
  supervise(init, status[0]);
}

}  // namespace platform
