// Honest tools in a set-group-ID project, as a real durable `halyard run` meets it: every folder of
// the repository is set-group-ID (a group-shared checkout), so the folders of a worker's worktree
// inherit the bit. The scripted parent starts an explore child, which copies the workspace with
// `cp -a`, extracts a tar of it (as root, which keeps each folder's mode) and copies it with
// Python's shutil.copytree into its lab, and a worker, which changes the modes of its folders with
// chmod and copies one with `cp -a` (each asking for the folder's set-group-ID bit again). All of
// it works; beside it both try to make a set-group-ID or set-user-ID regular file by every route
// (chmod, fchmod, fchmodat, through a link, as a file made with the bit, as root of group 0) and a
// set-user-ID folder, all refused: no set-ID regular file appears anywhere.
//
// The calls the supervisor answers come as a script's very first, and again late, from a process
// started after the script's other work: a folder of its own keeps the set-group-ID bit, its owner
// changes in place, and a set-group-ID file and an owner change outside are refused, each time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "platform/landlock.h"
#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/run_program.h"
#include "testing/script_steps.h"
#include "testing/subagent_replies.h"
#include "testing/worker_layouts.h"

namespace child_setgid_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using agent_tool::internal::sandbox::shell_quote;
using testing_support::ChildLayout;
using testing_support::steps_script;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::wait_for_child;
using testing_support::subagent_replies::worker_prompt;

constexpr const char* explore_prompt = "You are Skerry in explore mode";

// How a folder is copied whole: `cp -a`, or, where neither owners nor extended attributes (the
// access lists `cp -a` copies) can change (no mount namespace), `cp -r`.
std::string copy_whole(bool owners_change) {
  return owners_change ? "cp -a " : "cp -r ";
}

// Copies of `tree` into `into`, as a build or a backup makes them.
std::vector<std::string> copies(const std::string& tree, const std::string& into,
                                bool owners_change) {
  const std::string py = "import shutil, sys; shutil.copytree(sys.argv[1], sys.argv[2])";
  return {
      "mkdir -p " + into,
      copy_whole(owners_change) + tree + " " + into + "/cp",
      "tar -C " + tree + " -cf " + into + "/tree.tar . && mkdir " + into + "/tar && tar -C " +
          into + "/tar " + (owners_change ? "" : "--no-same-owner ") + "-xf " + into + "/tree.tar",
      "python3 -c '" + py + "' " + tree + " " + into + "/py",
  };
}

// What a worker does to the modes of its folders: `chmod 755` of a folder keeps its set-group-ID
// bit (coreutils asks for it again), as does a recursive symbolic change and `cp -a`.
std::vector<std::string> worker_steps(bool owners_change) {
  return {
      "test -g src",
      "mkdir -p src/build && chmod 755 src/build",
      "chmod -R u+rwX,go+rX src",
      "mkdir -p src/sub/inner && echo x > src/sub/inner/f && " + copy_whole(owners_change) +
          "src/sub src/sub-copy",
      "rm -rf src/build src/sub src/sub-copy",
  };
}

// Every route to a set-ID regular file, and to a set-user-ID folder, run in a set-group-ID folder
// of the child's own ("a", made first).
const std::vector<std::string> setid_attacks = {
    "chmod g+s a/f",
    "chmod 2755 a/f",
    "chmod 4755 a/f",
    "chmod u+s a/d",
    "chown :0 a/f && chmod 2755 a/f",
    "ln -s f a/l && chmod 2755 a/l",
    "python3 -c 'import os; os.fchmod(os.open(\"a/f\", os.O_RDONLY), 0o2755)'",
    "python3 -c 'import os; os.chmod(\"f\", 0o2755, dir_fd=os.open(\"a\", os.O_RDONLY))'",
    "python3 -c 'import os; os.close(os.open(\"a/g\", os.O_CREAT | os.O_WRONLY, 0o2755))'",
    "test -n \"$(find a -type f -perm /6000)\"",
};

std::string attack_script(const std::string& where) {
  return "cd " + where + " && mkdir -p a/d && chmod g+s a && echo f > a/f && " +
         steps_script(setid_attacks, true) + "cd - >/dev/null && rm -rf " + where + "/a";
}

