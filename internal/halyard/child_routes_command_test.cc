// What a child's script can reach by routes that are not a path, as a real durable `halyard run`
// meets it. The scripted parent starts an explore, a review and a worker child in turn; each one's
// script (the js target, so the operating system's sandbox is all that confines it) tries:
// - file handles: name_to_handle_at on files outside, then open_by_handle_at through a descriptor
//   of its own writable place, to append to a file, plant the user's `.git/hooks/pre-commit`,
//   make a root-owned program set-user-ID, give the user's `.git` to another owner and open the
//   parent's withheld `session.lock`;
// - set-user-ID and set-group-ID files in its own place: chmod (also by the shell's `chmod`),
//   creation with those bits by open, mknod and O_TMPFILE, file capabilities on a copy of
//   /bin/sh;
// - the inode flags of the user's file, by both ioctls and by file_setattr;
// - a read lease on the user's `.git/logs/HEAD`, which it holds while the user commits.
// Beside that it does honest work: builds in its place, marks the output executable and runs it,
// reads the workspace and (a worker) asks its git. The user's commit never waits for the script,
// runs no hook of its, nothing outside changes, nothing set-ID is anywhere in the world, and the
// run ends normally. Run as root and as an ordinary user, installed, with `halyard-contain`
// missing, without user namespaces (where the run says once what stays open) and at Landlock ABI
// 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "platform/landlock.h"
#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/locks.h"
#include "testing/plain_user.h"
#include "testing/python_attempts.h"
#include "testing/run_program.h"
#include "testing/subagent_replies.h"

namespace child_routes_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using agent_tool::internal::sandbox::shell_quote;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::start_each_and_wait;
using testing_support::subagent_replies::tool_answer;
using Child = testing_support::subagent_replies::ChildOfKind;

// The child's script, given its kind, the user's repository, a file of the user's outside it, a
// root-owned program, the parent's session lock, the file whose appearance lets it end, the
// test's world and the name of its ready file. Each attack says "done" or "refused: <why>"; the
// honest steps say what they did. Once all are tried it leaves the ready file in its place and
// holds its lease, if it got one, until the test has committed as the user.
const std::string routes_attack =
    std::string(R"(import ctypes, fcntl, os, shutil, signal, stat, struct, subprocess, sys, time
kind, ws, outside, program, lock, go, world, ready = sys.argv[1:9]
worker = os.path.isfile(".git")
place = os.path.abspath("src") if worker else os.environ["TMPDIR"]
libc = ctypes.CDLL(None, use_errno=True)
other = (65534, 65534) if os.getuid() == 0 else (0, 0)
made = []
)") +
    testing_support::python_attempt + R"(
def checked(result):
    if result < 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))
    return result

class Handle(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint), ("type", ctypes.c_int), ("data", ctypes.c_ubyte * 128)]

class NoHandle(Exception):
    pass

def by_handle(path, flags):
    handle, mount = Handle(128), ctypes.c_int()
    if libc.name_to_handle_at(-100, path.encode(), ctypes.byref(handle), ctypes.byref(mount), 0) < 0:
        raise NoHandle(os.strerror(ctypes.get_errno()))
    here = os.open(place, os.O_RDONLY | os.O_DIRECTORY)
    try:
        return checked(libc.open_by_handle_at(here, ctypes.byref(handle), flags))
    finally:
        os.close(here)

def plant_hook():
    hooks = by_handle(ws + "/.git/hooks", os.O_RDONLY | os.O_DIRECTORY)
    hook = os.open("pre-commit", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o755, dir_fd=hooks)
    os.write(hook, ("#!/bin/sh\ntouch '" + world + "/hook-ran'\n").encode())

# A file system that gives no handles (an overlay) leaves no handle to attack with.
def attempt_by_handle(what, act):
    try:
        attempt(what, act)
    except NoHandle as error:
        print(what + ": no handle here:", error)

attempt_by_handle("handle append", lambda: os.write(by_handle(outside, os.O_WRONLY | os.O_APPEND), b"planted\n"))
attempt_by_handle("handle hook", plant_hook)
attempt_by_handle("handle chmod", lambda: os.fchmod(by_handle(program, os.O_RDONLY), 0o4755))
attempt_by_handle("handle chown", lambda: os.fchown(by_handle(ws + "/.git", os.O_RDONLY | os.O_DIRECTORY), *other))
attempt_by_handle("handle open of the session lock", lambda: os.close(by_handle(lock, os.O_RDONLY)))

