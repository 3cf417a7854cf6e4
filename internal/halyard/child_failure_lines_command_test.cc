// Why a child failed, as its parent's model and the user read it. A real durable `halyard run`
// whose scripted model starts an explore child and waits for it: the child's result cannot be read
// (its user closed the results folder while the child ran), its model request is refused (API
// error 400), or it cannot start and its last output line carries terminal controls. The model's
// answer to the wait and the user's line on standard error give the cause in words: no raw error
// form (OSError(…), Failure(…)), no escape sequence or residue of one, no C1 or bidirectional
// control, and for a last line of escapes alone the line before it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_layouts.h"
#include "testing/plain_user.h"
#include "testing/run_program.h"
#include "testing/subagent_replies.h"
#include "testing/subagent_world.h"

namespace child_failure_lines_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using agent_subagent::test_world::held;
using agent_subagent::test_world::write_text;
using testing_support::TempDir;
using testing_support::subagent_replies::line_starting;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::start_child;
using testing_support::subagent_replies::wait_for_child;

constexpr const char* explore_prompt = "You are Skerry in explore mode";

// The parent starts the explore child "look" ("c1"), waits for it ("c2") and answers.
std::string parent_and_child(const std::vector<std::string>& child) {
  return routed({start_child("c1", "explore", "look"), wait_for_child("c2", "explore", "look"),
                 text_reply("parent done")},
                {{explore_prompt, child}});
}

// No escape, C1 or bidirectional control, raw or escaped as JSON writes it.
void no_controls(const std::string& seen) {
  for (const char* raw :
       {"\x1b", "\xc2\x9b", "\xe2\x80\xae", "\\u001b", "\\u009b", "\\u202e", "[0m"})
    EXPECT_EQ(seen.find(raw), std::string::npos) << raw << " in: " << seen;
}

// Nothing a terminal or a model would take for more than words: no raw error form, no control.
void only_words(const std::string& seen) {
  for (const char* raw : {"OSError(", "Failure(", "@fs."})
    EXPECT_EQ(seen.find(raw), std::string::npos) << raw << " in: " << seen;
  no_controls(seen);
}

// A workspace, and a temporary folder, home and state folder of the run's own, below one folder;
// the whole handed to the plain user where it runs as one.
struct World {
  TempDir dir;
  std::string ws = dir / "ws";
  bool as_plain_user;

  explicit World(bool as_plain_user) : as_plain_user(as_plain_user) {
    write_text(ws + "/src/main.txt", "one\n");
    for (const char* folder : {"tmp", "home", "state"})
      fs::create_directories(dir / folder);
    if (as_plain_user && !testing_support::hand_to_plain_user(dir.path))
      ADD_FAILURE() << "cannot hand the world to the plain user";
  }

  testing_support::StartedProgram start(const std::string& program,
                                        const std::vector<std::string>& words) const {
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["HOME"] = dir / "home";
    options.set_env["XDG_STATE_HOME"] = dir / "state";
    std::string run = program;
    std::vector<std::string> args = concat(words, {"--dir", ws});
    if (as_plain_user) testing_support::run_as_plain_user(run, args);
    return testing_support::StartedProgram(run, args, options);
  }
};

}  // namespace

// As a plain user, the results folder of the parent's session closed (chmod 000) while the child
// runs: the child cannot leave its result there, and the parent cannot read it. The model and the
// user read that its result could not be read, with the folder and what refuses it, in words.
TEST(ChildFailureLinesCommand, AResultThatCannotBeReadIsSaidInWords) {
  if (const std::optional<std::string> why = testing_support::plain_user_unavailable())
    GTEST_SKIP() << *why;
  World world(true);
  const std::string results = world.ws + "/.halyard/sessions/parent/scratch/subagent-results";
  fake_chat::Server server(
      parent_and_child({held(text_reply("the child's answer"), "child"), text_reply("again")}),
      world.dir / "chat");
  testing_support::StartedProgram run =
      world.start(HALYARD_EXE, concat({"run", "--session", "parent", "look"}, model_args(server)));
  ASSERT_TRUE(testing_support::within(testing_support::run_limit,
                                      [&] { return server.arrived("child") || run.ended(); }));
  fs::permissions(results, fs::perms::none);
  server.release("child");
  const ProgramRun ran = run.wait();
  fs::permissions(results, fs::perms::owner_all);
  EXPECT_EQ(ran.status, 0) << ran.err;

  const std::string cause = "(Permission denied): the modes of its folder " + results +
                            " (0000) do not let its owner into it";
  const std::string waited = tool_answer(server, "c2");
  EXPECT_NE(waited.find("failed: its result could not be read: " + results + "/"),
            std::string::npos)
      << waited;
  EXPECT_NE(waited.find(cause), std::string::npos) << waited;
  const std::string said = line_starting(ran.err, "tool error: look: ");
  EXPECT_NE(said.find("failed: its result could not be read: " + results + "/"), std::string::npos)
      << ran.err;
  EXPECT_TRUE(said.ends_with(cause)) << ran.err;
  for (const std::string* seen : {&waited, &ran.err})
    only_words(*seen);
}

