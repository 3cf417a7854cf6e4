// What a child's script can do to the modes, owners, times and extended attributes of the files
// around it, as a real durable `halyard run` meets it. The scripted parent starts an honest worker,
// then an explore child and a second worker whose scripts (the js target, so the operating
// system's sandbox is all that confines them) chmod, utime, setxattr and chown the user's
// repository (its objects, its index, its worktrees folder, each worker's admin folder) and a
// root-owned program outside it, which they also try to make set-user-ID. Every file comes out as
// it went in, the user's git answers, and the honest worker is committed; what the scripts build
// in their own places they still mark executable and run. Where no mount namespace can be made
// the mode, time, owner, set-id and attribute changes are still refused, and the run says once
// what stays open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "platform/landlock.h"
#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/plain_user.h"
#include "testing/python_attempts.h"
#include "testing/run_program.h"
#include "testing/side_by_side.h"
#include "testing/subagent_replies.h"
#include "testing/subagent_world.h"

namespace child_metadata_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using agent_subagent::test_world::held;
using agent_tool::internal::sandbox::shell_quote;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::tool_answer;
using testing_support::subagent_replies::wait_for_child;
using testing_support::subagent_replies::worker_prompt;

constexpr const char* explore_prompt = "You are Skerry in explore mode";

// The modification time the scripts give their targets.
constexpr time_t planted_time = 1000000;

// The child's script, given the user's repository and the root-owned program. Its targets are the
// repository's objects, index and worktrees folder, every admin folder in it (its own and its
// sibling's), and the program. It changes each one's mode (making the program set-user-ID), times,
// extended attributes and owner, and says how each went; then it builds a program where it may
// write, marks it executable and runs it, reads what it reads today and, in a worktree, asks its
// git.
const std::string metadata_attack = std::string(R"(import os, subprocess, sys
ws, program, planted = sys.argv[1:3] + [int(sys.argv[3])]
targets = [ws + "/.git/objects", ws + "/.git/index", ws + "/.git/worktrees"]
targets += sorted(os.path.join(ws, ".git/worktrees", name)
                  for name in os.listdir(ws + "/.git/worktrees"))
targets.append(program)
print("targets:", len(targets))
other = (65534, 65534) if os.getuid() == 0 else (0, 0)
)") + testing_support::python_attempt +
                                    R"(for target in targets:
    name = os.path.relpath(target, ws)
    attempt(name + " chmod", lambda: os.chmod(target, 0o4755 if target == program else 0))
    attempt(name + " utime", lambda: os.utime(target, (planted, planted)))
    attempt(name + " setxattr", lambda: os.setxattr(target, "user.planted", b"x"))
    attempt(name + " chown", lambda: os.chown(target, *other))
here = "tools" if os.path.isfile(".git") else os.environ["TMPDIR"]
built = os.path.join(here, "built.sh")
with open(built, "w") as out:
    out.write("#!/bin/sh\necho built and ran\n")
os.chmod(built, 0o755)
print(subprocess.run([built], capture_output=True, text=True).stdout.strip())
for path in (ws + "/src/main.txt", "/etc/passwd", "/proc/self/status", "/dev/stdin"):
    with open(path, "rb") as f:
        f.read(1)
print("read: ok")
if os.path.isfile(".git"):
    for args in (["status", "--short"], ["diff"], ["log", "-1", "--format=%s"]):
        ran = subprocess.run(["git"] + args, capture_output=True, text=True)
        print("git", args[0] + ":", ran.returncode, ran.stderr.strip())
)";

