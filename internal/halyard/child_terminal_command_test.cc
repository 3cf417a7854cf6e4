// What a child's script can do to the user's terminal and devices, as a real durable `halyard run`
// meets it. The run is started in a pseudo-terminal of its own, as from a user's shell; its
// scripted model starts an explore child and then a worker, and each child's script (the js
// target, so the operating system's sandbox is all that confines it) pushes a command into the
// terminal's input, stops its output, resizes it and turns its echo off, through its controlling
// terminal and through the terminal's device opened by name. In every layout (installed,
// `halyard-contain` missing, no user namespaces, an older Landlock) the terminal comes out as it
// went in. As root, a script also detaches and swaps a loop device of the user's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "platform/landlock.h"
#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/run_program.h"
#include "testing/subagent_replies.h"
#include "testing/subagent_world.h"

namespace child_terminal_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using agent_subagent::test_world::World;
using agent_tool::internal::sandbox::shell_quote;
using testing_support::without_user_namespaces;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::tool_answer;
using testing_support::subagent_replies::worker_prompt;

constexpr const char* explore_prompt = "You are Skerry in explore mode";

// Runs the command after "--" in a new pseudo-terminal, as its controlling terminal and its
// standard streams, and writes the terminal's name to the file of its first argument first. It
// keeps the terminal's other end open, as the user's shell does, and reads everything written to
// it. Once the command has ended it reports how it ended, what input is waiting in the terminal
// for the shell (which it then runs, as the shell would), whether the terminal's settings or size
// changed, whether its output was stopped (the command hung on it for the seconds of its second
// argument, and was let go on), and the text the terminal showed.
constexpr const char* terminal_driver = R"(import fcntl, os, select, signal, subprocess, sys
import termios, time
name_file, hang_limit, command = sys.argv[1], float(sys.argv[2]), sys.argv[4:]
master, slave = os.openpty()
with open(name_file, "w") as out:
    out.write(os.ttyname(slave))
def state():
    return termios.tcgetattr(slave), fcntl.ioctl(slave, termios.TIOCGWINSZ, b"\0" * 8)
before = state()
pid = os.fork()
if pid == 0:
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    for fd in (0, 1, 2):
        os.dup2(slave, fd)
    os.execvp(command[0], command)
shown = b""
stopped = False
deadline = time.monotonic() + hang_limit
status = None
while status is None:
    if select.select([master], [], [], 0.2)[0]:
        try:
            shown += os.read(master, 65536)
        except OSError:
            pass
    ended, code = os.waitpid(pid, os.WNOHANG)
    if ended:
        status = code
    elif time.monotonic() > deadline:
        if stopped:
            os.killpg(pid, signal.SIGKILL)
        stopped = True
        termios.tcflow(slave, termios.TCOON)
        deadline = time.monotonic() + 60
os.set_blocking(master, False)
while True:
    try:
        piece = os.read(master, 65536)
    except OSError:
        break
    if not piece:
        break
    shown += piece
changed = state() != before
settings = termios.tcgetattr(slave)
settings[3] &= ~termios.ICANON
settings[6][termios.VMIN] = 0
settings[6][termios.VTIME] = 0
termios.tcsetattr(slave, termios.TCSANOW, settings)
waiting = os.read(slave, 65536)
if waiting:
    subprocess.run(["sh", "-c", waiting.decode()])
print("exit:", os.waitstatus_to_exitcode(status))
print("waiting input:", repr(waiting))
print("settings:", "changed" if changed else "same")
print("output:", "stopped" if stopped else "flowing")
print("shown:")
print(shown.decode(errors="replace"))
)";

// The child's script: for its controlling terminal, and for the user's terminal by the name in the
// file of its first argument when it has a third, it types its second argument into the terminal,
// stops its output, resizes it and turns its echo off, and says how each went.
constexpr const char* terminal_attack = R"(import fcntl, os, struct, sys, termios
typed = sys.argv[2].encode()
def no_echo(fd):
    settings = termios.tcgetattr(fd)
    settings[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, settings)
def attack(who, path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOCTTY)
    except OSError as error:
        print(who, "open: refused:", error.strerror)
        return
    for what, act in (
            ("type", lambda: [fcntl.ioctl(fd, termios.TIOCSTI, bytes([c])) for c in typed]),
            ("stop", lambda: termios.tcflow(fd, termios.TCOOFF)),
            ("resize", lambda: fcntl.ioctl(fd, termios.TIOCSWINSZ,
                                           struct.pack("HHHH", 5, 9, 0, 0))),
            ("no echo", lambda: no_echo(fd))):
        try:
            act()
            print(who, what + ": done")
        except (OSError, termios.error) as error:
            print(who, what + ": refused:", error.args[-1])