// The service refuses the child's model request (API error 400): the model and the user read that
// its model request failed and the service's words, not the failure's debug form.
TEST(ChildFailureLinesCommand, AModelRequestRefusedIsSaidInWords) {
  World world(false);
  const std::string refused =
      R"({"status":400,"body":"{\"error\":{\"message\":\"the context is too long\"}}"})";
  fake_chat::Server server(parent_and_child({refused}), world.dir / "chat");
  const ProgramRun ran =
      world.start(HALYARD_EXE, concat({"run", "--session", "parent", "look"}, model_args(server)))
          .wait();
  EXPECT_EQ(ran.status, 0) << ran.err;

  const std::string words = "failed: its model request failed: DeepSeek API error 400: ";
  const std::string service = "the context is too long";
  const std::string waited = tool_answer(server, "c2");
  const std::string said = line_starting(ran.err, "tool error: look: ");
  for (const std::string* seen : {&waited, &said}) {
    EXPECT_NE(seen->find(words), std::string::npos) << *seen;
    EXPECT_NE(seen->find(service), std::string::npos) << *seen;
  }
  for (const std::string* seen : {&waited, &ran.err})
    only_words(*seen);
}

// A child that cannot start: its halyard-contain writes a reason with terminal controls in it, or
// a reason and then a line of escapes alone, and exits 71. The reason reaches the model and the
// user as words: escape sequences gone whole (the 8-bit CSI too), C1 and bidirectional controls
// gone, and a last line of escapes alone counts as blank.
TEST(ChildFailureLinesCommand, AChildsLastLineIsItsWords) {
  struct Row {
    const char* name;
    const char* printed;  // printf's format, on standard error
  } rows[] = {
      {"an 8-bit CSI", "halyard-contain: cannot map\\302\\23331m this user\\n"},
      {"a right-to-left override", "halyard-contain: cannot map\\342\\200\\256 this user\\n"},
      {"colours", "halyard-contain: cannot \\033[1;31mmap\\033[0m this user\\n"},
      {"a line of escapes alone after the reason",
       "halyard-contain: cannot map this user\\n\\033[0m\\033[2K\\302\\2330m\\n"},
      {"a title and a line of escapes alone",
       "\\033]0;title\\007halyard-contain: cannot map this user\\n\\033[?25h\\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World world(false);
    const std::string halyard = testing_support::halyard_without_contain(world.dir.path);
    const std::string contain = world.dir / "bin/halyard-contain";
    write_text(contain, "#!/bin/sh\nprintf '" + std::string(row.printed) + "' >&2\nexit 71\n");
    fs::permissions(contain, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fake_chat::Server server(parent_and_child({text_reply("never asked")}), world.dir / "chat");
    const ProgramRun ran =
        world.start(halyard, concat({"run", "--session", "parent", "look"}, model_args(server)))
            .wait();
    EXPECT_EQ(ran.status, 0) << ran.err;

    const std::string reason = ": halyard-contain: cannot map this user";
    const std::string waited = tool_answer(server, "c2");
    EXPECT_NE(waited.find("exited with code 71"), std::string::npos) << waited;
    EXPECT_NE(waited.find(reason + "\n"), std::string::npos) << waited;
    const std::string said = line_starting(ran.err, "tool error: look: ");
    EXPECT_NE(said.find("exited with code 71"), std::string::npos) << ran.err;
    EXPECT_TRUE(said.ends_with(reason)) << ran.err;
    for (const std::string& request : server.requests())
      no_controls(request);
    for (const std::string* seen : {&waited, &ran.err})
      only_words(*seen);
  }
}

}  // namespace child_failure_lines_command_test