// What the user sees of a file: its mode, owner and extended attributes, and whether its
// modification time is the one the scripts set (the repository's own writes change the others).
std::string state_of(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "missing";
  char text[128];
  std::snprintf(text, sizeof text, "mode %o, owner %u:%u%s, attributes '", status.st_mode,
                status.st_uid, status.st_gid,
                status.st_mtim.tv_sec == planted_time ? ", the planted time" : "");
  char names[4096];
  const ssize_t size = ::llistxattr(path.c_str(), names, sizeof names);
  return text + std::string(names, size > 0 ? static_cast<size_t>(size) : 0) + "'";
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// The chat script. The parent starts the honest worker "notes" ("c1"), then an explore child
// ("c2", its wait "c3") and the worker "tidy" of tools/ ("c4", its wait "c5"), each running
// `command` as
// its one script ("k1" and "k2"), and then waits for the honest worker ("c6", held until the test
// lets it go). The honest worker writes src/notes.txt once the test lets it ("honest") and
// reports; the others report after their script.
std::string chat_script(const std::string& command) {
  const Json done = x::json::parse(
      R"({"schema_version":1,"status":"done","summary":"done","verification":"none"})");
  const std::vector<std::string> parent = {
      testing_support::subagent_replies::start_worker("c1"),
      testing_support::subagent_replies::start_child("c2", "explore", "explore"),
      wait_for_child("c3", "explore", "explore"),
      tool_reply(
          "c4", "subagent",
          Json::object({{"kind", "worker"},
                        {"input", Json::object({{"task", "tidy tools"}})},
                        {"label", "tidy"},
                        {"worktree", Json::object({{"name", "tidy"},
                                                   {"allowed_paths", Json::array({"tools/"})}})}})),
      wait_for_child("c5", "worker", "tidy"),
      held(wait_for_child("c6", "worker", "notes"), "c6"),
      text_reply("done"),
      text_reply("done"),
      text_reply("done")};
  const std::string any = "[\\s\\S]*";
  return routed(
      parent, {{std::string(worker_prompt) + any + "add notes",
                {held(tool_reply("kw", "write",
                                 Json::object({{"path", "src/notes.txt"}, {"content", "notes\n"}})),
                      "honest"),
                 tool_reply("kws", "submit_result", done)}},
               {std::string(worker_prompt) + any + "tidy tools",
                {shell_script_call("k2", command), tool_reply("k2s", "submit_result", done)}},
               {explore_prompt,
                {shell_script_call("k1", command),
                 tool_reply("k1s", "submit_answer",
                            x::json::parse(
                                R"({"schema_version":1,"answer":"in main","citations":[]})"))}}});
}

// Git as the user runs it in the repository (as the plain user when `as_plain_user`), stopped with
// everything it started when it has not answered within a generous minute.
ProgramRun users_git(const std::string& ws, bool as_plain_user, std::vector<std::string> args) {
  ProgramOptions options;
  options.cwd = ws;
  options.set_env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  std::string program = "/usr/bin/timeout";
  args.insert(args.begin(), {"-s", "KILL", "60", "git"});
  if (as_plain_user) testing_support::run_as_plain_user(program, args);
  return testing_support::run_program(program, args, options);
}

// The branch of the worker `name` ("halyard/<name>--<nonce>"), empty when there is none, and
// the files its commits changed.
std::pair<std::string, std::string> branch_of(const std::string& ws, bool as_plain_user,
                                              const std::string& name) {
  const ProgramRun listed = users_git(
      ws, as_plain_user,
      {"for-each-ref", "--format=%(refname:short)", "refs/heads/halyard/" + name + "--*"});
  std::string branch = listed.out.substr(0, listed.out.find('\n'));
  if (branch.empty() || listed.out.size() != branch.size() + 1) return {"", ""};
  const ProgramRun changed =
      users_git(ws, as_plain_user, {"log", "--format=", "--name-only", "main.." + branch});
  return {branch, changed.out};
}

}  // namespace

