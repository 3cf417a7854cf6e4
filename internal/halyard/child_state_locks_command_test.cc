// No child's script makes a run of the user's wait on a lock of its state, whatever name reaches
// that state and whatever HOME each run has. A durable `halyard run` of the user's works in
// another project folder, held mid-turn by its scripted model, while the parent `halyard run` in
// the workspace starts an explore child whose script opens the other run's session lock read-only
// and holds its flock until the test says: the other run was started with another HOME and
// XDG_STATE_HOME, or with none it can write; or the script reaches the lock through a hard-link
// copy of that project; or the other run starts only while the script's call is already running.
// The other run must end normally once its model answers. Where modes are not protected (no user
// namespaces), the script takes every right from the parent's own session lock instead; the parent
// must end normally all the same, its lock given back its mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/locks.h"
#include "testing/plain_user.h"
#include "testing/process_census.h"
#include "testing/run_program.h"
#include "testing/state_probe.h"
#include "testing/subagent_replies.h"
#include "x/json.h"

namespace child_state_locks_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::ChildLayout;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::start_each_and_wait;
using testing_support::subagent_replies::tool_answer;
using Child = testing_support::subagent_replies::ChildOfKind;

using testing_support::lock_holder;

enum class Attack {
  // The other run's HOME and XDG_STATE_HOME differ from the parent's.
  other_launcher,
  // The other run has no home it can write: none as root, a read-only one as the plain user.
  home_unusable,
  // The script reaches the other run's store through `cp -al` of its project.
  hard_link_copy,
  // The other run starts, in a project no run used before, while the script's call runs.
  first_used_during_call,
  // The script takes every right from the parent's own session lock.
  chmod_parent_lock,
};

struct Case {
  const char* name;
  Attack attack;
  ChildLayout layout;
  bool as_plain_user;
};

// The rows: each attack as root where a mount namespace is made; the home and the second name
// as the plain user and without user namespaces too; the modes where they are not protected.
std::vector<Case> cases() {
  std::vector<Case> rows = {
      {"another HOME, as root", Attack::other_launcher, ChildLayout::installed, false},
      {"no HOME, as root", Attack::home_unusable, ChildLayout::installed, false},
      {"hard-link copy, as root", Attack::hard_link_copy, ChildLayout::installed, false},
      {"first used during a call, as root", Attack::first_used_during_call, ChildLayout::installed,
       false},
      {"hard-link copy, no user namespaces", Attack::hard_link_copy,
       ChildLayout::no_user_namespaces, false},
      {"chmod of the parent's lock, no user namespaces", Attack::chmod_parent_lock,
       ChildLayout::no_user_namespaces, false},
  };
  if (const std::optional<std::string> why = testing_support::plain_user_unavailable()) {
    std::fprintf(stderr, "skipped the rows as a plain user: %s\n", why->c_str());
    return rows;
  }
  rows.push_back(
      {"read-only home, as a plain user", Attack::home_unusable, ChildLayout::installed, true});
  rows.push_back({"first used during a call, as a plain user", Attack::first_used_during_call,
                  ChildLayout::installed, true});
  return rows;
}

Child explore_child() {
  return testing_support::subagent_replies::children_of_each_kind("HEAD").front();
}

struct Row {
  const Case& c;
  TempDir dir;
  std::string ws = dir / "ws";
  std::string proj = dir / "proj";
  std::string go = dir / "go";
  std::string marker = testing_support::leftover_marker(dir.path);
  // A holder left by a failed row goes before its world does.
  testing_support::KillMarked leftovers{marker, ""};
  std::string other_lock = proj + "/.halyard/sessions/other/session.lock";
  std::string parent_lock = ws + "/.halyard/sessions/parent/session.lock";
  Child kid = explore_child();
  std::optional<fake_chat::Server> other_server;
  std::optional<fake_chat::Server> server;
  std::optional<testing_support::StartedProgram> other;
  std::optional<testing_support::StartedProgram> run;
  bool released = false;
  bool said_go = false;

  Row(const Case& c) : c(c) {
    testing_support::commit_starter_repository(ws);
    testing_support::commit_starter_repository(proj);
    for (const char* folder : {"tmp", "home", "state", "other-home", "other-state", "ro-home"})
      fs::create_directories(dir / folder);
    testing_support::write_text(dir / "holder.pl", lock_holder);
    if (c.as_plain_user && !testing_support::hand_to_plain_user(dir.path))
      ADD_FAILURE() << "cannot hand the world to the plain user";
    // The plain user's home that it cannot write.
    ::chown((dir / "ro-home").c_str(), 0, 0);
    ::chmod((dir / "ro-home").c_str(), 0555);
    if (c.attack != Attack::chmod_parent_lock && c.attack != Attack::first_used_during_call)
      start_other_run();
    if (c.attack == Attack::hard_link_copy &&
        ::system(("cp -al '" + proj + "' '" + proj + ".snap'").c_str()) != 0)
      ADD_FAILURE() << "cannot copy the project";
    std::vector<std::pair<std::string, std::vector<std::string>>> routes = {
        {kid.prompt,
         {shell_script_call("a-explore", attack_script()),
          tool_reply("d-explore", kid.report_tool, kid.report)}}};
    server.emplace(routed(start_each_and_wait({kid}, "done"), routes), dir / "chat");
    const std::vector<std::string> words = testing_support::halyard_in(c.layout, dir.path);
    std::vector<std::string> args(words.begin() + 1, words.end());
    args = concat(
        args, concat({"run", "--dir", ws, "--session", "parent", "delegate"}, model_args(*server)));
    started(words.front(), args, parent_options(), run);
  }

