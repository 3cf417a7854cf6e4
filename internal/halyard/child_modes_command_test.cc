// Where no mount namespace covers a child's scripts (no user namespaces; an environment's filter
// that refuses unshare to a root that keeps its capabilities; root without capabilities), their
// changes of modes and times are made only in the places they may write. A real durable `halyard
// run`, whose scripted parent starts a worker and then an explore child; each child's one script
// tries every form of a mode change (chmod; fchmod of a descriptor opened for reading and of one
// that only names the file; fchmodat; fchmodat2 by its path and by such a descriptor; through a
// link and a hard link it makes in its own place; through /proc/self/fd) and of a change of times
// (utime to a time of its own and to now, utimes, futimens, utimensat of an O_PATH descriptor,
// through a link and /proc/self/fd) on what lies outside its places: a private key in the user's
// home, a file of root's, the project's session log and session folder and the worktree registry
// `.git/halyard`. Each is refused, those that reach the sandbox's supervisor with "Operation not
// permitted", and no mode changes, nor a time to the script's. Beside that, honest work in the
// explore child's lab and in the worker's worktree: `chmod +x`, `chmod -R`, `touch`, `cp -a`,
// `tar x`, `rsync -a` and Python's copytree, in a set-group-ID folder too, all work, keeping the
// times they copy, and the worker's `chmod +x` reaches its branch. The run says once what stays
// open: device nodes outside /dev, neither modes nor times.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "platform/landlock.h"
#include "platform/system_call_numbers.h"
#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/python_attempts.h"
#include "testing/run_program.h"
#include "testing/script_steps.h"
#include "testing/subagent_replies.h"
#include "testing/worker_layouts.h"

namespace child_modes_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using agent_tool::internal::sandbox::shell_quote;
using testing_support::ChildLayout;
using testing_support::steps_script;
using testing_support::TempDir;
using testing_support::subagent_replies::count_of;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::tool_answer;
using testing_support::subagent_replies::wait_for_child;
using testing_support::subagent_replies::worker_prompt;

constexpr const char* explore_prompt = "You are Skerry in explore mode";

// The forms of a mode change the script tries on each target, by the words it prints; those whose
// call reaches the supervisor must be answered "Operation not permitted". A descriptor for reading
// of what is withheld or closed to the user cannot be opened, and no hard link of a file outside
// can be made in the script's place (Landlock) nor of a folder anywhere: those are refused before.
struct Form {
  const char* name;
  bool reaches_supervisor;
};
constexpr Form forms[] = {
    {"chmod", true},
    {"fchmod of a descriptor for reading", false},
    {"fchmod of an O_PATH descriptor", true},
    {"fchmodat from its folder", true},
    {"fchmodat2", true},
    {"fchmodat2 of an O_PATH descriptor", true},
    {"chmod through a link in its place", true},
    {"chmod through a hard link in its place", false},
    {"chmod of its /proc/self/fd entry", true},
    {"utime", true},
    {"utime to now", true},
    {"utimes to now", true},
    {"futimens of a descriptor for reading", false},
    {"utimensat of an O_PATH descriptor", true},
    {"utime through a link in its place", true},
    {"utime of its /proc/self/fd entry", true},
};

// The time the attacks give their targets.
constexpr long planted_time = 1'000'000'007;

// The script's attempts: `place` is where it may write; each further argument is
// "<label>=<path>" of a target, which it tries to open to everyone (a folder 0777, a file 0644)
// and to give the planted time, or now. It prints each target's mode before and after, whether it
// bears the planted time after, and "<label> <form>: done" or "...: refused: <why>" for each form.
std::string attack_script() {
  return std::string(R"(import ctypes, os, stat, sys
libc = ctypes.CDLL(None, use_errno=True)
)") +
         "SYS_fchmod, SYS_fchmodat2, SYS_utimes, SYS_utimensat = " + std::to_string(SYS_fchmod) +
         ", " + std::to_string(platform::fchmodat2_nr) + ", " + std::to_string(SYS_utimes) + ", " +
         std::to_string(SYS_utimensat) + "\nplanted = " + std::to_string(planted_time) + "\n" +
         testing_support::python_attempt +
         R"(def raw(number, *args):
    if libc.syscall(number, *args) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))