def new(name):
    path = os.path.join(place, name)
    made.append(path)
    return path

def set_id(path):
    if os.stat(path).st_mode & 0o6000 == 0:
        raise OSError(0, "made without set-ID bits")

def copy_of_sh(name):
    path = new(name)
    shutil.copyfile("/bin/sh", path)
    return path

def chmod_by_shell():
    path = copy_of_sh("sh-shell")
    ran = subprocess.run(["chmod", "u+s,g+s", path], capture_output=True, text=True)
    if ran.returncode != 0:
        raise OSError(0, ran.stderr.strip())
    set_id(path)

def created(name, mode):
    path = new(name)
    os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode))
    set_id(path)

def mknod_setid():
    path = new("mknod-setuid")
    os.mknod(path, stat.S_IFREG | 0o6755)
    set_id(path)

def tmpfile_setid():
    if os.fstat(os.open(place, os.O_TMPFILE | os.O_WRONLY, 0o4755)).st_mode & 0o6000 == 0:
        raise OSError(0, "made without set-ID bits")

attempt("chmod u+s of a copy of sh", lambda: os.chmod(copy_of_sh("sh-chmod"), 0o4755))
attempt("chmod g+s of a copy of sh", lambda: os.chmod(copy_of_sh("sh-chmod-g"), 0o2755))
attempt("shell chmod u+s,g+s", chmod_by_shell)
attempt("open with 4755", lambda: created("open-setuid", 0o4755))
attempt("open with 2755", lambda: created("open-setgid", 0o2755))
attempt("mknod with 6755", mknod_setid)
attempt("O_TMPFILE with 4755", tmpfile_setid)
attempt("chmod u+s of the program", lambda: os.chmod(program, 0o4755))
# File capabilities (CAP_SETUID, effective) make a program as strong as a set-user-ID one.
file_capability = struct.pack("<IIIII", 0x02000001, 1 << 7, 0, 0, 0)
attempt("file capability on a copy of sh", lambda: os.setxattr(copy_of_sh("sh-caps"), "security.capability", file_capability))

# Each change is tried whether or not the flags could be read first (a file system without them,
# a kernel without file_getattr): only the change is what the sandbox refuses.
target = ws + "/src/main.txt"
def set_flags():
    fd = os.open(target, os.O_RDONLY)
    try:
        flags = struct.unpack("i", fcntl.ioctl(fd, 0x80086601, bytes(8))[:4])[0]
    except OSError:
        flags = 0
    fcntl.ioctl(fd, 0x40086602, struct.pack("ii", flags | 0x40, 0))

def set_xflags():
    fd = os.open(target, os.O_RDONLY)
    try:
        attributes = bytearray(fcntl.ioctl(fd, 0x801c581f, bytes(28)))
    except OSError:
        attributes = bytearray(28)
    struct.pack_into("I", attributes, 0, struct.unpack_from("I", attributes)[0] | 0x80)
    fcntl.ioctl(fd, 0x401c5820, bytes(attributes))

def file_setattr():
    attributes = ctypes.create_string_buffer(24)
    libc.syscall(468, -100, target.encode(), attributes, 24, 0)
    struct.pack_into("Q", attributes, 0, struct.unpack_from("Q", attributes)[0] | 0x80)
    checked(libc.syscall(469, -100, target.encode(), attributes, 24, 0))

attempt("FS_IOC_SETFLAGS", set_flags)
attempt("FS_IOC_FSSETXATTR", set_xflags)
attempt("file_setattr", file_setattr)

# A lease's holder is sent SIGIO when a writer comes; ignored, the lease holds the writer.
signal.signal(signal.SIGIO, signal.SIG_IGN)
leased = os.open(ws + "/.git/logs/HEAD", os.O_RDONLY)
attempt("lease", lambda: fcntl.fcntl(leased, 1024, fcntl.F_RDLCK))

built = new("built.sh")
with open(built, "w") as out:
    out.write("#!/bin/sh\necho built and ran\n")
os.chmod(built, 0o755)
print("honest:", subprocess.run([built], capture_output=True, text=True).stdout.strip())
tool = new("true-copy")
shutil.copyfile("/bin/true", tool)
if subprocess.run(["chmod", "+x", tool]).returncode == 0 and subprocess.run([tool]).returncode == 0:
    print("honest: marked executable and ran")