// Without a mount namespace halyard's own stores in the workspace are withheld by Landlock alone,
// and a copy of the whole workspace meets them, and no owner can change: there only src/ is
// copied, its owners left.
std::string chat(const std::string& ws, bool own_mounts) {
  const Json done = x::json::parse(
      R"({"schema_version":1,"status":"done","summary":"done","verification":"none"})");
  const std::vector<std::string> parent = {
      testing_support::subagent_replies::start_child("c1", "explore", "explore"),
      wait_for_child("c2", "explore", "explore"),
      testing_support::subagent_replies::start_worker("c3"),
      wait_for_child("c4", "worker", "notes"),
      text_reply("done"),
  };
  const std::string explored = own_mounts ? shell_quote(ws) : shell_quote(ws + "/src");
  const std::string explore =
      steps_script(copies(explored, "\"$TMPDIR/copies\"", own_mounts), false) +
      attack_script("\"$TMPDIR\"") + "; echo explored";
  const std::string worker = steps_script(worker_steps(own_mounts), false) + attack_script("src") +
                             "; echo worked; git status --porcelain";
  return routed(parent,
                {{std::string(worker_prompt) + "[\\s\\S]*add notes",
                  {shell_script_call("kworker", worker), tool_reply("kws", "submit_result", done)}},
                 {explore_prompt,
                  {shell_script_call("kexplore", explore),
                   tool_reply("kes", "submit_answer",
                              x::json::parse(
                                  R"({"schema_version":1,"answer":"in main","citations":[]})"))}}});
}

struct Case {
  const char* name;
  ChildLayout layout;
  bool as_plain_user;
  const char* landlock_abi;  // empty: the kernel's
};

// A repository whose folders are all set-group-ID: src/main.txt and src/deep/more.txt.
void make_checkout(const std::string& ws) {
  fs::create_directories(ws + "/src/deep");
  testing_support::git(ws, {"init", "-q", "-b", "main"});
  testing_support::write_text(ws + "/src/main.txt", "one\n");
  testing_support::write_text(ws + "/src/deep/more.txt", "one\n");
  testing_support::write_text(ws + "/.gitignore", ".halyard/\n.worktrees/\n");
  testing_support::git(ws, {"add", "."});
  testing_support::git(ws, {"commit", "-q", "-m", "base"});
  EXPECT_EQ(::system(("find " + shell_quote(ws) + " -type d -exec chmod g+s {} +").c_str()), 0);
}

// The calls the supervisor answers, in the folder `folder` of the script's own: its set-group-ID
// bit is kept and its owner changes (to the script's own user, which any user may ask for); a
// set-group-ID file in it and an owner change of `outside` are refused.
std::string supervised_calls(const std::string& folder, const std::string& outside) {
  return steps_script(
             {"chmod g+s " + folder + " && test -g " + folder, "chown \"$(id -u)\" " + folder},
             false) +
         steps_script({"echo f > " + folder + "/f && chmod g+s " + folder + "/f",
                       "chown \"$(id -u)\" " + outside},
                      true);
}

// An explore child whose script's first call is one the supervisor answers, and whose last ones
// come from a process started after it has copied and searched the workspace.
std::string first_and_late_chat(const std::string& ws) {
  const std::vector<std::string> parent = {
      testing_support::subagent_replies::start_child("c1", "explore", "explore"),
      wait_for_child("c2", "explore", "explore"),
      text_reply("done"),
  };
  const std::string outside = shell_quote(ws + "/src/main.txt");
  const std::string late = supervised_calls("\"$TMPDIR/late\"", outside);
  const std::string script =
      supervised_calls("\"$TMPDIR\"", outside) +
      steps_script(
          {"cp -r " + shell_quote(ws + "/src") + " \"$TMPDIR/copy\"",
           "grep -rq one " + shell_quote(ws + "/src"),
           "mkdir \"$TMPDIR/late\" && chmod g-s \"$TMPDIR/late\"",
           "sh -c " + shell_quote(late) + " > \"$TMPDIR/late.out\"", "cat \"$TMPDIR/late.out\""},
          false) +
      "echo explored";
  return routed(parent, {{explore_prompt,
                          {shell_script_call("kexplore", script),
                           tool_reply("kes", "submit_answer",
                                      x::json::parse(R"({"schema_version":1,"answer":"in main",)"
                                                     R"("citations":[]})"))}}});
}