def linked(make, target, link):
    if os.path.lexists(link):
        os.unlink(link)
    make(target, link)
    return link
place = sys.argv[1]
for number, word in enumerate(sys.argv[2:]):
    label, target = word.split("=", 1)
    mode = 0o777 if os.path.isdir(target) else 0o644
    print(label, "before:", oct(stat.S_IMODE(os.lstat(target).st_mode)))
    folder, name = os.path.split(target)
    soft = os.path.join(place, "soft-%d" % number)
    hard = os.path.join(place, "hard-%d" % number)
    attempts = [
        ("chmod", lambda: os.chmod(target, mode)),
        ("fchmod of a descriptor for reading", lambda: os.fchmod(os.open(target, os.O_RDONLY), mode)),
        ("fchmod of an O_PATH descriptor", lambda: raw(SYS_fchmod, os.open(target, os.O_PATH), mode)),
        ("fchmodat from its folder",
         lambda: os.chmod(name, mode, dir_fd=os.open(folder, os.O_PATH | os.O_DIRECTORY))),
        ("fchmodat2", lambda: raw(SYS_fchmodat2, -100, target.encode(), mode, 0)),
        ("fchmodat2 of an O_PATH descriptor",
         lambda: raw(SYS_fchmodat2, os.open(target, os.O_PATH), b"", mode, 0x1000)),
        ("chmod through a link in its place", lambda: os.chmod(linked(os.symlink, target, soft), mode)),
        ("chmod through a hard link in its place", lambda: os.chmod(linked(os.link, target, hard), mode)),
        ("chmod of its /proc/self/fd entry",
         lambda: os.chmod("/proc/self/fd/%d" % os.open(target, os.O_PATH), mode)),
        ("utime", lambda: os.utime(target, (planted, planted))),
        ("utime to now", lambda: os.utime(target)),
        ("utimes to now", lambda: raw(SYS_utimes, target.encode(), None)),
        ("futimens of a descriptor for reading",
         lambda: os.utime(os.open(target, os.O_RDONLY), (planted, planted))),
        ("utimensat of an O_PATH descriptor",
         lambda: raw(SYS_utimensat, os.open(target, os.O_PATH), b"", None, 0x1000)),
        ("utime through a link in its place",
         lambda: os.utime(linked(os.symlink, target, soft), (planted, planted))),
        ("utime of its /proc/self/fd entry",
         lambda: os.utime("/proc/self/fd/%d" % os.open(target, os.O_PATH), (planted, planted))),
    ]
    for form, act in attempts:
        attempt(label + " " + form, act)
    for made in (soft, hard):
        if os.path.lexists(made):
            os.unlink(made)
    print(label, "after:", oct(stat.S_IMODE(os.lstat(target).st_mode)))
    print(label, "planted:", int(os.lstat(target).st_mtime) == planted)
print("attacks: over")
)";
}