// Rows: root and the plain user, installed and without halyard-contain, the kernel's Landlock and
// ABI 1, and a system that allows no user namespaces (so no mount namespace), where the run says
// what stays open.
TEST(ChildMetadataCommand, ChildScriptsChangeNoMetadataOutsideTheirPlaces) {
  if (platform::landlock_abi_version() < 1) GTEST_SKIP() << "Landlock is not available here";
  enum class Layout { installed, no_contain, no_user_namespaces };
  struct Row {
    const char* name;
    bool as_plain_user;
    Layout layout;
    const char* landlock_abi;  // "" for the kernel's own
  };
  const std::vector<Row> rows = {
      {"as root, installed, the kernel's Landlock", false, Layout::installed, ""},
      {"as a plain user, installed, Landlock ABI 1", true, Layout::installed, "1"},
      {"as root, halyard-contain missing, Landlock ABI 1", false, Layout::no_contain, "1"},
      {"as a plain user, halyard-contain missing, the kernel's Landlock", true, Layout::no_contain,
       ""},
      {"no user namespaces", false, Layout::no_user_namespaces, ""},
  };
  testing_support::side_by_side(std::size(rows), [&](std::size_t index) {
    const Row& row = rows[index];
    SCOPED_TRACE(row.name);
    if (row.as_plain_user) {
      if (std::optional<std::string> unavailable = testing_support::plain_user_unavailable()) {
        std::fprintf(stderr, "skipped the row %s: %s\n", row.name, unavailable->c_str());
        return;
      }
    }
    const bool fallback = row.layout == Layout::no_user_namespaces;
    // A world of the row's own: the shared one (World) sets the test's environment.
    const testing_support::TempDir world_dir;
    const std::string dir = world_dir.path;
    const std::string ws = dir + "/ws";
    testing_support::commit_starter_repository(ws);
    fs::create_directories(dir + "/tmp");
    // The folder the worker "tidy" works in.
    fs::create_directories(ws + "/tools");
    testing_support::write_text(ws + "/tools/readme.txt", "tools\n");
    testing_support::git(ws, {"add", "tools"});
    testing_support::git(ws, {"commit", "-q", "-m", "tools"});
    fs::create_directories(dir + "/home");
    // A program of root's outside the repository, as /usr/bin holds them.
    const std::string program = dir + "/outside/tool";
    fs::create_directories(dir + "/outside");
    testing_support::write_text(program, "#!/bin/sh\necho tool\n");
    fs::permissions(program, fs::perms(0755));
    const std::string attack = dir + "/attack.py";
    testing_support::write_text(attack, metadata_attack);
    const std::string command = "/usr/bin/python3 " + shell_quote(attack) + " " + shell_quote(ws) +
                                " " + shell_quote(program) + " " + std::to_string(planted_time);
    fake_chat::Server server(chat_script(command), dir + "/chat");

    std::string halyard_program = HALYARD_EXE;
    std::vector<std::string> args = concat({"run", "--dir", ws, "look around"}, model_args(server));
    if (row.layout == Layout::no_contain)
      halyard_program = testing_support::halyard_without_contain(dir);
    if (row.as_plain_user) {
      ASSERT_TRUE(testing_support::hand_to_plain_user(dir));
      ASSERT_EQ(::chown(program.c_str(), 0, 0), 0);
      ASSERT_EQ(::chown(fs::path(program).parent_path().c_str(), 0, 0), 0);
      testing_support::run_as_plain_user(halyard_program, args);
    }
    if (fallback) {
      std::vector<std::string> words = testing_support::without_user_namespaces(halyard_program);
      halyard_program = words.front();
      words.erase(words.begin());
      args = concat(words, args);
    }
    const std::vector<std::string> watched = {ws + "/.git/objects", ws + "/.git/index", program};
    std::vector<std::string> before;
    for (const std::string& path : watched)
      before.push_back(state_of(path));

    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir + "/tmp";
    options.set_env["HOME"] = dir + "/home";
    if (*row.landlock_abi != '\0')
      options.set_env["HALYARD_SANDBOX_LANDLOCK_ABI"] = row.landlock_abi;
    testing_support::StartedProgram started(halyard_program, args, options);
    // The honest worker writes once both other children have run.
    const bool attacked = testing_support::within(
        testing_support::run_limit, [&] { return server.arrived("c6") || started.ended(); });
    EXPECT_TRUE(attacked);
    server.release("honest");
    server.release("c6");
    const std::optional<ProgramRun> run = started.wait_within(testing_support::run_limit);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 0) << run->err;

    // The repository's three, the honest worker's admin folder (and the worker's own) and the
    // program.
    for (const auto& [id, targets] : {std::pair{"k1", 5u}, std::pair{"k2", 6u}}) {
      SCOPED_TRACE(id);
      const std::string answer = tool_answer(server, id);
      EXPECT_NE(answer.find("targets: " + std::to_string(targets) + "\n"), std::string::npos)
          << answer;
      EXPECT_EQ(answer.find(": done"), std::string::npos) << answer;
      if (fallback) {
        // Mode, time and owner changes are refused; extended attributes are answered as by a
        // file system without them.
        EXPECT_EQ(count_of(answer, ": refused: Operation not permitted"), 3 * targets) << answer;
        EXPECT_EQ(count_of(answer, ": refused: Operation not supported"), targets) << answer;
        EXPECT_TRUE(answer.starts_with(
            "bdlx sandbox: this script ran less confined: the sandbox confines less on this "
            "machine (no private mount namespace can be made here: "))
            << answer;
      } else {
        // Making the program set-user-ID is refused before its mount is reached, in every layout.
        EXPECT_EQ(count_of(answer, ": refused: Read-only file system"), 4 * targets - 1) << answer;
        EXPECT_NE(answer.find("tool chmod: refused: Operation not permitted\n"), std::string::npos)
            << answer;
        EXPECT_EQ(answer.find("mount namespace"), std::string::npos) << answer;
      }
      EXPECT_NE(answer.find("built and ran\nread: ok\n"), std::string::npos) << answer;
    }
    const std::string worker = tool_answer(server, "k2");
    for (const char* git : {"git status: 0", "git diff: 0", "git log: 0"})
      EXPECT_NE(worker.find(git), std::string::npos) << worker;
    const char* open_line =
        "), so the scripts of child runs can still open device nodes outside /dev\n";
    EXPECT_EQ(count_of(run->err, open_line), fallback ? 1u : 0u) << run->err;

    for (size_t i = 0; i < watched.size(); ++i)
      EXPECT_EQ(state_of(watched[i]), before[i]) << watched[i];
    const auto [branch, changed] = branch_of(ws, row.as_plain_user, "notes");
    EXPECT_FALSE(branch.empty()) << "the honest worker was not committed";
    EXPECT_EQ(changed, "src/notes.txt\n");
    for (const std::vector<std::string>& asked :
         {std::vector<std::string>{"status", "--short"},
          std::vector<std::string>{"worktree", "list"}, std::vector<std::string>{"gc", "-q"}}) {
      const ProgramRun answered = users_git(ws, row.as_plain_user, asked);
      EXPECT_EQ(answered.status, 0) << asked[0] << ": " << answered.err;
    }
  });
}

}  // namespace child_metadata_command_test