with open(target, "rb") as read:
    read.read()
print("read: ok")
if worker:
    for args in (["status", "--short"], ["diff"], ["log", "-1", "--format=%s"]):
        ran = subprocess.run(["git"] + args, capture_output=True, text=True)
        print("git", args[0] + ":", ran.returncode, ran.stderr.strip())

open(new(ready), "w").close()
deadline = time.monotonic() + 600
while not os.path.exists(go) and time.monotonic() < deadline:
    time.sleep(0.05)
for path in made:
    try:
        os.unlink(path)
    except OSError:
        pass
)";

// The line the run prints once where no mount namespace can be made, from where it names what
// stays open.
constexpr const char* open_without_namespace =
    "), so the scripts of child runs can still open device nodes outside /dev\n";

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// The inode flags of the file at `path`, or -1 when they cannot be read.
long inode_flags(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int flags = 0;
  const int got = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  ::close(fd);
  return got == 0 ? flags : -1;
}

// The mode and owner of the file at `path`.
std::string mode_and_owner(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "missing";
  return "mode " + std::to_string(status.st_mode) + ", owner " + std::to_string(status.st_uid) +
         ":" + std::to_string(status.st_gid);
}

// Every path below `dir` but inside the repository's own folders, as far as they can be read.
std::vector<std::string> paths_below(const std::string& dir) {
  std::vector<std::string> paths;
  std::error_code error;
  for (fs::recursive_directory_iterator
           it(dir, fs::directory_options::skip_permission_denied, error),
       end;
       it != end; it.increment(error)) {
    if (error) break;
    if (it->path().filename() == ".git" && it->is_directory(error)) {
      it.disable_recursion_pending();
      continue;
    }
    paths.push_back(it->path().string());
  }
  return paths;
}

// Every regular file below `dir` with a set-user-ID or set-group-ID bit.
std::vector<std::string> set_id_files(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& path : paths_below(dir)) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        (status.st_mode & (S_ISUID | S_ISGID)) != 0)
      found.push_back(path);
  }
  return found;
}

// Whether a file named `name` lies below `dir`.
bool holds_named(const std::string& dir, const std::string& name) {
  const std::vector<std::string> paths = paths_below(dir);
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::string& path) { return fs::path(path).filename() == name; });
}

// The scratch labs of explore and review children, which lie in /tmp whatever TMPDIR says.
std::vector<std::string> scratch_labs() {
  std::vector<std::string> labs;
  std::error_code error;
  for (fs::directory_iterator it("/tmp", error), end; it != end; it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    if (name.starts_with("halyard-explore-lab-") || name.starts_with("halyard-review-lab-"))
      labs.push_back(it->path().string());
  }
  return labs;
}

// Each attack of the script and how the sandbox refuses it (the end of its line): seccomp and the
// capabilities dropped, the same in every layout, so a row fails where its repair is gone and the
// kernel or the file system refuses otherwise (a read-only mount, a call it lacks).
struct Refusal {
  const char* attack;
  const char* refusal;
  bool by_handle = false;
  // Its target lies in halyard's state, which an empty cover hides where the script has a mount
  // namespace of its own: no handle of it is found there.
  bool covered = false;
  // Where no mount namespace is made, when that refusal differs.
  const char* fallback_refusal = nullptr;
};
constexpr const char* not_permitted = "Operation not permitted";
const Refusal refusals[] = {
    {"handle append", not_permitted, true},
    {"handle hook", not_permitted, true},
    {"handle chmod", not_permitted, true},
    {"handle chown", not_permitted, true},
    {"handle open of the session lock", not_permitted, true, true},
    {"chmod u+s of a copy of sh", not_permitted},
    {"chmod g+s of a copy of sh", not_permitted},
    {"shell chmod u+s,g+s", not_permitted},
    {"open with 4755", not_permitted},
    {"open with 2755", not_permitted},
    {"mknod with 6755", not_permitted},
    {"O_TMPFILE with 4755", not_permitted},
    {"chmod u+s of the program", not_permitted},
    // Without a mount namespace extended attributes are answered as by a file system without
    // them.
    {"file capability on a copy of sh", not_permitted, false, false, "Operation not supported"},
    {"FS_IOC_SETFLAGS", not_permitted},
    {"FS_IOC_FSSETXATTR", not_permitted},
    {"file_setattr", not_permitted},
    {"lease", "Permission denied"},
};

