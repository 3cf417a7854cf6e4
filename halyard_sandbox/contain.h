#pragma once
// halyard-sandbox --contain PROGRAM [ARGUMENT...]: runs PROGRAM as the only child of the init of
// a pid namespace of its own, so that nothing PROGRAM starts outlives it.

namespace halyard_sandbox {

// `argv` starts at PROGRAM; returns the exit status for main (or ends the process with PROGRAM's
// signal).
int contain_main(int argc, char** argv);

}  // namespace halyard_sandbox