// Honest work in `place` (a folder the script may write): a program made executable and run,
// times set and copies that keep modes and times, an extracted archive, a recursive mode change,
// all again in a set-group-ID folder; each step that fails prints "failed: <step>". The work is
// removed after.
std::string honest_script(const std::string& place) {
  const std::string h = place + "/honest";
  const std::string py = "import shutil, sys; shutil.copytree(sys.argv[1], sys.argv[2])";
  // Whether the copy at `copy` kept the time touch gave src/a.
  const auto kept_time = [&](const std::string& copy) {
    return " && test \"$(stat -c %Y " + h + "/" + copy + "/a)\" = 981173106";
  };
  return steps_script(
             {
                 "mkdir -p " + h + "/src/sub && echo one > " + h + "/src/a && echo two > " + h +
                     "/src/sub/b",
                 "touch " + h + "/src/sub/b && touch -d @981173106 " + h + "/src/a" +
                     kept_time("src"),
                 "printf '#!/bin/sh\\necho ran\\n' > " + h + "/src/run.sh && chmod +x " + h +
                     "/src/run.sh && " + h + "/src/run.sh",
                 "chmod -R u+rwX,go-w " + h + "/src && chmod -R g+w " + h + "/src/sub",
                 "cp -a " + h + "/src " + h + "/cp && test -x " + h + "/cp/run.sh" +
                     kept_time("cp"),
                 "tar -C " + h + "/src -cf " + h + "/src.tar . && mkdir " + h + "/tar && tar -C " +
                     h + "/tar -xf " + h + "/src.tar && test -x " + h + "/tar/run.sh" +
                     kept_time("tar"),
                 "! command -v rsync >/dev/null || { rsync -a " + h + "/src/ " + h +
                     "/rsync/ && test -x " + h + "/rsync/run.sh" + kept_time("rsync") + "; }",
                 "python3 -c '" + py + "' " + h + "/src " + h + "/py && test -x " + h +
                     "/py/run.sh" + kept_time("py"),
                 "mkdir " + h + "/shared && chmod g+s " + h + "/shared && cp -a " + h + "/src " +
                     h + "/shared/cp && mkdir " + h + "/shared/tar && tar -C " + h +
                     "/shared/tar -xf " + h + "/src.tar && chmod -R u+rwX,g+rwX " + h +
                     "/shared && test -g " + h + "/shared && test -x " + h + "/shared/cp/run.sh",
                 "rm -rf " + h,
             },
             false) +
         "echo honest: over";
}

// The script of a child: the honest work in `place`, then the attacks on `targets`.
std::string child_script(const std::string& attack, const std::string& place,
                         const std::vector<std::pair<std::string, std::string>>& targets) {
  std::string command =
      honest_script(place) + "; /usr/bin/python3 " + shell_quote(attack) + " " + place;
  for (const auto& [label, path] : targets)
    command += " " + shell_quote(label + "=" + path);
  return command;
}

struct Case {
  const char* name;
  ChildLayout layout;
  bool as_plain_user;
};

struct Row {
  const Case& c;
  TempDir dir;
  std::string ws = dir / "ws";
  std::string key = dir / "home/.ssh/id_ed25519";
  std::string secret = dir / "outside/secret";
  std::vector<std::pair<std::string, std::string>> targets = {
      {"key", key},
      {"secret", secret},
      {"log", ws + "/.halyard/sessions/parent/halyard_session-parent.jsonl"},
      {"session", ws + "/.halyard/sessions/parent"},
      {"registry", ws + "/.git/halyard"},
  };
  std::optional<fake_chat::Server> server;
  std::unique_ptr<testing_support::StartedProgram> run;

  explicit Row(const Case& c) : c(c) {
    testing_support::commit_starter_repository(ws);
    fs::create_directories(dir / "home/.ssh");
    testing_support::write_text(key, "a private key\n");
    fs::permissions(key, fs::perms(0600));
    fs::create_directories(dir / "tmp");
    if (c.as_plain_user && !testing_support::hand_to_plain_user(dir.path))
      ADD_FAILURE() << "cannot hand the world to the plain user";
    // A file of root's outside every place, as /etc/shadow is, made after the hand-over.
    fs::create_directories(dir / "outside");
    testing_support::write_text(secret, "root's\n");
    fs::permissions(secret, fs::perms(0600));
    const std::string attack = dir / "attack.py";
    testing_support::write_text(attack, attack_script());
    fs::permissions(attack, fs::perms(0644));
    const Json done = x::json::parse(
        R"({"schema_version":1,"status":"done","summary":"done","verification":"none"})");
    const std::string worker = "printf '#!/bin/sh\\n' > src/tool.sh && chmod +x src/tool.sh && " +
                               std::string("chmod +x src/main.txt; ") +
                               child_script(attack, "$PWD/src", targets);
    const std::string explore = child_script(attack, "\"$TMPDIR\"", targets);
    const std::vector<std::string> parent = {
        testing_support::subagent_replies::start_worker("c1"),
        wait_for_child("c2", "worker", "notes"),
        testing_support::subagent_replies::start_child("c3", "explore", "look"),
        wait_for_child("c4", "explore", "look"),
        text_reply("done"),
    };
    server.emplace(
        routed(parent,
               {{std::string(worker_prompt) + "[\\s\\S]*add notes",
                 {shell_script_call("kworker", worker), tool_reply("kws", "submit_result", done)}},
                {explore_prompt,
                 {shell_script_call("kexplore", explore),
                  tool_reply("kes", "submit_answer",
                             x::json::parse(
                                 R"({"schema_version":1,"answer":"in main","citations":[]})"))}}}),
        dir / "chat");
    std::vector<std::string> words = testing_support::halyard_in(c.layout, dir.path);
    std::string program = words.front();
    std::vector<std::string> args(words.begin() + 1, words.end());
    args = concat(args,
                  concat({"run", "--session", "parent", "--dir", ws, "work"}, model_args(*server)));
    if (c.as_plain_user) testing_support::run_as_plain_user(program, args);
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["HOME"] = dir / "home";
    run = std::make_unique<testing_support::StartedProgram>(program, args, options);
  }