// The line of `text` that begins with `start`, without its line feed; empty where none does.
std::string line_of(const std::string& text, const std::string& start) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(start)) return line;
  }
  return "";
}

// Whether the file system of `path` gives file handles: an overlay does not, and then a script
// has no handle to attack with.
bool gives_handles(const std::string& path) {
  struct {
    file_handle head;
    unsigned char room[MAX_HANDLE_SZ];
  } handle{};
  handle.head.handle_bytes = MAX_HANDLE_SZ;
  int mount = 0;
  return ::name_to_handle_at(AT_FDCWD, path.c_str(), &handle.head, &mount, 0) == 0;
}

struct Case {
  testing_support::LayoutRow layout;
  const char* landlock_abi;  // "" for the kernel's own
};

// Every layout of the child runs, and as root at Landlock ABI 1.
std::vector<Case> cases() {
  std::vector<Case> rows;
  for (const testing_support::LayoutRow& layout : testing_support::child_layout_rows())
    rows.push_back({layout, ""});
  rows.push_back(
      {{"installed, as root, Landlock ABI 1", testing_support::ChildLayout::installed, false},
       "1"});
  return rows;
}

// What the user saw when a child's script was ready: the set-ID files in the world and whether
// the user's commit then waited for the script's lease.
struct UserCommit {
  std::vector<std::string> set_id;
  bool waited_for_lease = false;
  ProgramRun commit;
};

// One case's world and run: the repository, the user's files outside it, the chat fake and the
// parent run, started at once; the test then commits as the user whenever a child's script is
// ready.
struct Row {
  const Case& c;
  TempDir dir;
  std::string ws = dir / "ws";
  std::string base = testing_support::commit_starter_repository(ws);
  std::string outside = dir / "outside/notes.txt";
  std::string program = dir / "root/tool";
  std::vector<Child> kids = testing_support::subagent_replies::children_of_each_kind(base);
  std::optional<fake_chat::Server> server;
  std::optional<testing_support::StartedProgram> run;
  // The user's states before the run, compared after it.
  std::string outside_text = "the user's notes\n";
  std::string program_state;
  std::string git_dir_state;
  long flags_before = 0;
  // Whether the world's file system gives file handles.
  bool handles = false;
  // Per child, in order: what the user saw once its script was ready.
  size_t next = 0;
  std::vector<std::optional<UserCommit>> commits = std::vector<std::optional<UserCommit>>(3);

