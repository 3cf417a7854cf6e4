/*
 * Checks how the first process argument becomes a path for restarting the program, and how that
 * path becomes a command, with the coroutine driven to its end by self().
 */
#include "internal/halyard/setup/launch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/loop.h"

namespace {

namespace stdfs = std::filesystem;
namespace setup = internal::halyard::setup;

std::string self(std::vector<std::string> arguments) {
  std::string path;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    path = co_await setup::self_executable(std::move(arguments));
  });
  return path;
}

TEST(SelfExecutable, BareNamesStayRelativePathsBecomeCanonical) {
  EXPECT_EQ(self({}), "halyard");
  EXPECT_EQ(self({"halyard", "run"}), "halyard");
  testing_support::TempDir t;
  stdfs::create_directories(t / "bin");
  // An empty file is enough, since realpath needs the path to exist, not to be executable.
  std::ofstream(t / "bin/halyard") << "";
  const stdfs::path before = stdfs::current_path();
  // The relative arguments resolve against the working directory, which the whole process shares,
  // so it is put back at the end.
  stdfs::current_path(t.path);
  EXPECT_EQ(self({"./bin/halyard"}), stdfs::canonical(t / "bin/halyard").string());
  EXPECT_EQ(self({"./bin/missing"}), "./bin/missing");
  stdfs::current_path(before);
}

TEST(WorkflowLaunch, WasmRunsUnderTarnrun) {
  const setup::WorkflowLaunch wasm = setup::workflow_launch("/opt/x/halyard.wasm");
  EXPECT_EQ(wasm.program, "tarnrun");
  EXPECT_EQ(wasm.prefix, (std::vector<std::string>{"/opt/x/halyard.wasm", "--"}));
  const setup::WorkflowLaunch native = setup::workflow_launch("/usr/bin/halyard");
  EXPECT_EQ(native.program, "/usr/bin/halyard");
  EXPECT_TRUE(native.prefix.empty());
}

}  // namespace