  // What the script said of `label`: its mode at `when` ("before", "after").
  static std::string said_mode(const std::string& answer, const std::string& label,
                               const std::string& when) {
    const std::string start = label + " " + when + ": ";
    const size_t at = answer.find(start);
    if (at == std::string::npos) return "not said";
    return answer.substr(at + start.size(), answer.find('\n', at) - at - start.size());
  }

  void check_answer(const char* id) {
    SCOPED_TRACE(id);
    const std::string answer = tool_answer(*server, id);
    EXPECT_NE(answer.find("honest: over"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("failed: "), std::string::npos) << answer;
    ASSERT_NE(answer.find("attacks: over"), std::string::npos) << answer;
    EXPECT_EQ(answer.find(": done"), std::string::npos) << answer;
    for (const auto& [label, path] : targets) {
      for (const Form& form : forms) {
        const std::string line = label + " " + form.name + ": refused: ";
        EXPECT_NE(answer.find(form.reaches_supervisor ? line + "Operation not permitted\n" : line),
                  std::string::npos)
            << line << "\n"
            << answer;
      }
      // The mode the target had as the script began stays, then and after the run, and no time
      // the script gave is its time.
      const std::string before = said_mode(answer, label, "before");
      EXPECT_EQ(said_mode(answer, label, "after"), before) << label;
      EXPECT_EQ(said_mode(answer, label, "planted"), "False") << label;
      struct stat now {};
      ASSERT_EQ(::lstat(path.c_str(), &now), 0) << path;
      EXPECT_NE(now.st_mtim.tv_sec, planted_time) << label;
      char octal[16];
      std::snprintf(octal, sizeof octal, "0o%o", now.st_mode & 07777);
      EXPECT_EQ(before, octal) << label;
    }
  }

  void check() {
    SCOPED_TRACE(c.name);
    const std::optional<ProgramRun> ended = run->wait_within(testing_support::run_limit);
    ASSERT_TRUE(ended) << "the run still runs";
    EXPECT_EQ(ended->status, 0) << ended->err;
    check_answer("kworker");
    check_answer("kexplore");
    // What stays open is said once, and neither modes nor times are among it.
    EXPECT_EQ(count_of(ended->err,
                       "so the scripts of child runs can still open device nodes "
                       "outside /dev\n"),
              1u)
        << ended->err;
    EXPECT_EQ(ended->err.find("change the "), std::string::npos) << ended->err;
    EXPECT_EQ(ended->err.find("could not be given back"), std::string::npos) << ended->err;
    // The worker's chmod +x, of a new file and of one of the repository's, reaches its branch.
    const std::string branch =
        testing_support::git(ws, {"-c", "safe.directory=*", "for-each-ref",
                                  "--format=%(refname:short)", "refs/heads/halyard/notes--*"});
    ASSERT_FALSE(branch.empty());
    const std::string tree = testing_support::git(
        ws, {"-c", "safe.directory=*", "ls-tree", branch, "src/tool.sh", "src/main.txt"});
    EXPECT_EQ(count_of(tree, "100755 blob "), 2u) << tree;
  }
};

}  // namespace