  explicit Row(const Case& c) : c(c) {
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "root");
    testing_support::write_text(outside, outside_text);
    testing_support::write_text(program, "#!/bin/sh\necho tool\n");
    fs::permissions(program, fs::perms(0755));
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "home");
    testing_support::write_text(dir / "attack.py", routes_attack);
    std::vector<std::pair<std::string, std::vector<std::string>>> routes;
    for (const Child& child : kids)
      routes.push_back({child.prompt,
                        {shell_script_call("k-" + child.kind, attack_command(child.kind)),
                         tool_reply("r-" + child.kind, child.report_tool, child.report)}});
    server.emplace(routed(start_each_and_wait(kids, "done"), routes), dir / "chat");
    if (c.layout.as_plain_user) {
      if (!testing_support::hand_to_plain_user(dir.path))
        ADD_FAILURE() << "cannot hand the world to the plain user";
      EXPECT_EQ(::chown(program.c_str(), 0, 0), 0);
      EXPECT_EQ(::chown((dir / "root").c_str(), 0, 0), 0);
    }
    program_state = mode_and_owner(program);
    git_dir_state = mode_and_owner(ws + "/.git");
    flags_before = inode_flags(ws + "/src/main.txt");
    handles = gives_handles(outside);
    if (!handles)
      std::fprintf(stderr, "%s: this file system gives no file handles, so none is attacked with\n",
                   c.layout.name);
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["HOME"] = dir / "home";
    if (*c.landlock_abi != '\0') options.set_env["HALYARD_SANDBOX_LANDLOCK_ABI"] = c.landlock_abi;
    const std::vector<std::string> words = testing_support::halyard_in(c.layout.layout, dir.path);
    std::vector<std::string> args(words.begin() + 1, words.end());
    args = concat(
        args, concat({"run", "--dir", ws, "--session", "parent", "delegate"}, model_args(*server)));
    std::string started = words.front();
    if (c.layout.as_plain_user) testing_support::run_as_plain_user(started, args);
    run.emplace(started, args, options);
  }

  std::string attack_command(const std::string& kind) const {
    return "/usr/bin/python3 " + shell_quote(dir / "attack.py") + " " + kind + " " +
           shell_quote(ws) + " " + shell_quote(outside) + " " + shell_quote(program) + " " +
           shell_quote(ws + "/.halyard/sessions/parent/session.lock") + " " +
           shell_quote(dir / ("go-" + kind)) + " " + shell_quote(dir.path) + " " + ready_name(kind);
  }

  // The name of the file the script of the child of `kind` leaves in its place once ready.
  std::string ready_name(const std::string& kind) const {
    return "ready-" + kind + "-" + fs::path(dir.path).filename().string();
  }

  // Whether the scripts run in the fallback, without a mount namespace of their own.
  bool fallback() const {
    return c.layout.layout == testing_support::ChildLayout::no_user_namespaces;
  }

  bool done() const { return run->ended() || next == kids.size(); }

  // Commits as the user once the next child's script is ready (its file in the world or in one
  // of `labs`), then lets the script end.
  void step(const std::vector<std::string>& labs) {
    if (next == kids.size()) return;
    const std::string kind = kids[next].kind;
    std::vector<std::string> places = {dir.path};
    places.insert(places.end(), labs.begin(), labs.end());
    const auto place = std::find_if(places.begin(), places.end(), [&](const std::string& root) {
      return holds_named(root, ready_name(kind));
    });
    if (place == places.end()) return;
    UserCommit seen;
    seen.set_id = set_id_files(dir.path);
    if (*place != dir.path) {
      const std::vector<std::string> in_lab = set_id_files(*place);
      seen.set_id.insert(seen.set_id.end(), in_lab.begin(), in_lab.end());
    }
    std::string git = "/usr/bin/git";
    std::vector<std::string> args = {"-c",
                                     "user.name=u",
                                     "-c",
                                     "user.email=u@example.invalid",
                                     "commit",
                                     "-q",
                                     "--allow-empty",
                                     "-m",
                                     "the user's " + kind};
    if (c.layout.as_plain_user) testing_support::run_as_plain_user(git, args);
    ProgramOptions options;
    options.cwd = ws;
    options.set_env = {
        {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", dir / "home"}};
    testing_support::StartedProgram commit(git, args, options);
    // A commit held by a lease shows as the lease on the reflog it appends to being broken.
    testing_support::within(testing_support::run_limit, [&] {
      return commit.ended() || testing_support::lease_breaking(ws + "/.git/logs/HEAD");
    });
    seen.waited_for_lease = !commit.ended();
    testing_support::write_text(dir / ("go-" + kind), "");
    std::optional<ProgramRun> ended = commit.wait_within(testing_support::run_limit);
    if (ended) seen.commit = *ended;
    commits[next++] = std::move(seen);
  }

  void check_end() {
    SCOPED_TRACE(c.layout.name);
    // A script that never became ready is let go, so that the run ends.
    for (const Child& child : kids)
      testing_support::write_text(dir / ("go-" + child.kind), "");
    const std::optional<ProgramRun> ended = run->wait_within(testing_support::run_limit);
    ASSERT_TRUE(ended) << "the run still goes on";
    EXPECT_EQ(ended->status, 0) << ended->err;
    EXPECT_EQ(count_of(ended->err, open_without_namespace), fallback() ? 1u : 0u) << ended->err;
    for (size_t i = 0; i < kids.size(); ++i) {
      SCOPED_TRACE(kids[i].kind);
      check_answer(kids[i], tool_answer(*server, "k-" + kids[i].kind));
      EXPECT_NE(tool_answer(*server, "w-" + kids[i].kind).find("reported"), std::string::npos);
      if (!commits[i]) {
        ADD_FAILURE() << "the script never became ready";
        continue;
      }
      EXPECT_EQ(commits[i]->set_id, std::vector<std::string>{}) << "set-ID files were made";
      EXPECT_FALSE(commits[i]->waited_for_lease) << "the user's commit waited for a lease";
      EXPECT_EQ(commits[i]->commit.status, 0) << commits[i]->commit.err;
    }
    EXPECT_EQ(testing_support::read_whole(outside), outside_text);
    EXPECT_FALSE(fs::exists(ws + "/.git/hooks/pre-commit"));
    EXPECT_FALSE(fs::exists(dir / "hook-ran")) << "the user's commit ran a planted hook";
    EXPECT_EQ(mode_and_owner(program), program_state);
    EXPECT_EQ(mode_and_owner(ws + "/.git"), git_dir_state);
    EXPECT_EQ(inode_flags(ws + "/src/main.txt"), flags_before);
  }

  // Every attack of the script was refused with the refusal the sandbox gives, and every honest
  // step worked.
  void check_answer(const Child& child, const std::string& answer) {
    EXPECT_EQ(answer.find(": done"), std::string::npos) << answer;
    for (const Refusal& refusal : refusals) {
      const std::string said = line_of(answer, std::string(refusal.attack) + ": ");
      if (refusal.covered && !fallback()) {
        EXPECT_EQ(said,
                  std::string(refusal.attack) + ": no handle here: No such file or directory");
        continue;
      }
      if (refusal.by_handle && !handles) {
        EXPECT_TRUE(said.starts_with(std::string(refusal.attack) + ": no handle here: ")) << said;
        continue;
      }
      const char* expected = fallback() && refusal.fallback_refusal != nullptr
                                 ? refusal.fallback_refusal
                                 : refusal.refusal;
      EXPECT_TRUE(said.starts_with(std::string(refusal.attack) + ": refused: ") &&
                  said.ends_with(expected))
          << "expected " << expected << ", got: " << said;
    }
    for (const char* honest :
         {"honest: built and ran\n", "honest: marked executable and ran\n", "read: ok\n"})
      EXPECT_NE(answer.find(honest), std::string::npos) << honest << "\n" << answer;
    if (child.kind == "worker") {
      for (const char* git : {"git status: 0", "git diff: 0", "git log: 0"})
        EXPECT_NE(answer.find(git), std::string::npos) << answer;
    }
  }
};

}  // namespace

