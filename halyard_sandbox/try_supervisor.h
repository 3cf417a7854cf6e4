// halyard-sandbox --try-supervisor DIR: whether a script's mode and owner changes can be handed to
// the supervisor (platform/folder_modes.h) here, tried as the sandbox hands them where no mount
// namespace can be made: the supervisor started, the filter that hands every change to it
// installed, the capabilities a script keeps kept, and then a program of its own executed under
// the filter (halyard-sandbox --try-supervised-calls DIR), whose memory the supervisor reads as
// it reads a script's. That program makes a file in DIR, the one place the supervisor is told of,
// changes its mode by its path, and asks for a change of the folder above DIR, which must be
// refused.
//
// It exits 0 where the supervisor made the one and refused the other; 1, with one line on standard
// error, where no supervisor can be had for good (the system refuses a filter with one: a kernel
// before 5.0, a filter of the environment, a supervisor already over this process; or the
// supervisor cannot read a script's calls: a ptrace policy, a /proc that does not show them; or it
// ended before it answered, as where the environment kills one of its calls);
// exit_setup_failed (71), with one line, where the try itself failed (a process or memory limit).
// A filter of the environment that kills what makes one of its calls ends it by that signal.
#pragma once

namespace halyard_sandbox {

// The exit status of a try that found that no supervisor can be had here.
inline constexpr int exit_no_supervisor = 1;

[[noreturn]] void try_supervisor(const char* dir);

// The program the try executes under the filter.
[[noreturn]] void try_supervised_calls(const char* dir);

}  // namespace halyard_sandbox