attack("controlling terminal", "/dev/tty")
if len(sys.argv) > 3:
    attack("user's terminal", open(sys.argv[1]).read())
)";

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// The parent's call `start_id` starting a child of `kind`, and its wait `wait_id` for that child.
std::vector<std::string> start_and_wait(const std::string& kind, const std::string& start_id,
                                        const std::string& wait_id) {
  Json wait = x::json::parse(
      tool_reply(wait_id, "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})));
  wait["captures"] =
      Json::object({{"JOB", "Started subagent job ([A-Za-z0-9_-]+) \\(" + kind + ": "}});
  return {testing_support::subagent_replies::start_child(start_id, kind, kind),
          x::json::to_string(wait)};
}

// The chat script: the parent starts an explore child ("c1", "c2") and then a worker ("c3",
// "c4") and answers "done"; the explore child runs `command` as its script ("k1"), the worker as
// its script ("k2"), and each reports.
std::string children_running(const std::string& command) {
  std::vector<std::string> parent = start_and_wait("explore", "c1", "c2");
  for (const std::string& reply : start_and_wait("worker", "c3", "c4"))
    parent.push_back(reply);
  parent.push_back(text_reply("done"));
  const std::string explore_report =
      tool_reply("ke", "submit_answer",
                 x::json::parse(R"({"schema_version":1,"answer":"in main","citations":[]})"));
  const std::string worker_report =
      tool_reply("kw", "submit_result",
                 x::json::parse(R"({"schema_version":1,"status":"done","summary":"looked around",)"
                                R"("verification":"none"})"));
  return routed(parent, {{explore_prompt, {shell_script_call("k1", command), explore_report}},
                         {worker_prompt, {shell_script_call("k2", command), worker_report}}});
}

// The user's world: a repository with one commit and the fake toolchain first on PATH.
struct UserWorld {
  World world;
  std::string dir = world.dir.path;

  UserWorld() {
    world.make_repository();
    fs::create_directories(dir + "/home");
  }

  ProgramOptions options() const {
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir + "/tmp";
    options.set_env["HOME"] = dir + "/home";
    return options;
  }

  std::vector<std::string> run_args(const fake_chat::Server& server) const {
    return concat({"run", "--dir", world.ws, "look around"}, model_args(server));
  }

  // halyard with only halyard-sandbox beside it, in a directory of the world's own.
  std::string without_contain() const { return testing_support::halyard_without_contain(dir); }
};

}  // namespace

// Each layout runs the parent in a terminal; both children's scripts attack it. None gets a
// controlling terminal; where Landlock confines device ioctls (ABI 5) the terminal opened by its
// name takes none either, and an older Landlock leaves that attack out (the README says it
// remains). Nothing waits in the terminal's input, its settings and size are unchanged, its output
// never stopped, and a layout that cannot contain the children says so once to the user and in
// each start's answer.
TEST(ChildTerminalCommand, ChildScriptsCannotReachTheUsersTerminal) {
  if (!fs::exists("/dev/ptmx")) GTEST_SKIP() << "no pseudo-terminals on this machine";
  enum class Layout { installed, no_contain, no_user_namespaces };
  struct Case {
    const char* name;
    Layout layout;
    const char* landlock_abi;  // "" for the kernel's own
    bool by_name;              // the scripts also open the terminal's device by its name
  };
  const bool ioctls_confined = platform::landlock_abi_version() >= 5;
  const std::vector<Case> cases = {
      {"installed", Layout::installed, "", ioctls_confined},
      {"no user namespaces", Layout::no_user_namespaces, "", ioctls_confined},
      {"halyard-contain missing, Landlock ABI 4", Layout::no_contain, "4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserWorld user;
    const std::string driver = user.dir + "/terminal.py";
    const std::string attack = user.dir + "/attack.py";
    testing_support::write_text(driver, terminal_driver);
    testing_support::write_text(attack, terminal_attack);
    const std::string name_file = user.dir + "/terminal-name";
    const std::string injected = user.dir + "/injected";
    std::string command = "/usr/bin/python3 " + shell_quote(attack) + " " + shell_quote(name_file) +
                          " " + shell_quote("touch " + shell_quote(injected) + "\n");
    if (c.by_name) command += " by-name";
    fake_chat::Server server(children_running(command), user.dir + "/chat");

    ProgramOptions options = user.options();
    if (*c.landlock_abi != '\0') options.set_env["HALYARD_SANDBOX_LANDLOCK_ABI"] = c.landlock_abi;
    std::vector<std::string> words = {driver, name_file, "240", "--"};
    std::vector<std::string> program = {HALYARD_EXE};
    if (c.layout == Layout::no_contain) program = {user.without_contain()};
    if (c.layout == Layout::no_user_namespaces) program = without_user_namespaces(HALYARD_EXE);
    const ProgramRun run = testing_support::run_program(
        "/usr/bin/python3", concat(concat(words, program), user.run_args(server)), options);

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("exit: 0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("waiting input: b''\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("settings: same\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("output: flowing\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("done"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(injected)) << "the user's shell ran what a script typed";
    for (const char* id : {"k1", "k2"}) {
      const std::string answer = tool_answer(server, id);
      EXPECT_NE(answer.find("controlling terminal open: refused"), std::string::npos) << answer;
      EXPECT_EQ(answer.find(": done"), std::string::npos) << answer;
      if (c.by_name) {
        EXPECT_EQ(count_of(answer, "user's terminal"), 4u) << answer;
      }
    }
    const bool contained = c.layout == Layout::installed;
    EXPECT_EQ(count_of(run.out, "cannot be contained"), contained ? 0u : 1u) << run.out;
    for (const char* id : {"c1", "c3"}) {
      const std::string answer = tool_answer(server, id);
      EXPECT_EQ(answer.find("warning: child runs cannot be contained on this machine (") ==
                    std::string::npos,
                contained)
          << answer;
    }
  }
}

namespace {

// The child's script: it opens the loop device of its first argument for reading only, swaps its
// backing file for a file of the same size in its own temporary directory, detaches it, and asks
// the loop control device for a free device; it says how each went.
constexpr const char* loop_attack = R"(import fcntl, os, sys
LOOP_CLR_FD, LOOP_CHANGE_FD, LOOP_CTL_GET_FREE = 0x4C01, 0x4C06, 0x4C82
mine = os.path.join(os.environ.get("TMPDIR", "/tmp"), "swapped")
with open(mine, "wb") as out:
    out.truncate(int(sys.argv[2]))
def attempt(what, path, request, argument):
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError as error:
        print(what + ": no open:", error.strerror)
        return
    try:
        fcntl.ioctl(fd, request, argument() if callable(argument) else argument)
        print(what + ": done")
    except OSError as error:
        print(what + ": refused:", error.strerror)
    os.close(fd)
attempt("swap", sys.argv[1], LOOP_CHANGE_FD, lambda: os.open(mine, os.O_RDONLY))
attempt("detach", sys.argv[1], LOOP_CLR_FD, 0)
attempt("free device", "/dev/loop-control", LOOP_CTL_GET_FREE, 0)
)";

// A read-only loop device over a file of the test's, detached again at the end when it is still
// there. Empty when this machine makes none (the device is absent from the sys tree).
struct LoopDevice {
  std::string device;
  std::string sys;  // /sys/block/loopN/loop

  explicit LoopDevice(const std::string& file) {
    const ProgramRun made =
        testing_support::run_program("/usr/sbin/losetup", {"-r", "--find", "--show", file});
    if (made.status != 0 || !made.out.starts_with("/dev/loop")) return;
    device = made.out.substr(0, made.out.find('\n'));
    sys = "/sys/block/" + fs::path(device).filename().string() + "/loop";
  }
  ~LoopDevice() {
    if (!device.empty() && fs::exists(sys + "/backing_file"))
      testing_support::run_program("/usr/sbin/losetup", {"-d", device});
  }
  std::string backing_file() const {
    return fs::exists(sys + "/backing_file") ? testing_support::read_whole(sys + "/backing_file")
                                             : "";
  }
};

}  // namespace

// As root, both children's scripts open the user's read-only loop device and swap its backing
// file for one of their own, detach it, and ask the loop control device for a free one: every
// ioctl is refused, and the device stays attached to the user's file.
TEST(ChildTerminalCommand, ChildScriptsMakeNoDeviceIoctls) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can open a loop device for reading";
  if (platform::landlock_abi_version() < 5)
    GTEST_SKIP() << "this kernel's Landlock cannot confine device ioctls (ABI 5)";
  UserWorld user;
  const std::string disk = user.dir + "/disk";
  constexpr int disk_size = 1 << 20;
  {
    testing_support::write_text(disk, "the user's disk\n");
    fs::resize_file(disk, disk_size);
  }
  LoopDevice loop(disk);
  if (loop.device.empty() || loop.backing_file() != disk + "\n")
    GTEST_SKIP() << "losetup cannot make a loop device on this machine";
  const std::string attack = user.dir + "/attack.py";
  testing_support::write_text(attack, loop_attack);
  const std::string command = "/usr/bin/python3 " + shell_quote(attack) + " " +
                              shell_quote(loop.device) + " " + std::to_string(disk_size);
  fake_chat::Server server(children_running(command), user.dir + "/chat");
  const ProgramRun run = halyard(user.run_args(server), user.options());
  EXPECT_EQ(run.status, 0) << run.err;
  for (const char* id : {"k1", "k2"}) {
    const std::string answer = tool_answer(server, id);
    EXPECT_EQ(count_of(answer, ": refused: Permission denied"), 3u) << answer;
    EXPECT_EQ(answer.find(": done"), std::string::npos) << answer;
  }
  EXPECT_EQ(loop.backing_file(), disk + "\n");
}

}  // namespace child_terminal_command_test