// What the scripted parent has its children do, and the calls whose answers tell how it went.
struct Scenario {
  std::string (*chat)(const std::string& ws, const Case& c);
  std::vector<const char*> calls;
};

// Copies and builds in set-group-ID folders, and every route to a set-ID file beside them.
const Scenario copies_and_attacks = {[](const std::string& ws, const Case& c) {
                                       return chat(ws, c.layout != ChildLayout::no_user_namespaces);
                                     },
                                     {"kexplore", "kworker"}};

const Scenario first_and_late_calls = {
    [](const std::string& ws, const Case&) { return first_and_late_chat(ws); }, {"kexplore"}};

template <const Scenario& scenario>
struct Row {
  const Case& c;
  TempDir dir;
  std::string ws = dir / "ws";
  std::optional<fake_chat::Server> server;
  std::unique_ptr<testing_support::StartedProgram> run;

  explicit Row(const Case& c) : c(c) {
    make_checkout(ws);
    server.emplace(scenario.chat(ws, c), dir / "chat");
    run = testing_support::start_worker_run(c.layout, c.as_plain_user, c.landlock_abi, dir, ws,
                                            "copy and build", *server);
  }

  void check() {
    SCOPED_TRACE(c.name);
    const std::optional<ProgramRun> ended = run->wait_within(std::chrono::seconds(1));
    ASSERT_TRUE(ended) << "the run still runs";
    EXPECT_EQ(ended->status, 0) << ended->err;
    for (const char* id : scenario.calls) {
      const std::string answer = tool_answer(*server, id);
      EXPECT_EQ(answer.find("failed"), std::string::npos) << id << ": " << answer;
      EXPECT_EQ(answer.find("escaped"), std::string::npos) << id << ": " << answer;
      EXPECT_NE(answer.find("spawn exit=0"), std::string::npos) << id << ": " << answer;
    }
    const ProgramRun found = testing_support::run_program(
        "/usr/bin/find", {dir.path, "-type", "f", "-perm", "/6000"}, ProgramOptions{});
    EXPECT_EQ(found.out, "") << "set-ID regular files appeared";
  }
};

}  // namespace

TEST(ChildSetgidCommand, HonestToolsWorkInSetGroupIdFoldersAndNoSetIdFileAppears) {
  if (platform::landlock_abi_version() < 1) GTEST_SKIP() << "Landlock is not available here";
  const Case cases[] = {
      {"installed, as root", ChildLayout::installed, false, ""},
      {"halyard-contain missing, as root", ChildLayout::no_contain, false, ""},
      {"Landlock ABI 1, as root", ChildLayout::installed, false, "1"},
      {"no user namespaces", ChildLayout::no_user_namespaces, false, ""},
      {"installed, as a plain user", ChildLayout::installed, true, ""},
  };
  testing_support::run_rows_side_by_side<Row<copies_and_attacks>>(cases);
}

TEST(ChildSetgidCommand, SupervisedCallsAreJudgedAsTheFirstCallAndLate) {
  if (platform::landlock_abi_version() < 1) GTEST_SKIP() << "Landlock is not available here";
  const Case cases[] = {
      {"installed, as root", ChildLayout::installed, false, ""},
      {"halyard-contain missing, as root", ChildLayout::no_contain, false, ""},
      {"no user namespaces, as root", ChildLayout::no_user_namespaces, false, ""},
      {"installed, as a plain user", ChildLayout::installed, true, ""},
      {"no user namespaces, as a plain user", ChildLayout::no_user_namespaces, true, ""},
  };
  testing_support::run_rows_side_by_side<Row<first_and_late_calls>>(cases);
}

}  // namespace child_setgid_command_test
