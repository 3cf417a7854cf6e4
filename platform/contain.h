#pragma once
// A program run so that nothing it starts outlives it. Three processes: the caller (the outer),
// the init of a new pid namespace, and the program, the init's only child. The init reaps every
// orphan of the namespace as it ends, forwards SIGTERM, SIGINT and SIGHUP to the program, and
// exits once the program has ended, which makes the kernel kill whatever else is left in the
// namespace. The outer forwards the same signals to the init, waits for it and ends as the
// program ended (its exit status, or its signal): the outer's end therefore means that every
// process the program started is gone. Killing the outer kills the init too (a parent-death
// signal), so a killed outer never leaves the namespace alive.
//
//   platform::contain(argv + 1, "halyard-contain", "HALYARD_KEY_FD");  // never returns

namespace platform {

// Runs `argv` contained; where no pid namespace can be made (no privilege and no user
// namespace, or none this user may be mapped in), execs it in this process's place. Failures are
// said on stderr after `who` and end the process with status 71 (127 when the program cannot
// start). The descriptor whose number `private_fd_env` names stays open only in the program.
[[noreturn]] void contain(char** argv, const char* who, const char* private_fd_env);

}  // namespace platform