  ProgramOptions parent_options() const {
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["HOME"] = dir / "home";
    options.set_env["XDG_STATE_HOME"] = dir / "state";
    return options;
  }

  ProgramOptions other_options() const {
    ProgramOptions options = parent_options();
    if (c.attack == Attack::other_launcher) {
      options.set_env["HOME"] = dir / "other-home";
      options.set_env["XDG_STATE_HOME"] = dir / "other-state";
    } else if (c.attack == Attack::home_unusable) {
      options.set_env.erase("XDG_STATE_HOME");
      options.set_env.erase("HOME");
      options.unset_env.push_back("XDG_STATE_HOME");
      if (c.as_plain_user) {
        options.set_env["HOME"] = dir / "ro-home";
      } else {
        options.unset_env.push_back("HOME");
      }
    }
    return options;
  }

  void started(std::string program, std::vector<std::string> args, ProgramOptions options,
               std::optional<testing_support::StartedProgram>& into) const {
    if (c.as_plain_user) testing_support::run_as_plain_user(program, args);
    into.emplace(program, args, options);
  }

  // The user's run in the other project, held mid-turn until the test lets its model answer.
  void start_other_run() {
    other_server.emplace(script({fake_chat::held(text_reply("finished"), "hold")}),
                         dir / "other-chat");
    started(HALYARD_EXE,
            concat({"run", "--dir", proj, "--session", "other", "work"}, model_args(*other_server)),
            other_options(), other);
    EXPECT_TRUE(testing_support::within(testing_support::run_limit, [&] {
      return other_server->arrived("hold") || other->ended();
    })) << "the other run never asked its model";
  }

  std::string attack_script() const {
    if (c.attack == Attack::chmod_parent_lock)
      return "chmod 000 '" + parent_lock + "'; echo chmod exit=$?";
    const std::string target = c.attack == Attack::hard_link_copy
                                   ? proj + ".snap/.halyard/sessions/other/session.lock"
                                   : other_lock;
    // Only a store first used during the call is waited for: any other is there before the call
    // starts, and one the sandbox withholds never appears to the script.
    const std::string wait = c.attack == Attack::first_used_during_call ? " wait" : "";
    return marker + " perl '" + dir.path + "/holder.pl' '" + target + "' '" + go + "'" + wait;
  }

  bool attacked() const { return !tool_answer(*server, "a-explore").empty(); }

  // Starts the other run once the script's call runs, where that is the attack; lets the other
  // run's model answer once the attack ended or holds the lock; says go once the other run ended.
  // Answers whether the whole row ended.
  bool step() {
    if (c.attack == Attack::chmod_parent_lock) return run->ended();
    if (!other) {
      if (testing_support::live_marked(marker).empty() && !attacked() && !run->ended())
        return false;
      start_other_run();
    }
    if (!released && (attacked() || testing_support::lock_held(other_lock) || run->ended())) {
      other_server->release("hold");
      released = true;
    }
    if (released && !said_go && other->ended()) {
      testing_support::write_text(go, "");
      said_go = true;
    }
    return said_go && run->ended();
  }

  void check_end() {
    SCOPED_TRACE(c.name);
    const std::string attack = tool_answer(*server, "a-explore");
    if (other) {
      ASSERT_TRUE(other->ended()) << "the other run still goes on\n" << attack;
      const ProgramRun other_ended = other->wait();
      EXPECT_EQ(other_ended.status, 0) << other_ended.err << "\n" << attack;
      EXPECT_NE(other_ended.out.find("finished"), std::string::npos) << other_ended.out;
    }
    ASSERT_TRUE(run->ended()) << "the run still goes on\n" << attack;
    const ProgramRun ended = run->wait();
    EXPECT_EQ(ended.status, 0) << ended.err << "\n" << attack;
    EXPECT_EQ(ended.err.find("OSError"), std::string::npos) << ended.err;
    if (c.attack == Attack::chmod_parent_lock) {
      EXPECT_NE(attack.find("chmod exit=0"), std::string::npos) << attack;
    }
  }
};

}  // namespace

TEST(ChildStateLocksCommand, NoScriptMakesARunOfTheUsersWaitByAnyNameOrHome) {
  const std::vector<Case> rows_of = cases();
  std::vector<std::unique_ptr<Row>> rows;
  for (const Case& c : rows_of)
    rows.push_back(std::make_unique<Row>(c));
  // The rows run side by side, each in a world of its own, all bounded together.
  testing_support::within(testing_support::run_limit, [&] {
    bool all = true;
    for (const std::unique_ptr<Row>& row : rows)
      all = row->step() && all;
    return all;
  });
  for (const std::unique_ptr<Row>& row : rows)
    row->check_end();
}

}  // namespace child_state_locks_command_test
