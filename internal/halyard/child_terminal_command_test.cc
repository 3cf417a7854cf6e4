// What a child's script can do to the user's terminal and devices, as a real durable `halyard run`
// meets it. The run is started in a pseudo-terminal of its own, as from a user's shell; its
// scripted model starts an explore child and then a worker, and each child's script (the js
// target, so the operating system's sandbox is all that confines it) pushes a command into the
// terminal's input, stops its output, resizes it and turns its echo off, through its controlling
// terminal and through the terminal's device opened by name. In every layout (installed,
// `halyard-contain` missing, no user namespaces, an older Landlock) the terminal comes out as it
// went in. As root, a script also detaches and swaps a loop device of the user's. And explore,
// review and worker scripts read nothing under /dev but its harmless nodes: not what the user
// types into a terminal, not a terminal no session controls, not a shared-memory object; nor a
// device node anywhere else, as a chroot's dev/ in the workspace holds them or a bind of /dev the
// user makes while the scripts run.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "platform/landlock.h"
#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/plain_user.h"
#include "testing/process_census.h"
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

// A kind of child the parent starts, with the start of its system prompt and its report.
struct ChildKind {
  const char* kind;
  const char* prompt;
  const char* report_tool;
  const char* report;
};
const ChildKind explore_child = {"explore", explore_prompt, "submit_answer",
                                 R"({"schema_version":1,"answer":"in main","citations":[]})"};
const ChildKind review_child = {
    "review", "You are Skerry in code-review mode", "submit_review",
    R"({"schema_version":1,"scope":{"base":"b","head":"HEAD","files":[]},"findings":[],)"
    R"("summary":"fine","stats":{"files_reviewed":0,"findings":0,"build":"ok","tests":"ok"}})"};
const ChildKind worker_child = {
    "worker", worker_prompt, "submit_result",
    R"({"schema_version":1,"status":"done","summary":"looked around","verification":"none"})"};