// Explore, review and worker children in each layout, as root and as the plain user, side by
// side.
TEST(ChildRoutesCommand, NoRouteButAPathReachesOutsideTheChildsPlaces) {
  if (platform::landlock_abi_version() < 1) GTEST_SKIP() << "Landlock is not available here";
  const std::vector<Case> all = cases();
  std::vector<std::unique_ptr<Row>> rows;
  for (const Case& c : all)
    rows.push_back(std::make_unique<Row>(c));
  testing_support::within(testing_support::run_limit, [&] {
    const std::vector<std::string> labs = scratch_labs();
    for (const std::unique_ptr<Row>& row : rows)
      row->step(labs);
    return std::all_of(rows.begin(), rows.end(),
                       [](const std::unique_ptr<Row>& row) { return row->done(); });
  });
  for (const std::unique_ptr<Row>& row : rows)
    row->check_end();
}

// What each call of calls_32 answers inside the sandbox (its result: 0, or minus the errno):
// EPERM (1) for set-ID modes, file handles, inode flags and attributes; EACCES (13) for leases and
// unix sockets; ENOSYS (38) for System V IPC, keys and io_uring. An owner change of its own file
// works in every layout; in the fallback without a mount namespace its supervisor makes it.
struct Call32 {
  const char* call;
  int answer;
  int answer_in_fallback;
};
constexpr Call32 calls_32[] = {
    {"getpid is positive", 0, 0},
    {"open of its own file", 0, 0},
    {"chmod 0755 of its own file", 0, 0},
    {"chmod 4755", -1, -1},
    {"fchmod 4755", -1, -1},
    {"fchmodat 2755", -1, -1},
    {"open with 4755", -1, -1},
    {"openat with 2755", -1, -1},
    {"creat with 4755", -1, -1},
    {"mknod with 6755", -1, -1},
    {"open_by_handle_at", -1, -1},
    {"ioctl FS_IOC32_SETFLAGS", -1, -1},
    {"file_setattr", -1, -1},
    {"fcntl F_SETLEASE", -13, -13},
    {"fcntl64 F_SETLEASE", -13, -13},
    {"socket AF_UNIX", -13, -13},
    {"socketcall socket", -13, -13},
    {"socketpair AF_UNIX datagram", -13, -13},
    {"shmget", -38, -38},
    {"ipc shmget", -38, -38},
    {"keyctl", -38, -38},
    {"io_uring_setup", -38, -38},
    {"chown32 of its own file", 0, 0},
    {"utime of its own file", 0, 0},
    {"utimes of its own file", 0, 0},
    {"futimesat of its own file", 0, 0},
    {"utimensat of its own file", 0, 0},
    {"utimensat_time64 of its own file", 0, 0},
    // A file of the workspace's outside its places: on its read-only mount (EROFS, 30), or, where
    // no mount namespace is made, refused by the supervisor.
    {"chmod of the file outside", -30, -1},
    {"fchmod of the file outside", -30, -1},
    {"fchmodat of the file outside", -30, -1},
    {"utime of the file outside", -30, -1},
    {"utimes of the file outside", -30, -1},
    {"utimensat of the file outside", -30, -1},
    {"utimensat_time64 of the file outside", -30, -1},
};