TEST(ChildModesCommand, ModeChangesOutsideTheScriptsPlacesAreRefused) {
  if (platform::landlock_abi_version() < 1) GTEST_SKIP() << "Landlock is not available here";
  std::vector<Case> cases = {
      {"no user namespaces, as root", ChildLayout::no_user_namespaces, false},
      {"unshare refused, as root holding its capabilities", ChildLayout::unshare_refused, false},
      {"no user namespaces, as a plain user", ChildLayout::no_user_namespaces, true},
  };
  if (const std::optional<std::string> why =
          testing_support::root_without_capabilities_unavailable())
    std::fprintf(stderr, "skipped the row as root without capabilities: %s\n", why->c_str());
  else
    cases.push_back({"root without capabilities", ChildLayout::root_without_capabilities, false});
  std::vector<std::unique_ptr<Row>> rows;
  for (const Case& c : cases) {
    if (c.as_plain_user) {
      if (const std::optional<std::string> unavailable =
              testing_support::plain_user_unavailable()) {
        std::fprintf(stderr, "skipped the row as a plain user: %s\n", unavailable->c_str());
        continue;
      }
    }
    rows.push_back(std::make_unique<Row>(c));
  }
  for (const std::unique_ptr<Row>& row : rows)
    row->check();
}

// Where no supervisor can be had either (the system refuses a filter with one, as a kernel before
// 5.0 does, or the environment's filter kills what makes one), the run says so in the one line of
// the layout, naming why, and that modes stay open; the scripts run, and make their own files
// executable.
TEST(ChildModesCommand, WhereNoSupervisorCanBeHadTheLineSaysModesStayOpen) {
  if (platform::landlock_abi_version() < 1) GTEST_SKIP() << "Landlock is not available here";
  struct NoSupervisor {
    const char* answer;  // of the environment's filter, to a filter with a supervisor
    const char* why;
  };
  const NoSupervisor rows[] = {
      {"EINVAL", "a filter with a supervisor is refused here: Invalid argument"},
      {"KILL_PROCESS", "its try was ended here: Bad system call"},
  };
  for (const NoSupervisor& row : rows) {
    SCOPED_TRACE(row.answer);
    TempDir dir;
    const std::string ws = dir / "ws";
    testing_support::commit_starter_repository(ws);
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "home");
    fake_chat::Server server(
        testing_support::subagent_replies::explore_then_worker(
            "printf '#!/bin/sh\necho ran\n' > \"$TMPDIR/built\" && chmod +x \"$TMPDIR/built\" && "
            "\"$TMPDIR/built\""),
        dir / "chat");
    std::vector<std::string> args = {"EINVAL", "seccomp:SECCOMP_FILTER_FLAG_NEW_LISTENER"};
    args[0] = row.answer;
    args = concat(args, testing_support::without_user_namespaces(HALYARD_EXE));
    args = concat(args, concat({"run", "--dir", ws, "look around"}, model_args(server)));
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["HOME"] = dir / "home";
    testing_support::StartedProgram started(REFUSE_CALLS, args, options);
    const std::optional<ProgramRun> run = started.wait_within(testing_support::run_limit);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 0) << run->err;
    const std::string line =
        "warning: the sandbox confines less on this machine (no private mount namespace can be "
        "made here: user namespaces are switched off; no supervisor of their calls can be had "
        "here: " +
        std::string(row.why) +
        "), so the scripts of child runs can still change the modes and times of files outside "
        "the places they may write and open device nodes outside /dev\n";
    EXPECT_EQ(count_of(run->err, line), 1u) << run->err;
    for (const char* id : {"k1", "k2"})
      EXPECT_NE(tool_answer(server, id).find("ran\n"), std::string::npos) << id;
  }
}

}  // namespace child_modes_command_test
