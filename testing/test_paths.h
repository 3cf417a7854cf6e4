// Where tests and benchmarks find the source tree, the build tree and the programs built in it.
//
// Every test object is compiled with this header included first (-include), and the values live
// in one small file generated into each build tree. So no test object holds an absolute path of
// its checkout, and a compiler cache shared by several checkouts of the same commit serves all of
// them from one build.
#pragma once

namespace testing_support {

const char* source_dir();
const char* binary_dir();
const char* halyard_program();
const char* sandbox_program();
const char* contain_program();
const char* launch_probe_program();
const char* refuse_calls_program();  // built with the tests

}  // namespace testing_support

#define HALYARD_SOURCE_DIR (::testing_support::source_dir())
#define HALYARD_BINARY_DIR (::testing_support::binary_dir())
#define HALYARD_EXE (::testing_support::halyard_program())
#define HALYARD_SANDBOX_EXE (::testing_support::sandbox_program())
#define HALYARD_CONTAIN_EXE (::testing_support::contain_program())
#define LAUNCH_PROBE (::testing_support::launch_probe_program())
#define REFUSE_CALLS (::testing_support::refuse_calls_program())
