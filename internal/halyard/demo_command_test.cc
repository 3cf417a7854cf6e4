// The first command of the README: without arguments `scripts/run.sh` hands the program it built to
// scripts/demo.sh, which must run one real turn with no model key and end with status 0.
#include <gtest/gtest.h>

#include <string>

#include "testing/process_run.h"

namespace demo_command_test {

namespace {

TEST(DemoCommand, RunsOneTurnAgainstTheFakeWithoutAKey) {
  testing_support::ProgramOptions options;
  options.unset_env = testing_support::machine_settings;
  options.cwd = HALYARD_SOURCE_DIR;
  testing_support::ProgramRun run =
      testing_support::run_program("/bin/bash", {"scripts/demo.sh", HALYARD_EXE}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "hi from the fake\n") << run.err;
  EXPECT_NE(run.err.find("session "), std::string::npos) << run.err;
}

}  // namespace

}  // namespace demo_command_test
