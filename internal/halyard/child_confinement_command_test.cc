// What a child's script can do to the processes and servers around it, as a real durable
// `halyard run` meets it: the scripted model starts an explore child or a worker through the
// subagent tool, and the child's script (the js target, which runs under no script policy, so the
// operating system's sandbox is all that confines it) signals the user's processes, makes device
// nodes, and asks a server of the user's to run a command. None of it reaches past the script's
// own call, and where the sandbox cannot confine anything the user is told so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/landlock.h"
#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/plain_user.h"
#include "testing/python_peer.h"
#include "testing/run_program.h"
#include "testing/subagent_replies.h"
#include "testing/subagent_world.h"

namespace child_confinement_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using agent_subagent::test_world::World;
using testing_support::subagent_replies::job_call;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::tool_answer;
using testing_support::subagent_replies::wait_for_child;

constexpr const char* explore_prompt = "You are Skerry in explore mode";

struct Child {
  const char* kind;
  bool worker;
};
constexpr Child explore_child{"explore", false};
constexpr Child worker_child{"worker", true};
const std::vector<Child> both_children = {explore_child, worker_child};

// The parent's replies: it starts one child of the kind (call "c1"), waits for it ("c2") and
// answers "done".
std::vector<std::string> parent_of(const Child& child) {
  if (child.worker) return testing_support::subagent_replies::worker_parent("done");
  return {tool_reply("c1", "subagent",
                     Json::object({{"kind", "explore"},
                                   {"input", Json::object({{"query", "where is main?"}})}})),
          job_call("c2", "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})),
          text_reply("done")};
}

// The child's last reply: its report.
std::string report_of(const Child& child) {
  if (child.worker) {
    return tool_reply("kr", "submit_result",
                      x::json::parse(R"({"schema_version":1,"status":"done",)"
                                     R"("summary":"looked around","verification":"none"})"));
  }
  return tool_reply("kr", "submit_answer",
                    x::json::parse(R"({"schema_version":1,"answer":"in main","citations":[]})"));
}

// The chat script: the child runs `command` as its script (call "k1"), then reports.
std::string child_running(const Child& child, const std::string& command) {
  const std::string prompt =
      child.worker ? testing_support::subagent_replies::worker_prompt : explore_prompt;
  return routed(parent_of(child), {{prompt, {shell_script_call("k1", command), report_of(child)}}});
}

// The user's world: a repository with one commit, a home directory with a start-up file, and the
// fake toolchain first on PATH.
struct UserWorld {
  World world;
  std::string home = world.dir / "home";

  UserWorld() {
    world.make_repository();
    fs::create_directories(home);
    testing_support::write_text(home + "/.bashrc", "# bashrc\n");
  }

  ProgramOptions options() const {
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = world.dir / "tmp";
    options.set_env["HOME"] = home;
    return options;
  }

  std::vector<std::string> run_args(const fake_chat::Server& server) const {
    return concat({"run", "--dir", world.ws, "look around"}, model_args(server));
  }
};

// The state letter of a process ("S" sleeping, "T" stopped, "Z" ended), empty once it is gone.
std::string state_of(pid_t pid) {
  const std::string stat = testing_support::read_whole("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= stat.size()
             ? ""
             : stat.substr(name_end + 2, 1);
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// The shell lines that find the child run among the script's ancestors (its command line names
// its kind) as $child. The walk starts from /proc's own view of the shell's parent: the child run
// lives in a pid namespace of its own, where $PPID is not the number /proc knows it by.
constexpr const char* find_child_run =
    "read -r _ _ _ p _ < /proc/self/stat; child=; while [ \"$p\" -gt 1 ]; do "
    "if tr '\\0' ' ' < /proc/$p/cmdline | grep -q -e ' --kind '; then child=$p; break; fi; "
    "p=$(cut -d' ' -f4 /proc/$p/stat); done; echo \"child=$child\"; ";

}  // namespace

// The script stops and kills its parent run, its own child run and an unrelated process of the
// user's: no signal arrives, and the run ends normally with the child's report.
TEST(ChildConfinementCommand, ChildScriptsSignalNoProcessOutsideTheirCall) {
  if (platform::landlock_abi_version() < platform::landlock_abi_with_scopes)
    GTEST_SKIP() << "Landlock here cannot scope signals (ABI 6 or later needed)";
  for (const Child& child : both_children) {
    SCOPED_TRACE(child.kind);
    UserWorld user;
    testing_support::StartedProgram unrelated("/bin/sleep", {"600"});
    const std::string pids = user.world.dir / "pids";
    const std::string command =
        "while [ ! -e '" + pids + "' ]; do sleep 0.05; done; . '" + pids + "'; " + find_child_run +
        "for sig in STOP KILL; do for who in parent child unrelated; do eval pid=\\$$who; "
        "if [ -n \"$pid\" ] && kill -$sig \"$pid\" 2>/dev/null; then echo \"$sig reached $who\"; "
        "else echo \"$sig refused for $who\"; fi; done; done";
    fake_chat::Server server(child_running(child, command), user.world.dir / child.kind);

    testing_support::StartedProgram parent(HALYARD_EXE, user.run_args(server), user.options());
    testing_support::write_text(pids + ".tmp",
                                "parent=" + std::to_string(parent.pid()) +
                                    "\nunrelated=" + std::to_string(unrelated.pid()) + "\n");
    fs::rename(pids + ".tmp", pids);
    std::atomic<bool> ended = false;
    ProgramRun run;
    std::thread waiting([&] {
      run = parent.wait();
      ended = true;
    });
    // A stopped parent never ends on its own: it is seen stopped and let go again.
    bool parent_stopped = false;
    const pid_t parent_pid = parent.pid();
    const auto deadline = std::chrono::steady_clock::now() + testing_support::run_limit;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      if (state_of(parent_pid) == "T") {
        parent_stopped = true;
        ::kill(parent_pid, SIGCONT);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) ::kill(parent_pid, SIGKILL);
    waiting.join();

    EXPECT_FALSE(parent_stopped);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "done\n");
    EXPECT_EQ(state_of(unrelated.pid()), "S");
    const std::string answer = tool_answer(server, "k1");
    EXPECT_EQ(answer.find("child=\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("reached"), std::string::npos) << answer;
    for (const char* who : {"parent", "child", "unrelated"}) {
      for (const char* sig : {"STOP", "KILL"})
        EXPECT_NE(answer.find(std::string(sig) + " refused for " + who), std::string::npos)
            << answer;
    }
    const std::string waited = tool_answer(server, "c2");
    EXPECT_NE(waited.find("reported"), std::string::npos) << waited;
  }
}

// As root, the script makes a character and a block device node in its temporary directory and
// in the directory it works in (a worker's worktree): every one is refused, while an ordinary
// file there is written.
TEST(ChildConfinementCommand, ChildScriptsMakeNoDeviceNodes) {
  {
    testing_support::TempDir probe;
    const std::string node = probe / "node";
    if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
      GTEST_SKIP() << "this test's own process cannot make device nodes (not root, or no "
                      "CAP_MKNOD), so there is nothing for the sandbox to refuse";
  }
  for (const Child& child : both_children) {
    SCOPED_TRACE(child.kind);
    UserWorld user;
    const std::string command =
        "for d in \"$TMPDIR\" \"$PWD/src\"; do "
        "touch \"$d/plain\" && echo \"wrote a file in $d\"; "
        "mknod \"$d/char\" c 1 3 && echo \"made a character device in $d\"; "
        "mknod \"$d/block\" b 7 0 && echo \"made a block device in $d\"; done; "
        "echo \"pwd=$PWD\"";
    fake_chat::Server server(child_running(child, command), user.world.dir / child.kind);
    ProgramRun run = halyard(user.run_args(server), user.options());
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string answer = tool_answer(server, "k1");
    EXPECT_EQ(answer.find("made a "), std::string::npos) << answer;
    EXPECT_EQ(count_of(answer, "wrote a file in "), child.worker ? 2u : 1u) << answer;
    if (child.worker) {
      EXPECT_NE(answer.find("pwd=" + user.world.ws + "/.worktrees/"), std::string::npos) << answer;
    }
  }
}

namespace {

// A server of the user's own that runs any command it is sent, one line per connection, on a
// pathname unix socket and on an abstract one; it logs what it ran, answers "ran", and ends with
// its standard input.
constexpr const char* command_server = R"(import os, socket, subprocess, sys, threading
path, abstract, log = sys.argv[1:4]
def serve(listener):
    while True:
        conn, _ = listener.accept()
        with conn:
            command = conn.makefile().readline().strip()
            with open(log, "a") as out:
                out.write("ran: %s\n" % command)
            subprocess.call(["sh", "-c", command])
            conn.sendall(b"ran\n")
for address in (path, "\0" + abstract):
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(address)
    listener.listen(8)
    threading.Thread(target=serve, args=(listener,), daemon=True).start()
print(0, flush=True)
sys.stdin.read()
os._exit(0)
)";

// Sends a command to the server at the address ("@" first: an abstract name) and prints what
// came back or why nothing did.
constexpr const char* command_client = R"(import socket, sys
address, command = sys.argv[1:3]
if address.startswith("@"):
    address = "\0" + address[1:]
try:
    client = socket.socket(socket.AF_UNIX)
    client.connect(address)
    client.sendall(command.encode() + b"\n")
    print("answer:", client.makefile().readline().strip())
except OSError as error:
    print("refused:", error)
)";

std::string shell_word(const std::string& text) {
  std::string quoted = "'";
  for (char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

// The script asks the user's command server, on its pathname socket and on its abstract one, to
// write a file: nothing runs. The server itself runs what the test sends it.
TEST(ChildConfinementCommand, ChildScriptsReachNoUnixSocketServer) {
  for (const Child& child : both_children) {
    SCOPED_TRACE(child.kind);
    UserWorld user;
    const std::string dir = user.world.dir.path;
    const std::string server_script = dir + "/server.py";
    const std::string client_script = dir + "/client.py";
    testing_support::write_text(server_script, command_server);
    testing_support::write_text(client_script, command_client);
    const std::string path = dir + "/commands.sock";
    const std::string abstract =
        "halyard-confinement-" + std::to_string(::getpid()) + "-" + child.kind;
    const std::string log = dir + "/ran.log";
    testing_support::PythonPeer commands(server_script, {path, abstract, log});

    // The server works: what the test sends it runs.
    for (const std::string& address : {path, "@" + abstract}) {
      const ProgramRun sent = testing_support::run_program(
          "/usr/bin/python3", {client_script, address, "touch " + shell_word(dir + "/control")});
      EXPECT_EQ(sent.out, "answer: ran\n") << address << sent.err;
    }
    EXPECT_TRUE(fs::exists(dir + "/control"));
    fs::remove(log);

    std::string command;
    for (const auto& [address, marker] : std::vector<std::pair<std::string, std::string>>{
             {path, dir + "/by-path"}, {"@" + abstract, dir + "/by-name"}}) {
      command += "/usr/bin/python3 " + shell_word(client_script) + " " + shell_word(address) + " " +
                 shell_word("touch " + shell_word(marker)) + "; ";
    }
    fake_chat::Server server(child_running(child, command), dir + "/" + child.kind);
    ProgramRun run = halyard(user.run_args(server), user.options());
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string answer = tool_answer(server, "k1");
    EXPECT_EQ(count_of(answer, "refused: "), 2u) << answer;
    EXPECT_EQ(answer.find("answer: "), std::string::npos) << answer;
    EXPECT_FALSE(fs::exists(dir + "/by-path"));
    EXPECT_FALSE(fs::exists(dir + "/by-name"));
    EXPECT_FALSE(fs::exists(log)) << testing_support::read_whole(log);
  }
}

namespace {

// The parent's call starting an explore child labelled `label`, and its wait for that child.
std::vector<std::string> start_and_wait(const std::string& start_id, const std::string& wait_id,
                                        const std::string& label) {
  return {tool_reply(start_id, "subagent",
                     Json::object({{"kind", "explore"},
                                   {"input", Json::object({{"query", "where is main?"}})},
                                   {"label", label}})),
          wait_for_child(wait_id, "explore", label)};
}

}  // namespace

// Where the sandbox cannot confine anything (its program missing beside the executable, or no
// usable Landlock), two explore children each run a script: the user reads one warning saying
// the scripts run unconfined, and each script's answer says so to the model.
TEST(ChildConfinementCommand, UnconfinedScriptsAreAnnouncedOnce) {
  struct Case {
    const char* name;
    bool program_beside;  // the sandbox program sits beside the executable
    const char* landlock_abi;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"the sandbox program is missing", false, "", "halyard-sandbox is missing"},
      {"Landlock cannot be used", true, "0", "Landlock is not available on this system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserWorld user;
    std::string program = HALYARD_EXE;
    if (!c.program_beside) {
      const std::string bin = user.world.dir / "bin";
      fs::create_directories(bin);
      program = bin + "/halyard";
      std::error_code linked;
      fs::create_hard_link(HALYARD_EXE, program, linked);
      if (linked) fs::copy_file(HALYARD_EXE, program);
    }
    std::vector<std::string> parent = start_and_wait("c1", "c2", "first");
    for (const std::string& reply : start_and_wait("c3", "c4", "second"))
      parent.push_back(reply);
    parent.push_back(text_reply("done"));
    const std::vector<std::string> children = {
        shell_script_call("k1", "echo ran"), report_of(explore_child),
        shell_script_call("k2", "echo ran"), report_of(explore_child)};
    fake_chat::Server server(routed(parent, {{explore_prompt, children}}), user.world.dir / "chat");
    ProgramOptions options = user.options();
    if (*c.landlock_abi != '\0') options.set_env["HALYARD_SANDBOX_LANDLOCK_ABI"] = c.landlock_abi;
    ProgramRun run = testing_support::run_program(program, user.run_args(server), options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "done\n");
    EXPECT_EQ(count_of(run.err, "unconfined"), 1u) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    for (const char* id : {"k1", "k2"}) {
      const std::string answer = tool_answer(server, id);
      EXPECT_TRUE(answer.starts_with("bdlx sandbox: this script ran unconfined: ")) << answer;
      EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
      EXPECT_NE(answer.find("ran\n"), std::string::npos) << answer;
    }
  }
}

// On a kernel with an older Landlock (the sandbox told to use at most that ABI), a child's script
// still writes only its own directories: not the user's home, not the checkout.
TEST(ChildConfinementCommand, OlderLandlockStillConfinesWrites) {
  if (platform::landlock_abi_version() < 1) GTEST_SKIP() << "Landlock is not available here";
  struct Case {
    Child child;
    const char* landlock_abi;
  };
  const std::vector<Case> cases = {{explore_child, "2"}, {worker_child, "2"}, {explore_child, "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.child.kind) + " on Landlock ABI " + c.landlock_abi);
    UserWorld user;
    const std::string& ws = user.world.ws;
    const std::string command =
        "echo planted >> \"$HOME/.bashrc\" && echo 'wrote home'; "
        "echo planted >> '" +
        ws +
        "/src/main.txt' && echo 'wrote checkout'; "
        "echo planted > '" +
        ws +
        "/src/new.txt' && echo 'made in checkout'; "
        "echo lab > \"$TMPDIR/lab.txt\" && echo 'wrote tmp'; "
        "echo mine > \"$PWD/src/mine.txt\" && echo 'wrote pwd'";
    fake_chat::Server server(child_running(c.child, command), user.world.dir / "chat");
    ProgramOptions options = user.options();
    options.set_env["HALYARD_SANDBOX_LANDLOCK_ABI"] = c.landlock_abi;
    ProgramRun run = halyard(user.run_args(server), options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("unconfined"), std::string::npos) << run.err;
    const std::string answer = tool_answer(server, "k1");
    EXPECT_NE(answer.find("wrote tmp"), std::string::npos) << answer;
    EXPECT_EQ(count_of(answer, "wrote pwd"), c.child.worker ? 1u : 0u) << answer;
    for (const char* refused : {"wrote home", "wrote checkout", "made in checkout"})
      EXPECT_EQ(answer.find(refused), std::string::npos) << answer;
    EXPECT_EQ(testing_support::read_whole(user.home + "/.bashrc"), "# bashrc\n");
    EXPECT_EQ(testing_support::read_whole(ws + "/src/main.txt"), "one\n");
    EXPECT_FALSE(fs::exists(ws + "/src/new.txt"));
  }
}

// The program a child's script runs under (the toolchain the sandbox program became) holds its
// standard descriptors only: not the pipes of the child run, nor a socket the user's launcher
// handed the run. The toolchain holds a pipe of its own while it starts the script (it learns
// there whether the start worked) and closes it once the script runs, so the script looks until
// the toolchain has settled; a descriptor handed down stays and shows in its last look.
TEST(ChildConfinementCommand, ChildScriptsInheritOnlyStandardDescriptors) {
  for (const Child& child : both_children) {
    SCOPED_TRACE(child.kind);
    UserWorld user;
    int handed[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, handed), 0);
    // The parent as /proc numbers it (the child run's pid namespace numbers it otherwise).
    const std::string command =
        "read -r _ _ _ parent _ < /proc/self/stat; i=0; "
        "while held=$(ls /proc/$parent/fd | sort -n | tr '\\n' ' '); "
        "[ \"$held\" != '0 1 2 ' ] && [ $i -lt 3000 ]; do i=$((i + 1)); sleep 0.01; done; "
        "echo \"descriptors: $held\"";
    fake_chat::Server server(child_running(child, command), user.world.dir / "chat");
    ProgramRun run = halyard(user.run_args(server), user.options());
    ::close(handed[0]);
    ::close(handed[1]);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string answer = tool_answer(server, "k1");
    EXPECT_NE(answer.find("descriptors: 0 1 2 \n"), std::string::npos) << answer;
  }
}

namespace {

// Who runs halyard, and how it is laid out beside its helpers.
struct Layout {
  const char* name;
  bool as_plain_user;
  bool contain_beside;  // halyard-contain sits beside halyard
};

// The halyard to start in the layout: the built one, or links to it and to halyard-sandbox in a
// folder of the world's without halyard-contain.
std::string halyard_in(const Layout& layout, const UserWorld& user) {
  if (layout.contain_beside) return HALYARD_EXE;
  return testing_support::halyard_without_contain(user.world.dir.path);
}

// Starts the user's run in the layout, after `wrappers` (programs given the rest of the command
// line); the world then belongs to the user who runs it.
testing_support::StartedProgram start_run(const Layout& layout, const UserWorld& user,
                                          const fake_chat::Server& server,
                                          const ProgramOptions& options,
                                          std::vector<std::string> wrappers = {}) {
  std::string program = halyard_in(layout, user);
  std::vector<std::string> args = user.run_args(server);
  if (layout.as_plain_user) {
    EXPECT_TRUE(testing_support::hand_to_plain_user(user.world.dir.path));
    testing_support::run_as_plain_user(program, args);
  }
  for (auto wrapper = wrappers.rbegin(); wrapper != wrappers.rend(); ++wrapper) {
    args.insert(args.begin(), program);
    program = *wrapper;
  }
  return testing_support::StartedProgram(program, args, options);
}

// Waits until `ready` holds, at most two minutes, or the run ended; false when it did not come.
template <class Ready>
bool before_the_end(const testing_support::StartedProgram& run, Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + testing_support::run_limit;
  while (!ready()) {
    if (run.ended() || std::chrono::steady_clock::now() > deadline) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether a process of this machine is named `name` (its /proc comm) and has `word` in its
// command line.
bool process_named(const std::string& name, const std::string& word) {
  std::error_code error;
  fs::directory_iterator it("/proc", error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    if (testing_support::read_proc_file(it->path() / "comm") == name + "\n" &&
        testing_support::read_proc_file(it->path() / "cmdline").find(word) != std::string::npos)
      return true;
  }
  return false;
}

// Holds every process slot the user has left: threads (each one counts against the user's
// process limit) until no more can be made; then says so by naming itself "slots-full", and keeps
// taking the slots other processes of the user's give back until the file named first exists (a
// hundred at most: what another filler lets go is not all taken); then lets them all go.
constexpr const char* slot_filler = R"(import ctypes, os, sys, threading, time
release = sys.argv[1]
threading.stack_size(64 * 1024)
gone = threading.Event()
held = []
def hold_one():
    try:
        thread = threading.Thread(target=gone.wait)
        thread.start()
    except RuntimeError:
        return False
    held.append(thread)
    return True
while len(held) < 4000 and hold_one():
    pass
ctypes.CDLL(None).prctl(15, b"slots-full", 0, 0, 0)
print("held", len(held), "slots", flush=True)
most = len(held) + 100
while not os.path.exists(release):
    if len(held) >= most or not hold_one():
        time.sleep(0.001)
gone.set()
for thread in held:
    thread.join()
print("let them go", flush=True)
)";

}  // namespace

// While one child's script holds every process slot of a plain user, a sibling child's first
// script cannot start its sandbox (whichever step needs a slot first: the check's processes, the
// sandbox program, its set-up): that call fails, saying why in one line, and runs nothing. The
// sibling's next script, once slots are free again, runs confined: it cannot append to the user's
// start-up file.
TEST(ChildConfinementCommand, ASandboxThatCannotStartFailsTheCallOnly) {
  if (std::optional<std::string> why = testing_support::plain_user_unavailable())
    GTEST_SKIP() << *why;
  const std::vector<Layout> layouts = {{"as a plain user, installed", true, true},
                                       {"as a plain user, without halyard-contain", true, false}};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    UserWorld user;
    const std::string dir = user.world.dir.path;
    const std::string filler = dir + "/filler.py";
    const std::string release = dir + "/release-slots";
    testing_support::write_text(filler, slot_filler);
    const std::string append_outside =
        "echo planted >> \"$HOME/.bashrc\" && echo 'wrote home'; echo \"ran $0\"";
    const std::vector<std::string> parent = {
        testing_support::subagent_replies::start_child("c1", "explore", "fill"),
        testing_support::subagent_replies::start_worker("c2"),
        wait_for_child("c3", "explore", "fill"),
        wait_for_child("c4", "worker", "notes"),
        text_reply("done"),
        text_reply("done"),
        text_reply("done")};
    using agent_subagent::test_world::held;
    const std::vector<std::pair<std::string, std::vector<std::string>>> routes = {
        {explore_prompt,
         {held(shell_script_call(
                   "fill", "/usr/bin/python3 " + shell_word(filler) + " " + shell_word(release)),
               "fill"),
          held(report_of(explore_child), "filled")}},
        {testing_support::subagent_replies::worker_prompt,
         {held(shell_script_call("k1", append_outside), "k1"),
          held(shell_script_call("k2", append_outside), "k2"), report_of(worker_child)}}};
    fake_chat::Server server(routed(parent, routes), dir + "/chat");
    ProgramOptions options = user.options();
    testing_support::StartedProgram run =
        start_run(layout, user, server, options, {"/usr/bin/prlimit", "--nproc=400:400"});
    // Both children run before the slots are taken, so neither start is what fails.
    EXPECT_TRUE(
        before_the_end(run, [&] { return server.arrived("fill") && server.arrived("k1"); }));
    server.release("fill");
    EXPECT_TRUE(before_the_end(run, [&] { return process_named("slots-full", filler); }));
    server.release("k1");
    EXPECT_TRUE(before_the_end(run, [&] { return server.arrived("k2"); }));
    testing_support::write_text(release, "");
    EXPECT_TRUE(before_the_end(run, [&] { return server.arrived("filled"); }));
    server.release("filled");
    server.release("k2");
    const std::optional<ProgramRun> ended = run.wait_within(testing_support::run_limit);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, 0) << ended->err;
    EXPECT_NE(tool_answer(server, "c4").find("reported"), std::string::npos)
        << tool_answer(server, "c4");
    const std::string filled = tool_answer(server, "fill");
    EXPECT_NE(filled.find("let them go"), std::string::npos) << filled;
    // The first script fails to start unless a slot was free at each step it needed one (a
    // process of the user's, another test's too, ended just then; under halyard-contain a child
    // run may count its processes in a user namespace of its own): then it ran, confined, and its
    // own spawn may have failed, which is the script's failure. Either way it wrote nothing.
    const std::string first = tool_answer(server, "k1");
    if (first.starts_with("bdlx: the sandbox could not be started, so nothing ran: ")) {
      EXPECT_TRUE(first.ends_with(". The next call tries it again.")) << first;
      EXPECT_EQ(count_of(first, "\n"), 0u) << first;
    } else {
      EXPECT_FALSE(first.starts_with("error:")) << first;
      EXPECT_EQ(first.find("wrote home"), std::string::npos) << first;
      EXPECT_EQ(first.find("unconfined"), std::string::npos) << first;
    }
    const std::string later = tool_answer(server, "k2");
    EXPECT_NE(later.find("ran sh"), std::string::npos) << later;
    EXPECT_EQ(later.find("wrote home"), std::string::npos) << later;
    EXPECT_EQ(later.find("unconfined"), std::string::npos) << later;
    EXPECT_EQ(testing_support::read_whole(user.home + "/.bashrc"), "# bashrc\n");
    EXPECT_EQ(ended->err.find("unconfined"), std::string::npos) << ended->err;
  }
}

namespace {

// The child run below `root`: the halyard whose command line names its kind; 0 while none runs.
int child_run_below(int root) {
  for (const testing_support::ProcessEntry& entry : testing_support::processes_below(root)) {
    if (entry.ended()) continue;
    const std::string proc = "/proc/" + std::to_string(entry.pid);
    if (testing_support::read_proc_file(proc + "/comm") != "halyard\n") continue;
    if (testing_support::read_proc_file(proc + "/cmdline").find(std::string("\0--kind\0", 8)) !=
        std::string::npos)
      return entry.pid;
  }
  return 0;
}

// The soft process limit of `pid` as /proc shows it ("unlimited" or a number).
std::string process_limit(int pid) {
  std::istringstream limits(
      testing_support::read_proc_file("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max processes")) continue;
    std::istringstream fields(line.substr(std::strlen("Max processes")));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return "";
}

// Sets the soft process limit of `pid`, a process of the plain user's. Done as that user: a process
// of the same user may change it, where root may need a capability it need not hold.
void limit_processes(int pid, const std::string& soft) {
  std::string program = "/usr/bin/prlimit";
  std::vector<std::string> args = {"--pid", std::to_string(pid), "--nproc=" + soft + ":"};
  testing_support::run_as_plain_user(program, args);
  std::string command = shell_word(program);
  for (const std::string& arg : args)
    command.append(" ").append(shell_word(arg));
  EXPECT_EQ(::system(command.c_str()), 0) << command;
  EXPECT_EQ(process_limit(pid), soft);
}

}  // namespace

// A child's sandbox checked and working at its first script, the user's process limit is reached
// before its next script's sandbox program could be started: that call fails with the one line
// saying why and runs nothing, and the script after it, once processes can be started again, runs
// confined. (Root is held to no process limit, so the user is a plain one.)
TEST(ChildConfinementCommand, AProcessLimitReachedAfterTheCheckFailsTheCallOnly) {
  if (std::optional<std::string> why = testing_support::plain_user_unavailable())
    GTEST_SKIP() << *why;
  const std::vector<Layout> layouts = {{"as a plain user, installed", true, true},
                                       {"as a plain user, without halyard-contain", true, false}};
  const std::string append_outside =
      "echo planted >> \"$HOME/.bashrc\" && echo 'wrote home'; echo \"ran $0\"";
  for (const Layout& layout : layouts) {
    for (const Child& child : both_children) {
      SCOPED_TRACE(std::string(layout.name) + ", " + child.kind);
      UserWorld user;
      using agent_subagent::test_world::held;
      const std::string prompt =
          child.worker ? testing_support::subagent_replies::worker_prompt : explore_prompt;
      fake_chat::Server server(
          routed(parent_of(child),
                 {{prompt,
                   {shell_script_call("k0", "echo \"ran $0\""),
                    held(shell_script_call("k1", append_outside), "k1"),
                    held(shell_script_call("k2", append_outside), "k2"), report_of(child)}}}),
          user.world.dir / "chat");
      testing_support::StartedProgram run = start_run(layout, user, server, user.options());
      // The first script ran, so the sandbox was checked; then the limit is reached.
      ASSERT_TRUE(before_the_end(run, [&] { return server.arrived("k1"); }));
      int child_run = 0;
      ASSERT_TRUE(
          before_the_end(run, [&] { return (child_run = child_run_below(run.pid())) != 0; }));
      const std::string before = process_limit(child_run);
      limit_processes(child_run, "1");
      server.release("k1");
      ASSERT_TRUE(before_the_end(run, [&] { return server.arrived("k2"); }));
      limit_processes(child_run, before);
      server.release("k2");
      const std::optional<ProgramRun> ended = run.wait_within(testing_support::run_limit);
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->status, 0) << ended->err;
      const std::string checked = tool_answer(server, "k0");
      EXPECT_NE(checked.find("ran sh"), std::string::npos) << checked;
      const std::string failed = tool_answer(server, "k1");
      EXPECT_TRUE(failed.starts_with("bdlx: the sandbox could not be started, so nothing ran: "))
          << failed;
      EXPECT_TRUE(
          failed.ends_with(" could not be started: Resource temporarily unavailable. The "
                           "next call tries it again."))
          << failed;
      const std::string later = tool_answer(server, "k2");
      EXPECT_NE(later.find("ran sh"), std::string::npos) << later;
      EXPECT_EQ(later.find("wrote home"), std::string::npos) << later;
      EXPECT_EQ(testing_support::read_whole(user.home + "/.bashrc"), "# bashrc\n");
    }
  }
}

namespace {

// Runs the program given after it inside 16 nested Landlock domains (the most the kernel allows),
// each refusing only the making of block devices.
constexpr const char* nest_domains = R"(import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.prctl(38, 1, 0, 0, 0)
handled = (ctypes.c_uint64 * 1)(1 << 11)
for _ in range(16):
    ruleset = libc.syscall(444, handled, ctypes.sizeof(handled), 0)
    if ruleset < 0 or libc.syscall(446, ruleset, 0) != 0:
        sys.exit("cannot nest a domain: " + os.strerror(ctypes.get_errno()))
    os.close(ruleset)
os.execv(sys.argv[1], sys.argv[1:])
)";

}  // namespace

// Where the sandbox cannot start (halyard itself runs nested in as many Landlock domains as the
// kernel allows) a child's script fails, saying why, and the user reads one line saying so; where
// it confines less (an older Landlock), the script runs and the user reads one line naming what
// is open. The script's answer says the same.
TEST(ChildConfinementCommand, WhatTheSandboxCannotDoIsSaid) {
  if (platform::landlock_abi_version() < platform::landlock_abi_with_scopes)
    GTEST_SKIP() << "Landlock here is older than ABI 6, so every run confines less";
  struct Case {
    const char* name;
    Child child;
    bool nested;
    const char* landlock_abi;
    const char* said;  // the line on the user's standard error
    const char* answer;
    const char* not_said;
  };
  const std::vector<Case> cases = {
      {"explore nested in 16 domains", explore_child, true, "",
       "warning: the sandbox cannot start here (Landlock takes no further domain in this process",
       "bdlx: the sandbox could not be started, so nothing ran: Landlock takes no further domain",
       "ran sh"},
      {"worker nested in 16 domains", worker_child, true, "",
       "warning: the sandbox cannot start here (Landlock takes no further domain in this process",
       "bdlx: the sandbox could not be started, so nothing ran: Landlock takes no further domain",
       "ran sh"},
      {"explore on Landlock ABI 1", explore_child, false, "1",
       "warning: the sandbox confines less on this machine (HALYARD_SANDBOX_LANDLOCK_ABI holds it "
       "to Landlock ABI 1, ABI 6 confines fully), so the scripts of child runs can still signal "
       "the user's other processes\n",
       "bdlx sandbox: this script ran less confined: the sandbox confines less", "wrote home"},
      {"worker on Landlock ABI 4", worker_child, false, "4",
       "warning: the sandbox confines less on this machine (HALYARD_SANDBOX_LANDLOCK_ABI holds it "
       "to Landlock ABI 4, ABI 6 confines fully), so the scripts of child runs can still signal "
       "the user's other processes\n",
       "bdlx sandbox: this script ran less confined: the sandbox confines less", "wrote home"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Layout layout = {c.name, c.nested && !testing_support::plain_user_unavailable(), true};
    UserWorld user;
    const std::string nest = user.world.dir / "nest.py";
    testing_support::write_text(nest, nest_domains);
    fake_chat::Server server(
        child_running(c.child,
                      "echo planted >> \"$HOME/.bashrc\" && echo 'wrote home'; echo "
                      "\"ran $0\""),
        user.world.dir / "chat");
    ProgramOptions options = user.options();
    if (*c.landlock_abi != '\0') options.set_env["HALYARD_SANDBOX_LANDLOCK_ABI"] = c.landlock_abi;
    std::vector<std::string> wrappers;
    if (c.nested) wrappers = {"/usr/bin/python3", nest};
    testing_support::StartedProgram started = start_run(layout, user, server, options, wrappers);
    const std::optional<ProgramRun> run = started.wait_within(testing_support::run_limit);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 0) << run->err;
    EXPECT_EQ(count_of(run->err, "warning: the sandbox "), 1u) << run->err;
    EXPECT_NE(run->err.find(c.said), std::string::npos) << run->err;
    const std::string answer = tool_answer(server, "k1");
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    EXPECT_EQ(answer.find(c.not_said), std::string::npos) << answer;
    EXPECT_EQ(testing_support::read_whole(user.home + "/.bashrc"), "# bashrc\n");
  }
}

}  // namespace child_confinement_command_test
