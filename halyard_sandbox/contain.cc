// halyard-sandbox --contain PROGRAM [ARGUMENT...]
//
// Three processes: this one (the outer), the init of a new pid namespace, and PROGRAM, the init's
// child. The init reaps every orphan of the namespace as it ends, forwards SIGTERM, SIGINT and
// SIGHUP to PROGRAM, and exits once PROGRAM has ended, which makes the kernel kill whatever else
// is left in the namespace. The outer forwards the same signals to the init, waits for it and
// ends as PROGRAM ended (its exit status, or its signal): the outer's end therefore means that
// every process PROGRAM started is gone. Killing the outer kills the init too (a parent-death
// signal), so a killed outer never leaves the namespace alive; whoever must know that everything
// is gone kills the init itself and waits for it, as a kill of the outer's descendants does.
//
// Where no pid namespace can be made (no privilege and no user namespaces), PROGRAM is run in
// this process's place, as it would be started without this program.
#include "halyard_sandbox/contain.h"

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

#include "agent_subrun/key_handover.h"
#include "platform/pid_namespace.h"

namespace halyard_sandbox {

namespace {

constexpr int exit_setup_failed = 71;
constexpr int exit_not_started = 127;

[[noreturn]] void give_up(const char* what) {
  fprintf(stderr, "halyard-sandbox: %s: %s\n", what, strerror(errno));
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

bool forwarded(int signal) {
  return signal == SIGTERM || signal == SIGINT || signal == SIGHUP;
}

// The descriptor a key reaches the run on: the supervisors pass it down and then drop their own
// copies, so only the run can read it.
void close_key_descriptor() {
  const char* number = getenv(agent_subrun::key_handover_env);
  if (number == nullptr) return;
  char* end = nullptr;
  const long fd = strtol(number, &end, 10);
  if (end == number || *end != '\0' || fd <= STDERR_FILENO || fd > 1'000'000) return;
  close(static_cast<int>(fd));
}

[[noreturn]] void exec_program(char** argv, const sigset_t& original_mask) {
  sigprocmask(SIG_SETMASK, &original_mask, nullptr);
  execvp(argv[0], argv);
  fprintf(stderr, "halyard-sandbox: cannot run %s: %s\n", argv[0], strerror(errno));
  _exit(exit_not_started);
}

// Starts PROGRAM with the signal mask this program was given; -1 (said on stderr) when it cannot.
pid_t spawn_program(char** argv, const sigset_t& original_mask) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setsigmask(&attributes, &original_mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t program = -1;
  const int failed = posix_spawnp(&program, argv[0], nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (failed == 0) return program;
  fprintf(stderr, "halyard-sandbox: cannot run %s: %s\n", argv[0], strerror(failed));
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
[[noreturn]] void run_init(char** argv, const sigset_t& original_mask, int outer_alive,
                           int status_out) {
  // The outer may have been killed before the parent-death signal was armed; its end of the
  // pipe closing tells.
  if (platform::die_with_parent() != 0) _exit(exit_setup_failed);
  pollfd outer{outer_alive, POLLIN, 0};
  if (poll(&outer, 1, 0) != 0) _exit(exit_setup_failed);
  // A signal meant for the outer's process group reaches the program once, through the outer.
  setsid();
  setenv(platform::namespace_init_env, "1", 1);

  // Spawned rather than forked: a fork copies this process's page tables, which costs a child's
  // start several milliseconds on some virtual machines. The supervision pipes close on exec.
  const pid_t program = spawn_program(argv, original_mask);
  if (program < 0) _exit(exit_not_started);
  close_key_descriptor();

  const sigset_t signals = supervised_signals();
  while (true) {
    siginfo_t info;
    if (sigwaitinfo(&signals, &info) < 0) continue;
    if (forwarded(info.si_signo)) {
      kill(program, info.si_signo);
      continue;
    }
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
  const sigset_t signals = supervised_signals();
  int init_status = 0;
  while (true) {
    siginfo_t info;
    if (sigwaitinfo(&signals, &info) < 0) continue;
    if (forwarded(info.si_signo)) {
      kill(init, info.si_signo);
      continue;
    }
    if (waitpid(init, &init_status, WNOHANG) == init) break;
  }
  int program_status = 0;
  ssize_t got;
  do {
    got = read(status_in, &program_status, sizeof program_status);
  } while (got < 0 && errno == EINTR);
  // An init that ended without a report was killed, and the program with it.
  end_like(got == sizeof program_status ? program_status : init_status);
}

}  // namespace

int contain_main(int argc, char** argv) {
  if (argc < 1) {
    fprintf(stderr, "halyard-sandbox: usage: halyard-sandbox --contain PROGRAM [ARGUMENT...]\n");
    return exit_setup_failed;
  }
  const sigset_t signals = supervised_signals();
  sigset_t original_mask;
  sigprocmask(SIG_BLOCK, &signals, &original_mask);

  const int entered = platform::enter_new_pid_namespace();
  if (entered == -2) give_up("cannot map this user into a new user namespace");
  if (entered != 0) exec_program(argv, original_mask);

  int outer_alive[2];
  int status[2];
  if (pipe2(outer_alive, O_CLOEXEC) != 0 || pipe2(status, O_CLOEXEC) != 0)
    give_up("cannot make the supervision pipes");
  const pid_t init = fork();
  if (init < 0) give_up("cannot start the namespace's init");
  if (init == 0) {
    close(outer_alive[1]);
    close(status[0]);
    run_init(argv, original_mask, outer_alive[0], status[1]);
  }
  close(outer_alive[0]);
  close(status[1]);
  close_key_descriptor();
  supervise(init, status[0]);
}

}  // namespace halyard_sandbox
