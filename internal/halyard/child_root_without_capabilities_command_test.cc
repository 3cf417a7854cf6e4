// Child runs started by root holding no capability at all (a container started with every
// capability dropped, a service whose bounding set is empty) where user namespaces can be made:
// since Linux 5.12 such a process may enter a user namespace but not map root into it, so neither
// a pid namespace nor a private mount namespace can be had. A real durable `halyard run`, run as
// uid 0 under setpriv with every capability dropped, whose scripted model starts an explore child
// and a worker, each running one script: in the installed layout and without halyard-contain the
// scripts run, confined as where no user namespace can be made, and the run says so once. And a
// child that cannot start (its halyard-contain says why on standard error and exits 71): the
// parent's model and the user read that line, not an exit status alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "platform/landlock.h"
#include "testing/child_layouts.h"
#include "testing/run_program.h"
#include "testing/subagent_replies.h"
#include "testing/subagent_world.h"

namespace child_root_without_capabilities_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using agent_subagent::test_world::World;
using agent_tool::internal::sandbox::shell_quote;
using testing_support::without_capabilities;
using testing_support::subagent_replies::count_of;
using testing_support::subagent_replies::explore_then_worker;
using testing_support::subagent_replies::line_starting;
using testing_support::subagent_replies::tool_answer;

// What the run starts with: halyard in its bin folder below `dir`, with or without its helpers.
enum class Bin { installed, no_contain, failing_contain };

std::string halyard_for(Bin bin, const std::string& dir) {
  switch (bin) {
    case Bin::no_contain:
      return testing_support::halyard_without_contain(dir);
    case Bin::failing_contain: {
      const std::string halyard = testing_support::halyard_without_contain(dir);
      const std::string contain = dir + "/bin/halyard-contain";
      agent_subagent::test_world::write_text(
          contain,
          "#!/bin/sh\n"
          "printf 'halyard-contain: cannot map this user \\033[31minto\\033[0m a new user "
          "namespace: Operation not permitted\\n' >&2\n"
          "exit 71\n");
      fs::permissions(contain,
                      fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
      return halyard;
    }
    case Bin::installed:
      break;
  }
  return HALYARD_EXE;
}

struct Row {
  const char* name;
  Bin bin;
  // Why the child run is not contained, as the run says it.
  const char* uncontained;
};

}  // namespace

// As root without capabilities, installed and without halyard-contain: each child's script runs
// (its output reaches the parent), confined (it cannot write the parent's workspace); the run says
// once that the sandbox confines less for want of a mount namespace, and once why child runs are
// not contained, and ends well.
TEST(ChildRootWithoutCapabilitiesCommand, ScriptsRunConfinedAsWithoutUserNamespaces) {
  if (platform::landlock_abi_version() < 1) GTEST_SKIP() << "Landlock is not available here";
  if (const std::optional<std::string> why =
          testing_support::root_without_capabilities_unavailable())
    GTEST_SKIP() << *why;
  const Row rows[] = {
      {"installed", Bin::installed,
       "root without capabilities cannot map itself in a user namespace here (the uid_map write "
       "is refused: Operation not permitted)"},
      {"halyard-contain missing", Bin::no_contain, "halyard-contain is missing beside halyard"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World world;
    world.make_repository();
    const std::string dir = world.dir.path;
    const std::string& ws = world.ws;
    fs::create_directories(dir + "/home");
    const std::string intruder = ws + "/src/intruder.txt";
    const std::string script = "echo \"script ran as $(id -u)\"; if (echo x > " +
                               shell_quote(intruder) +
                               ") 2>/dev/null; then echo 'outside: written'; else echo "
                               "'outside: refused'; fi";
    fake_chat::Server server(explore_then_worker(script), dir + "/chat");

    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir + "/tmp";
    options.set_env["HOME"] = dir + "/home";
    const std::vector<std::string> words = without_capabilities(halyard_for(row.bin, dir));
    testing_support::StartedProgram started(
        words.front(),
        concat(std::vector<std::string>(words.begin() + 1, words.end()),
               concat({"run", "--dir", ws, "look around"}, model_args(server))),
        options);
    const std::optional<ProgramRun> run = started.wait_within(testing_support::run_limit);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 0) << run->err;

    EXPECT_EQ(count_of(run->err,
                       "warning: the sandbox confines less on this machine (no private mount "
                       "namespace can be made here: the uid_map write is refused here: Operation "
                       "not permitted), so "),
              1u)
        << run->err;
    EXPECT_EQ(count_of(run->err, "warning: the sandbox"), 1u) << run->err;
    EXPECT_EQ(count_of(run->err, "warning: child runs cannot be contained on this machine (" +
                                     std::string(row.uncontained) + ")"),
              1u)
        << run->err;
    EXPECT_EQ(run->err.find("tool error"), std::string::npos) << run->err;
    for (const char* id : {"k1", "k2"}) {
      SCOPED_TRACE(id);
      const std::string answer = tool_answer(server, id);
      EXPECT_NE(answer.find("script ran as 0\n"), std::string::npos) << answer;
      EXPECT_NE(answer.find("outside: refused\n"), std::string::npos) << answer;
      EXPECT_TRUE(answer.starts_with("bdlx sandbox: this script ran less confined: ")) << answer;
    }
    EXPECT_FALSE(fs::exists(intruder));
  }
}

// A child whose start fails before it runs (its halyard-contain writes one line on standard
// error, with terminal controls, and exits 71): the model's wait for it and the user's line both
// name that line, its escape sequences taken out whole, not only the exit status. Whether the child
// ended before its request was written or after, the reason is the same.
TEST(ChildRootWithoutCapabilitiesCommand, AChildThatCannotStartSaysWhy) {
  World world;
  world.make_repository();
  const std::string dir = world.dir.path;
  fs::create_directories(dir + "/home");
  fake_chat::Server server(explore_then_worker("echo script ran"), dir + "/chat");
  ProgramOptions options = with_fake_toolchain(base_options());
  options.set_env["TMPDIR"] = dir + "/tmp";
  options.set_env["HOME"] = dir + "/home";
  testing_support::StartedProgram started(
      halyard_for(Bin::failing_contain, dir),
      concat({"run", "--dir", world.ws, "look around"}, model_args(server)), options);
  const std::optional<ProgramRun> run = started.wait_within(testing_support::run_limit);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 0) << run->err;

  const std::string reason =
      ": halyard-contain: cannot map this user into a new user namespace: Operation not permitted";
  for (const char* id : {"c3", "c4"}) {
    SCOPED_TRACE(id);
    const std::string answer = tool_answer(server, id);
    EXPECT_NE(answer.find("exited with code 71"), std::string::npos) << answer;
    EXPECT_NE(answer.find(reason), std::string::npos) << answer;
    EXPECT_EQ(answer.find('\033'), std::string::npos) << answer;
  }
  for (const char* label : {"look", "notes"}) {
    SCOPED_TRACE(label);
    const std::string said = line_starting(run->err, "tool error: " + std::string(label) + ": ");
    EXPECT_NE(said.find("exited with code 71"), std::string::npos) << run->err;
    EXPECT_TRUE(said.ends_with(reason)) << run->err;
  }
  EXPECT_EQ(run->err.find('\033'), std::string::npos) << run->err;
  EXPECT_TRUE(tool_answer(server, "k1").empty());
}

}  // namespace child_root_without_capabilities_command_test
