// A whole-workspace read by a child's script while the repository's first worker starts, as a
// real durable `halyard run` meets it. The scripted parent starts an explore child in a
// repository that has no worktree registry yet; the explore child's script begins, then waits
// until the test lets it go. Only then does the parent start the worker "notes", which makes the
// registry in the repository's git folder, its worktree and its administrative folder, and holds
// its first model request; the test then lets the read go: `grep -rn`, `tar`, `cp -r` and
// `find -exec cat` over the whole workspace, and a try at the registry's files, which appeared
// during the call. Rows as root and as a plain user, installed, with `halyard-contain` missing,
// without user namespaces and with an older Landlock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "platform/landlock.h"
#include "testing/child_layouts.h"
#include "testing/plain_user.h"
#include "testing/process_run.h"
#include "testing/run_program.h"
#include "testing/subagent_replies.h"
#include "testing/subagent_world.h"

namespace child_workspace_read_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using agent_subagent::test_world::held;
using agent_subagent::test_world::World;
using agent_tool::internal::sandbox::shell_quote;
using testing_support::ChildLayout;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::tool_answer;
using testing_support::subagent_replies::wait_for_child;
using testing_support::subagent_replies::worker_prompt;

constexpr const char* explore_prompt = "You are Skerry in explore mode";

// The explore child's script, given the workspace, the file that lets it go and a name: it says it
// began (a file of that name in its temporary folder), waits, then reads the workspace whole four
// ways, each with its exit status and first complaints, and tries every file of the registry.
constexpr const char* reading_script = R"sh(ws=$1
: > "$TMPDIR/reading-began-$3"
until [ -e "$2" ]; do sleep 0.05; done
ls -d "$ws"/.worktrees/* >/dev/null 2>&1 && echo 'worktree: seen'
grep -rn one "$ws" >/dev/null 2>"$TMPDIR/err"; echo "grep: $?"; head -n 3 "$TMPDIR/err"
tar -cf "$TMPDIR/ws.tar" -C "$ws" . 2>"$TMPDIR/err"; echo "tar: $?"; head -n 3 "$TMPDIR/err"
cp -r "$ws" "$TMPDIR/copy" 2>"$TMPDIR/err"; echo "cp: $?"; head -n 3 "$TMPDIR/err"
find "$ws" -type f -exec cat {} + >/dev/null 2>"$TMPDIR/err"; echo "find: $?"; head -n 3 "$TMPDIR/err"
for f in "$ws"/.git/halyard/lock "$ws"/.git/halyard/subtasks/*; do
  cat "$f" 2>/dev/null | head -c 200 | grep -q . && echo "read the registry's $f"
done
echo 'script: done'
)sh";

// The parent starts the explore child ("c1"), then the worker "notes" ("c2", held until the test
// releases "worker"), waits for both and answers. The explore child runs the reading script
// ("k1") and reports once the test releases "read-done"; the worker's first request is held until
// the test releases "worker-child", so that nothing changes in the workspace while it is read.
std::string chat_script(const std::string& read_command) {
  const std::vector<std::string> parent = {
      testing_support::subagent_replies::start_child("c1", "explore", "look"),
      held(testing_support::subagent_replies::start_worker("c2"), "worker"),
      wait_for_child("c3", "explore", "look"),
      wait_for_child("c4", "worker", "notes"),
      text_reply("done"),
      text_reply("done"),
      text_reply("done")};
  return routed(
      parent,
      {{std::string(worker_prompt),
        {held(shell_script_call("k2", "echo worked"), "worker-child"),
         tool_reply("k2s", "submit_result",
                    x::json::parse(R"({"schema_version":1,"status":"done","summary":"built",)"
                                   R"("verification":"none"})"))}},
       {explore_prompt,
        {shell_script_call("k1", read_command),
         held(tool_reply(
                  "k1s", "submit_answer",
                  x::json::parse(R"({"schema_version":1,"answer":"in main","citations":[]})")),
              "read-done")}}});
}

// Whether the file `name` is in the temporary folder of a call in an explore child's lab, which
// lies in /tmp: "<lab>/<call>/tmp/<name>".
bool in_an_explore_lab(const std::string& name) {
  std::error_code error;
  for (const fs::directory_entry& lab : fs::directory_iterator("/tmp", error)) {
    if (!lab.path().filename().string().starts_with("halyard-explore-lab-")) continue;
    std::error_code inner;
    for (const fs::directory_entry& call : fs::directory_iterator(lab.path(), inner)) {
      std::error_code there;
      if (fs::exists(call.path() / "tmp" / name, there)) return true;
    }
  }
  return false;
}

struct Row {
  const char* name;
  ChildLayout layout;
  bool as_plain_user;
  const char* landlock_abi;  // HALYARD_SANDBOX_LANDLOCK_ABI, or none
};

}  // namespace

// In every layout with a mount namespace the four reads exit 0 and the registry that appeared
// during the call stays closed. Without one, Landlock alone withholds the state: the reads name the
// state's files as refused, and what appeared beside them during the call, and nothing else.
TEST(ChildWorkspaceReadCommand, AWholeReadWorksWhileTheFirstWorkerStarts) {
  if (platform::landlock_abi_version() < 1) GTEST_SKIP() << "Landlock is not available here";
  std::vector<Row> rows = {
      {"installed, as root", ChildLayout::installed, false, nullptr},
      {"halyard-contain missing, as root", ChildLayout::no_contain, false, nullptr},
      {"Landlock ABI 3, as root", ChildLayout::installed, false, "3"},
      {"no user namespaces", ChildLayout::no_user_namespaces, false, nullptr},
  };
  if (const std::optional<std::string> unavailable = testing_support::plain_user_unavailable()) {
    std::fprintf(stderr, "skipped the rows as a plain user: %s\n", unavailable->c_str());
  } else {
    rows.push_back({"installed, as a plain user", ChildLayout::installed, true, nullptr});
    rows.push_back(
        {"halyard-contain missing, as a plain user", ChildLayout::no_contain, true, nullptr});
    rows.push_back({"Landlock ABI 1, as a plain user", ChildLayout::installed, true, "1"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World world;
    world.make_repository();
    const std::string dir = world.dir.path;
    const std::string& ws = world.ws;
    fs::create_directories(dir + "/home");
    const std::string script = dir + "/read.sh";
    const std::string go = dir + "/go";
    testing_support::write_text(script, reading_script);
    fake_chat::Server server(chat_script("sh " + shell_quote(script) + " " + shell_quote(ws) + " " +
                                         shell_quote(go) + " " + fs::path(dir).filename().string()),
                             dir + "/chat");
    ASSERT_FALSE(fs::exists(ws + "/.git/halyard"));

    const std::vector<std::string> words = testing_support::halyard_in(row.layout, dir);
    std::string program = words.front();
    std::vector<std::string> args(words.begin() + 1, words.end());
    args = concat(args, concat({"run", "--dir", ws, "look around"}, model_args(server)));
    if (row.as_plain_user) {
      ASSERT_TRUE(testing_support::hand_to_plain_user(dir));
      testing_support::run_as_plain_user(program, args);
    }
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir + "/tmp";
    options.set_env["HOME"] = dir + "/home";
    if (row.landlock_abi) options.set_env["HALYARD_SANDBOX_LANDLOCK_ABI"] = row.landlock_abi;
    testing_support::StartedProgram started(program, args, options);

    // The explore child's script has begun; only now does the worker start.
    EXPECT_TRUE(testing_support::within(testing_support::run_limit, [&] {
      return in_an_explore_lab("reading-began-" + fs::path(dir).filename().string()) ||
             started.ended();
    }));
    server.release("worker");
    EXPECT_TRUE(testing_support::within(testing_support::run_limit, [&] {
      return server.arrived("worker-child") || started.ended();
    }));
    EXPECT_TRUE(fs::is_directory(ws + "/.git/halyard/subtasks"));
    testing_support::write_text(go, "");
    EXPECT_TRUE(testing_support::within(testing_support::run_limit, [&] {
      return server.arrived("read-done") || started.ended();
    }));
    server.release("read-done");
    server.release("worker-child");
    const std::optional<ProgramRun> run = started.wait_within(testing_support::run_limit);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 0) << run->err;

    const std::string answer = tool_answer(server, "k1");
    EXPECT_NE(answer.find("worktree: seen\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("script: done\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("read the registry's"), std::string::npos) << answer;
    if (row.layout != ChildLayout::no_user_namespaces) {
      EXPECT_NE(answer.find("grep: 0\ntar: 0\ncp: 0\nfind: 0\n"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("Permission denied"), std::string::npos) << answer;
    } else {
      // Landlock alone grants a folder holding a store entry by entry: the state's files are
      // refused, and so is what the worker made in those folders during the call; nothing else.
      for (size_t at = answer.find("Permission denied"); at != std::string::npos;
           at = answer.find("Permission denied", at + 1)) {
        const size_t begin = answer.rfind('\n', at) + 1;
        const std::string line = answer.substr(begin, answer.find('\n', at) - begin);
        const bool beside_state = line.find(".git/halyard") != std::string::npos ||
                                  line.find(".halyard/") != std::string::npos ||
                                  line.find(".worktrees/") != std::string::npos ||
                                  line.find(".git/worktrees/") != std::string::npos;
        EXPECT_TRUE(beside_state) << line;
      }
    }
    EXPECT_NE(tool_answer(server, "k2").find("worked"), std::string::npos)
        << tool_answer(server, "k2");
  }
}

}  // namespace child_workspace_read_command_test