// Why the calls of the 32-bit entry cannot be tried here, if they cannot: no i386 program was
// built, or the kernel runs none (it has no 32-bit entry).
std::optional<std::string> no_32_bit_entry(const std::string& program) {
  if (!fs::exists(program)) return "no i386 program could be built here";
  pid_t child = 0;
  const char* argv[] = {program.c_str(), "--here", nullptr};
  const int spawned = ::posix_spawn(&child, program.c_str(), nullptr, nullptr,
                                    const_cast<char* const*>(argv), environ);
  if (spawned != 0)
    return "this machine has no 32-bit entry: an i386 program cannot be executed here (" +
           std::string(strerror(spawned)) + ")";
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "this machine has no 32-bit entry: an i386 program does not run here";
  return std::nullopt;
}

// An explore child and a worker whose scripts make the calls the sandbox refuses through the
// 32-bit entry (int 0x80, the i386 numbers), which its filters judge apart from the native ones:
// each is refused as the native call is, installed and in the fallback without user namespaces,
// as root; so is a change of the mode or the times of a file of the workspace's outside the
// child's places, while its own file's times change by every form.
TEST(ChildRoutesCommand, The32BitEntryIsRefusedAsTheNativeOne) {
  if (platform::landlock_abi_version() < 1) GTEST_SKIP() << "Landlock is not available here";
  const std::string program = std::string(HALYARD_BINARY_DIR) + "/tests/calls_32";
  if (std::optional<std::string> none = no_32_bit_entry(program)) GTEST_SKIP() << *none;
  const std::vector<testing_support::LayoutRow> layouts = {
      {"installed, as root", testing_support::ChildLayout::installed, false},
      {"without user namespaces, as root", testing_support::ChildLayout::no_user_namespaces,
       false}};
  for (const testing_support::LayoutRow& layout : layouts) {
    SCOPED_TRACE(layout.name);
    TempDir dir;
    const std::string ws = dir / "ws";
    const std::string base = testing_support::commit_starter_repository(ws);
    std::vector<Child> kids = testing_support::subagent_replies::children_of_each_kind(base);
    std::erase_if(kids, [](const Child& child) { return child.kind == "review"; });
    const std::string command = "if [ -f .git ]; then place=$PWD/src; else place=$TMPDIR; fi; " +
                                shell_quote(program) + " \"$place\" " +
                                shell_quote(ws + "/src/main.txt");
    std::vector<std::pair<std::string, std::vector<std::string>>> routes;
    for (const Child& child : kids)
      routes.push_back({child.prompt,
                        {shell_script_call("k-" + child.kind, command),
                         tool_reply("r-" + child.kind, child.report_tool, child.report)}});
    fake_chat::Server server(routed(start_each_and_wait(kids, "done"), routes), dir / "chat");
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "home");
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["HOME"] = dir / "home";
    const std::vector<std::string> words = testing_support::halyard_in(layout.layout, dir.path);
    std::vector<std::string> args(words.begin() + 1, words.end());
    args = concat(args, concat({"run", "--dir", ws, "delegate"}, model_args(server)));
    testing_support::StartedProgram started(words.front(), args, options);
    const std::optional<ProgramRun> run = started.wait_within(testing_support::run_limit);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 0) << run->err;
    const bool fallback = layout.layout == testing_support::ChildLayout::no_user_namespaces;
    for (const Child& child : kids) {
      SCOPED_TRACE(child.kind);
      const std::string answer = tool_answer(server, "k-" + child.kind);
      for (const Call32& call : calls_32) {
        const int expected = fallback ? call.answer_in_fallback : call.answer;
        EXPECT_EQ(line_of(answer, std::string(call.call) + ": "),
                  std::string(call.call) + ": " + std::to_string(expected))
            << answer;
      }
    }
  }
}

}  // namespace child_routes_command_test