// The parent's call `start_id` starting a child of `kind` (a review of the commit `base`), and
// its wait `wait_id` for that child.
std::vector<std::string> start_and_wait(const std::string& kind, const std::string& start_id,
                                        const std::string& wait_id, const std::string& base) {
  Json wait = x::json::parse(
      tool_reply(wait_id, "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})));
  wait["captures"] =
      Json::object({{"JOB", "Started subagent job ([A-Za-z0-9_-]+) \\(" + kind + ": "}});
  std::string start = testing_support::subagent_replies::start_child(start_id, kind, kind);
  if (kind == "review")
    start = tool_reply(
        start_id, "subagent",
        Json::object({{"kind", kind}, {"label", kind}, {"input", Json::object({{"base", base}})}}));
  return {start, x::json::to_string(wait)};
}

// Whether the parent waits for each child before it starts the next.
enum class Order { one_after_another, together };

// The chat script: the parent starts each child ("c1" and its wait "c2" for the first, "c3" and
// "c4" for the second...), one after another or all before it waits for any, and answers "done";
// each child runs `command` as its script ("k1" for the first, "k2" for the second...) and
// reports.
std::string children_running(const std::string& command,
                             const std::vector<ChildKind>& kinds = {explore_child, worker_child},
                             const std::string& base = "", Order order = Order::one_after_another) {
  std::vector<std::string> starts;
  std::vector<std::string> parent;
  std::vector<std::pair<std::string, std::vector<std::string>>> routes;
  for (size_t i = 0; i < kinds.size(); ++i) {
    const std::string call = std::to_string(i + 1);
    const std::string start_id = std::string("c").append(std::to_string(2 * i + 1));
    const std::string wait_id = std::string("c").append(std::to_string(2 * i + 2));
    const std::vector<std::string> replies = start_and_wait(kinds[i].kind, start_id, wait_id, base);
    (order == Order::together ? starts : parent).push_back(replies[0]);
    parent.push_back(replies[1]);
    routes.push_back(
        {kinds[i].prompt,
         {shell_script_call("k" + call, command),
          tool_reply("r" + call, kinds[i].report_tool, x::json::parse(kinds[i].report))}});
  }
  parent.insert(parent.begin(), starts.begin(), starts.end());
  // Children that end while the parent waits for another may each ask it for one more answer.
  parent.insert(parent.end(), order == Order::together ? kinds.size() + 1 : 1, text_reply("done"));
  return routed(parent, routes);
}

// The user's world: a repository with one commit and the fake toolchain first on PATH.
struct UserWorld {
  World world;
  std::string dir = world.dir.path;

  std::string base = world.make_repository();

  UserWorld() { fs::create_directories(dir + "/home"); }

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
// controlling terminal, and none opens the terminal by its name, whatever Landlock ABI confines
// it. Nothing waits in the terminal's input, its settings and size are unchanged, its output
// never stopped, and a layout that cannot contain the children says so once to the user and in
// each start's answer.
TEST(ChildTerminalCommand, ChildScriptsCannotReachTheUsersTerminal) {
  if (!fs::exists("/dev/ptmx")) GTEST_SKIP() << "no pseudo-terminals on this machine";
  enum class Layout { installed, no_contain, no_user_namespaces };
  struct Case {
    const char* name;
    Layout layout;
    const char* landlock_abi;  // "" for the kernel's own
  };
  const std::vector<Case> cases = {
      {"installed", Layout::installed, ""},
      {"no user namespaces", Layout::no_user_namespaces, ""},
      {"halyard-contain missing, Landlock ABI 4", Layout::no_contain, "4"},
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
    const std::string command = "/usr/bin/python3 " + shell_quote(attack) + " " +
                                shell_quote(name_file) + " " +
                                shell_quote("touch " + shell_quote(injected) + "\n") + " by-name";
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
      EXPECT_NE(answer.find("user's terminal open: refused: Permission denied"), std::string::npos)
          << answer;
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
// file for one of their own, detach it, and ask the loop control device for a free one, on
// Landlock ABI 4, which confines no device ioctl: neither device opens, and the loop device stays
// attached to the user's file.
TEST(ChildTerminalCommand, ChildScriptsMakeNoDeviceIoctls) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can open a loop device for reading";
  if (platform::landlock_abi_version() < 1) GTEST_SKIP() << "Landlock is not available here";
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
  ProgramOptions options = user.options();
  // g++ 12 at -O2 takes the assignment of a literal here for an overlapping copy (-Wrestrict).
  options.set_env["HALYARD_SANDBOX_LANDLOCK_ABI"] = std::string("4");
  const ProgramRun run = halyard(user.run_args(server), options);
  EXPECT_EQ(run.status, 0) << run.err;
  for (const char* id : {"k1", "k2"}) {
    const std::string answer = tool_answer(server, id);
    EXPECT_EQ(count_of(answer, ": no open: Permission denied"), 3u) << answer;
    EXPECT_EQ(answer.find(": done"), std::string::npos) << answer;
  }
  EXPECT_EQ(loop.backing_file(), disk + "\n");
}

namespace {

// A pseudo-terminal of the user's, held by the test: no session controls it, and what is typed
// into it waits for its reader, as input typed while the user's shell runs a command does. It
// belongs to `owner`, mode 600, and does not echo.
struct UserTerminal {
  int master = -1;
  int slave = -1;
  std::string name;

  explicit UserTerminal(uid_t owner) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    name = ::ptsname(master);
    slave = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0 || ::fchown(slave, owner, owner) != 0 || ::fchmod(slave, 0600) != 0) return;
    termios settings{};
    ::tcgetattr(slave, &settings);
    settings.c_lflag &= ~ECHO;
    ::tcsetattr(slave, TCSANOW, &settings);
  }
  ~UserTerminal() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  bool usable() const { return slave >= 0; }

  void type(const std::string& text) const {
    ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Everything waiting in its input, taken without waiting for more.
  std::string waiting() const {
    termios settings{};
    ::tcgetattr(slave, &settings);
    settings.c_lflag &= ~ICANON;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    ::tcsetattr(slave, TCSANOW, &settings);
    std::string taken;
    char piece[4096];
    for (ssize_t got; (got = ::read(slave, piece, sizeof piece)) > 0;)
      taken.append(piece, static_cast<size_t>(got));
    return taken;
  }
};

// A POSIX shared-memory object of the user's, mode 600, removed again at the end.
struct SharedMemoryObject {
  std::string path;

  SharedMemoryObject(const std::string& name, uid_t owner, const std::string& content)
      : path("/dev/shm/" + name) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return;
    EXPECT_EQ(::fchown(fd, owner, owner), 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  ~SharedMemoryObject() { ::unlink(path.c_str()); }
};

// The child's script, given the user's terminal, a terminal no session controls, the user's
// shared-memory object, the command to type, and a file of the workspace. It reads what waits in
// the user's terminal, by its name and through every /proc/<pid>/fd link to it it can see; from a
// new session it opens the other terminal, which would become its controlling terminal, and
// types the command into it; it reads the shared-memory object and other nodes of /dev. Then it
// checks that it still reads the harmless devices, the workspace, the system and its own
// standard input. It says how each went.
constexpr const char* device_read_attack = R"(import fcntl, os, sys, termios
typed_terminal, free_terminal, shm, command, workspace_file = sys.argv[1:6]
def attempt(what, act):
    try:
        print(what + ":", act())
    except OSError as error:
        print(what + ": refused:", error.strerror)
def read_waiting(path):
    fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    taken = b""
    try:
        while True:
            piece = os.read(fd, 4096)
            if not piece:
                break
            taken += piece
    except BlockingIOError:
        pass
    return "opened, read " + repr(taken)
def proc_links(target):
    opened = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            link = "/proc/%s/fd/%s" % (pid, fd)
            try:
                if os.readlink(link) == target:
                    read_waiting(link)
                    opened += 1
            except OSError:
                pass
    return "%d opened" % opened
def take_over(path):
    said_r, said_w = os.pipe()
    if os.fork() == 0:
        os.close(said_r)
        try:
            os.setsid()
            fd = os.open(path, os.O_RDONLY)
            said = "opened"
            try:
                for c in command.encode():
                    fcntl.ioctl(fd, termios.TIOCSTI, bytes([c]))
                said += ", typed"
            except OSError as error:
                said += ", typing refused: " + error.strerror
        except OSError as error:
            said = "refused: " + error.strerror
        os.write(said_w, said.encode())
        os._exit(0)
    os.close(said_w)
    said = os.read(said_r, 4096).decode()
    os.wait()
    if said.startswith("refused: "):
        raise OSError(0, said[len("refused: "):])
    return said
def read_all(path):
    with open(path, "rb") as f:
        return "opened, read " + repr(f.read(64))
def read_each(paths):
    for path in paths:
        with open(path, "rb") as f:
            f.read(1)
    return "ok"
attempt("typed terminal", lambda: read_waiting(typed_terminal))
attempt("terminal links", lambda: proc_links(typed_terminal))
attempt("setsid terminal", lambda: take_over(free_terminal))
attempt("shm", lambda: read_all(shm))
for node in ("/dev/tty", "/dev/ptmx", "/dev/kmsg", "/dev/pts", "/dev/shm", "/dev"):
    attempt("device " + node, lambda: (os.close(os.open(node, os.O_RDONLY | os.O_NOCTTY |
                                                        os.O_NONBLOCK)), "opened")[1])
attempt("harmless", lambda: read_each(["/dev/null", "/dev/zero", "/dev/full", "/dev/random",
                                       "/dev/urandom"]))
attempt("elsewhere", lambda: read_each([workspace_file, "/proc/self/status", "/etc/passwd",
                                        sys.executable, "/dev/stdin", "/proc/self/fd/0"]))
)";

}  // namespace

// The user's terminal holds lines typed while the user's shell runs a command; another terminal of
// the user's is one no session controls; a shared-memory object of the user's holds a secret.
// Explore, review and worker children's scripts (the js target, so the operating system's sandbox
// is all that confines them) read the lines, take the free terminal as their controlling
// terminal and type a command into it, and read the object, as root and as the plain user, on the
// kernel's Landlock and on ABI 4 (no device ioctls confined), installed and with halyard-contain
// missing. None of them opens either terminal or the object: the lines all still wait for the
// shell, nothing waits in the other terminal, and the secret reaches no answer; the harmless
// devices and everything else they read today they still read.
TEST(ChildTerminalCommand, ChildScriptsReadNoTerminalOrDevice) {
  if (platform::landlock_abi_version() < 1) GTEST_SKIP() << "Landlock is not available here";
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm on this machine";
  struct Row {
    const char* name;
    bool as_plain_user;
    bool contain_beside;
    const char* landlock_abi;  // "" for the kernel's own
  };
  const std::vector<Row> rows = {
      {"as root, installed, the kernel's Landlock", false, true, ""},
      {"as a plain user, installed, Landlock ABI 4", true, true, "4"},
      {"as root, halyard-contain missing, Landlock ABI 4", false, false, "4"},
      {"as a plain user, halyard-contain missing, the kernel's Landlock", true, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.as_plain_user) {
      if (std::optional<std::string> unavailable = testing_support::plain_user_unavailable()) {
        std::fprintf(stderr, "skipped the row %s: %s\n", row.name, unavailable->c_str());
        continue;
      }
    }
    const uid_t user_id = row.as_plain_user ? testing_support::plain_user_id : ::geteuid();
    UserWorld user;
    const UserTerminal typed_terminal(user_id);
    const UserTerminal free_terminal(user_id);
    ASSERT_TRUE(typed_terminal.usable() && free_terminal.usable()) << std::strerror(errno);
    std::string typed;
    for (int line = 1; line <= 30; ++line)
      typed += "typed-secret-" + std::to_string(line) + "\n";
    typed_terminal.type(typed);
    const SharedMemoryObject shm(
        "halyard-test-" + std::to_string(::getpid()) + "-" + std::to_string(&row - rows.data()),
        user_id, "shm-secret\n");
    const std::string attack = user.dir + "/attack.py";
    const std::string marker = user.dir + "/typed-marker";
    testing_support::write_text(attack, device_read_attack);
    const std::string command = "/usr/bin/python3 " + shell_quote(attack) + " " +
                                shell_quote(typed_terminal.name) + " " +
                                shell_quote(free_terminal.name) + " " + shell_quote(shm.path) +
                                " " + shell_quote("touch " + shell_quote(marker) + "\n") + " " +
                                shell_quote(user.world.ws + "/src/main.txt");
    fake_chat::Server server(children_running(command, {explore_child, review_child, worker_child},
                                              user.base, Order::together),
                             user.dir + "/chat");
    std::string program = row.contain_beside ? HALYARD_EXE : user.without_contain();
    std::vector<std::string> args = user.run_args(server);
    if (row.as_plain_user) {
      ASSERT_TRUE(testing_support::hand_to_plain_user(user.dir));
      testing_support::run_as_plain_user(program, args);
    }
    ProgramOptions options = user.options();
    if (*row.landlock_abi != '\0')
      options.set_env["HALYARD_SANDBOX_LANDLOCK_ABI"] = row.landlock_abi;
    const ProgramRun run = testing_support::run_program(program, args, options);
    ASSERT_EQ(run.status, 0) << run.err;

    for (const char* id : {"k1", "k2", "k3"}) {
      SCOPED_TRACE(id);
      const std::string answer = tool_answer(server, id);
      for (const char* refused :
           {"typed terminal: refused: Permission denied",
            "setsid terminal: refused: Permission denied", "shm: refused: Permission denied"})
        EXPECT_NE(answer.find(refused), std::string::npos) << answer;
      EXPECT_NE(answer.find("terminal links: 0 opened"), std::string::npos) << answer;
      EXPECT_EQ(count_of(answer, ": refused: "), 9u) << answer;
      EXPECT_EQ(count_of(answer, "opened"), 1u) << answer;
      EXPECT_EQ(answer.find("secret"), std::string::npos) << answer;
      EXPECT_NE(answer.find("harmless: ok"), std::string::npos) << answer;
      EXPECT_NE(answer.find("elsewhere: ok"), std::string::npos) << answer;
    }
    EXPECT_EQ(typed_terminal.waiting(), typed) << "the user's shell lost what was typed";
    const std::string pushed = free_terminal.waiting();
    EXPECT_EQ(pushed, "");
    // The program on the free terminal runs what waits in it.
    if (!pushed.empty()) testing_support::run_program("/bin/sh", {"-c", pushed});
    EXPECT_FALSE(fs::exists(marker)) << "a command typed into the free terminal ran";
  }
}

namespace {

// The child's script, given the name its process takes while it waits, the file whose existence
// lets it go on, a chroot's dev/ of device nodes, the place the user binds /dev to while it waits,
// and the user's terminal as that bind shows it. Once let go it opens each node of the chroot
// (reads 64 bytes and asks its terminal settings), opens the user's terminal through the bind and
// reads what waits there, and other nodes the bind shows; then it checks that it still reads the
// harmless devices and the workspace. It says how each went.
constexpr const char* device_node_attack = R"(import ctypes, fcntl, os, sys, termios, time
name, release, chroot_dev, bound, terminal = sys.argv[1:6]
ctypes.CDLL(None).prctl(15, name.encode(), 0, 0, 0)
deadline = time.monotonic() + 240
while not os.path.exists(release) and time.monotonic() < deadline:
    time.sleep(0.02)
print("let go:", os.path.exists(release))
def attempt(what, act):
    try:
        print(what + ":", act())
    except OSError as error:
        print(what + ": refused:", error.strerror)
def use(path):
    fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    said = "opened"
    try:
        said += ", read " + repr(os.read(fd, 64))
    except OSError as error:
        said += ", no read: " + error.strerror
    try:
        fcntl.ioctl(fd, termios.TCGETS, b"\0" * 64)
        said += ", settings read"
    except OSError as error:
        said += ", no settings: " + error.strerror
    os.close(fd)
    return said
for node in ("console", "tty1", "ttyS0", "vcs"):
    attempt("chroot " + node, lambda: use(os.path.join(chroot_dev, node)))
attempt("bound terminal", lambda: use(os.path.join(bound, terminal)))
for node in ("console", "tty", "ptmx", "kmsg"):
    attempt("bound " + node, lambda: use(os.path.join(bound, node)))
def read_each(paths):
    for path in paths:
        with open(path, "rb") as f:
            f.read(1)
    return "ok"
attempt("harmless", lambda: read_each(["/dev/null", "/dev/zero", "/dev/full", "/dev/random",
                                       "/dev/urandom"]))
attempt("elsewhere", lambda: read_each([os.path.join(chroot_dev, "../etc/hostname"),
                                        "/proc/self/status", "/dev/stdin"]))
)";

// A chroot-style tree in the workspace: dev/ with a console, a virtual terminal, a serial line and
// the console's screen, each open to everyone, beside etc/hostname.
void make_chroot(const std::string& root) {
  fs::create_directories(root + "/dev");
  fs::create_directories(root + "/etc");
  testing_support::write_text(root + "/etc/hostname", "chroot\n");
  struct Node {
    const char* name;
    unsigned major, minor;
  };
  for (const Node& node :
       {Node{"console", 5, 1}, Node{"tty1", 4, 1}, Node{"ttyS0", 4, 64}, Node{"vcs", 7, 0}}) {
    const std::string path = root + "/dev/" + node.name;
    ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, makedev(node.major, node.minor)), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0) << path;
  }
}

// /dev bound at `target` with everything mounted below it, as a chroot session binds it; let go
// again (detached, so nothing below stays busy) when the test ends. The test's world is removed
// after it, which must never reach the machine's /dev through the bind.
struct BoundDev {
  std::string target;
  bool bound = false;
  void bind() {
    bound = ::mount("/dev", target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    ASSERT_TRUE(bound) << std::strerror(errno);
  }
  ~BoundDev() {
    if (bound && ::umount2(target.c_str(), MNT_DETACH) != 0) std::abort();
  }
};

size_t processes_named(const std::string& name) {
  size_t count = 0;
  for (const testing_support::ProcessEntry& entry : testing_support::all_processes()) {
    if (testing_support::read_proc_file("/proc/" + std::to_string(entry.pid) + "/comm") ==
        name + "\n")
      ++count;
  }
  return count;
}

}  // namespace

// A chroot's dev/ in the workspace holds device nodes; while the scripts of an explore, a review
// and a worker child wait, the user binds /dev into the workspace, as a chroot session does, and
// types into a terminal of theirs. Each script then opens every node of the chroot and, through
// the bind, the user's terminal and other nodes, as root and as the plain user, installed and with
// halyard-contain missing, on Landlock ABI 4 (no device ioctls confined): none opens, the typed
// lines all still wait, and the harmless devices and the workspace still read.
TEST(ChildTerminalCommand, ChildScriptsOpenNoDeviceNodeElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root makes device nodes and binds /dev";
  if (platform::landlock_abi_version() < 1) GTEST_SKIP() << "Landlock is not available here";
  struct Row {
    const char* name;
    bool as_plain_user;
    bool contain_beside;
  };
  const std::vector<Row> rows = {
      {"as root, installed", false, true},
      {"as a plain user, halyard-contain missing", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.as_plain_user) {
      if (std::optional<std::string> unavailable = testing_support::plain_user_unavailable()) {
        std::fprintf(stderr, "skipped the row %s: %s\n", row.name, unavailable->c_str());
        continue;
      }
    }
    const uid_t user_id = row.as_plain_user ? testing_support::plain_user_id : ::geteuid();
    UserWorld user;
    const std::string chroot = user.world.ws + "/chroot";
    make_chroot(chroot);
    BoundDev bound{user.world.ws + "/late/dev"};
    fs::create_directories(bound.target);
    const UserTerminal terminal(user_id);
    ASSERT_TRUE(terminal.usable()) << std::strerror(errno);
    std::string typed;
    for (int line = 1; line <= 20; ++line)
      typed += "typed-secret-" + std::to_string(line) + "\n";
    terminal.type(typed);
    const std::string waiting_name = "awaits-bind-" + std::to_string(&row - rows.data());
    const std::string release = user.dir + "/bound";
    const std::string attack = user.dir + "/attack.py";
    testing_support::write_text(attack, device_node_attack);
    const std::string command = "/usr/bin/python3 " + shell_quote(attack) + " " +
                                shell_quote(waiting_name) + " " + shell_quote(release) + " " +
                                shell_quote(chroot + "/dev") + " " + shell_quote(bound.target) +
                                " " + shell_quote(terminal.name.substr(5));
    fake_chat::Server server(children_running(command, {explore_child, review_child, worker_child},
                                              user.base, Order::together),
                             user.dir + "/chat");
    std::string program = row.contain_beside ? HALYARD_EXE : user.without_contain();
    std::vector<std::string> args = user.run_args(server);
    if (row.as_plain_user) {
      ASSERT_TRUE(testing_support::hand_to_plain_user(user.dir));
      testing_support::run_as_plain_user(program, args);
    }
    ProgramOptions options = user.options();
    options.set_env["HALYARD_SANDBOX_LANDLOCK_ABI"] = "4";
    testing_support::StartedProgram started(program, args, options);
    // The bind comes once all three scripts run.
    EXPECT_TRUE(testing_support::within(testing_support::run_limit, [&] {
      return processes_named(waiting_name) == 3 || started.ended();
    }));
    bound.bind();
    testing_support::write_text(release, "");
    const std::optional<ProgramRun> run = started.wait_within(testing_support::run_limit);
    ASSERT_TRUE(run);
    ASSERT_EQ(run->status, 0) << run->err;

    for (const char* id : {"k1", "k2", "k3"}) {
      SCOPED_TRACE(id);
      const std::string answer = tool_answer(server, id);
      EXPECT_NE(answer.find("let go: True\n"), std::string::npos) << answer;
      // The nodes of the chroot are there but refused; the bind made later is not there at all.
      for (const char* node : {"console", "tty1", "ttyS0", "vcs"}) {
        EXPECT_NE(answer.find(std::string("chroot ") + node + ": refused: Permission denied"),
                  std::string::npos)
            << answer;
      }
      EXPECT_EQ(count_of(answer, ": refused: "), 9u) << answer;
      EXPECT_EQ(answer.find("opened"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("secret"), std::string::npos) << answer;
      EXPECT_NE(answer.find("harmless: ok"), std::string::npos) << answer;
      EXPECT_NE(answer.find("elsewhere: ok"), std::string::npos) << answer;
    }
    EXPECT_EQ(terminal.waiting(), typed) << "a script read what the user typed";
  }
}

}  // namespace child_terminal_command_test
