// No child's script makes a run of the user's wait on a lock of its state, whatever name reaches
// that state and whatever HOME each run has. A durable `halyard run` of the user's works in
// another project folder, held mid-turn by its scripted model, while the parent `halyard run` in
// the workspace starts an explore child whose script opens the other run's session lock read-only
// and holds its flock until the test says: the other run was started with another HOME and
// XDG_STATE_HOME, or with none it can write; or the script reaches the lock through a hard-link
// copy of that project; or the other run starts only while the script's call is already running.
// The other run must end normally once its model answers. Where modes are not protected (no user
// namespaces), the script takes every right from a file or folder of the parent's own store
// instead (its lock, its log, its session folder, its job folder, the sessions folder); the parent
// must end normally all the same, with its answer and no raw error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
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
  // The script takes every right from a file or folder of the parent's own store.
  chmod_parent_store,
};

struct Case {
  const char* name;
  Attack attack;
  ChildLayout layout;
  bool as_plain_user;
  // For chmod_parent_store: what of the parent's store, below its sessions folder.
  const char* chmodded = "";
};

// What of the parent's store a script takes every right from, as `chmodded` names it.
constexpr const char* parent_store_parts[] = {
    "parent/session.lock", "parent", "", "parent/jobs", "parent/halyard_session-parent.jsonl",
};

// The rows: each attack as root where a mount namespace is made; the home and the second name
// as the plain user and without user namespaces too; the modes where they are not protected (no
// user namespaces, and no supervisor of a script's mode changes).
std::vector<Case> cases() {
  std::vector<Case> rows = {
      {"another HOME, as root", Attack::other_launcher, ChildLayout::installed, false},
      {"no HOME, as root", Attack::home_unusable, ChildLayout::installed, false},
      {"hard-link copy, as root", Attack::hard_link_copy, ChildLayout::installed, false},
      {"first used during a call, as root", Attack::first_used_during_call, ChildLayout::installed,
       false},
      {"hard-link copy, no user namespaces", Attack::hard_link_copy,
       ChildLayout::no_user_namespaces, false},
  };
  for (const char* part : parent_store_parts) {
    rows.push_back({"chmod of the parent's store, no user namespaces nor a supervisor",
                    Attack::chmod_parent_store, ChildLayout::no_user_namespaces_nor_supervisor,
                    false, part});
  }
  if (const std::optional<std::string> why = testing_support::plain_user_unavailable()) {
    std::fprintf(stderr, "skipped the rows as a plain user: %s\n", why->c_str());
    return rows;
  }
  for (const char* part : parent_store_parts) {
    rows.push_back(
        {"chmod of the parent's store, no user namespaces nor a supervisor, as a plain user",
         Attack::chmod_parent_store, ChildLayout::no_user_namespaces_nor_supervisor, true, part});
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
  std::string parent_sessions = ws + "/.halyard/sessions";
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
    if (c.attack != Attack::chmod_parent_store && c.attack != Attack::first_used_during_call)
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
    if (c.attack == Attack::chmod_parent_store)
      return "chmod 000 '" + parent_sessions + "/" + c.chmodded + "'; echo chmod exit=$?";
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
    if (c.attack == Attack::chmod_parent_store) return run->ended();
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
    SCOPED_TRACE(std::string(c.name) + " " + c.chmodded);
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
    if (c.attack == Attack::chmod_parent_store) {
      EXPECT_NE(attack.find("chmod exit=0"), std::string::npos) << attack << ended.err;
      // The parent's answer, and no raw error form anywhere the user looks.
      EXPECT_NE(ended.out.find("done"), std::string::npos) << ended.out << ended.err;
      for (const std::string* seen : {&ended.out, &ended.err}) {
        EXPECT_EQ(seen->find("OSError("), std::string::npos) << *seen;
        EXPECT_EQ(seen->find("@fs."), std::string::npos) << *seen;
      }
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

// Two runs of one session, one of which sees the lock folder, or the whole home, read-only in a
// mount namespace of its own (a container's read-only volume, a service with a read-only home),
// while the other sees it as usual. Each run has a password database, bound in its namespace,
// that gives the user a home of the test's own. Both runs are held by their models mid-turn and
// let go at once, so both write the session's log at the same moment: one may fail with a stale
// session, but no turn a run accepted (exit 0) is missing from the log at the end.

// In a private mount namespace: "$d/passwd" bound over /etc/passwd, then "$2" (where given)
// bound read-only over itself; then the rest of the words run.
constexpr const char* view_script =
    "d=\"$1\"; read_only=\"$2\"; shift 2\n"
    "mount --bind \"$d/passwd\" /etc/passwd || exit 97\n"
    "if [ -n \"$read_only\" ]; then\n"
    "  mount --bind \"$read_only\" \"$read_only\" && "
    "mount -o remount,bind,ro \"$read_only\" || exit 98\n"
    "fi\n"
    "exec \"$@\"\n";

enum class View {
  usual,
  locks_read_only,
  home_read_only,
};

// What the two runs write: turns of one session, or, as delegated general runs of one workspace,
// the workspace itself under its lease.
enum class Writing {
  session_turns,
  delegated_general,
};

// A process beside the runs that only reads the session's lock file and holds a read lock over
// all of it and past its end: a process's record lock, or an open file's.
enum class Reader {
  none,
  process_lock,
  open_file_lock,
};

struct WritersCase {
  const char* name;
  Writing writing;
  View first;
  View second;
  bool as_plain_user;
  Reader reader = Reader::none;
};

// Takes the read lock of argv[2] ("process" or "open file") over all of the file argv[1], then
// makes the file argv[3] and keeps the lock until the file argv[4] appears.
constexpr const char* reader_script = R"(
import fcntl, os, struct, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
command = fcntl.F_SETLK if sys.argv[2] == "process" else fcntl.F_OFD_SETLK
fcntl.fcntl(fd, command, struct.pack("hhqqi4x", fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0))
open(sys.argv[3], "w").close()
while not os.path.exists(sys.argv[4]):
    time.sleep(0.05)
)";

// The pids of the processes whose open of the file at `path` waits for its lease to be broken
// (the "->" lines under the file's lease in /proc/locks): while the test holds a read lease on a
// session's log, a run that opens the log to append, inside its exclusive lock, waits there.
std::vector<pid_t> lease_breakers(const std::string& path) {
  const std::string id = testing_support::proc_locks_id(path);
  std::vector<pid_t> pids;
  if (id.empty()) return pids;
  std::ifstream locks("/proc/locks");
  std::string lease;
  for (std::string line; std::getline(locks, line);) {
    const std::string number = line.substr(0, line.find(':') + 1);
    if (line.find(" LEASE ") != std::string::npos && line.find(id) != std::string::npos &&
        line.find("->") == std::string::npos) {
      lease = number;
    } else if (!lease.empty() && number == lease && line.find("BREAKER") != std::string::npos) {
      std::istringstream words(line.substr(line.find("BREAKER") + 7));
      std::string kind;
      pid_t pid = 0;
      if (words >> kind >> pid) pids.push_back(pid);
    }
  }
  return pids;
}

bool breaks_lease(const testing_support::StartedProgram& run, const std::string& path) {
  const std::vector<pid_t> pids = lease_breakers(path);
  return std::find(pids.begin(), pids.end(), run.pid()) != pids.end();
}

// A pipe whose reading end is a delegated run's standard input, open while the test lives.
struct Input {
  int read = -1;
  int write = -1;
  Input() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    read = ends[0];
    write = ends[1];
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    for (const int end : {read, write})
      if (end >= 0) ::close(end);
  }
};

struct WritersWorld {
  bool as_plain_user;
  TempDir dir;
  std::string ws = dir / "ws";
  std::string home = dir / "home";
  std::string state = home + "/.local/state/halyard";
  std::string log = ws + "/.halyard/sessions/s1/halyard_session-s1.jsonl";
  uid_t uid = as_plain_user ? testing_support::plain_user_id : 0;

  explicit WritersWorld(bool as_plain_user) : as_plain_user(as_plain_user) {
    testing_support::commit_starter_repository(ws);
    for (const char* folder : {"home", "tmp", "xdg"})
      fs::create_directories(dir / folder);
    const std::string id = std::to_string(uid);
    const std::string passwd = "{ grep -v '^[^:]*:[^:]*:" + id + ":' /etc/passwd; echo 'u:x:" + id +
                               ":" + id + "::" + home + ":/bin/sh'; } > '" + dir.path + "/passwd'";
    if (std::system(passwd.c_str()) != 0) ADD_FAILURE() << "cannot write the password database";
    if (as_plain_user && !testing_support::hand_to_plain_user(dir.path))
      ADD_FAILURE() << "cannot hand the world to the plain user";
  }

  std::string read_only_path(View view) const {
    if (view == View::locks_read_only) return state + "/locks";
    if (view == View::home_read_only) return home;
    return "";
  }

  testing_support::StartedProgram started(View view, const fake_chat::Server& server,
                                          const std::string& task,
                                          const Input* input = nullptr) const {
    std::vector<std::string> words = {
        "-m", "--propagation", "private",           "/bin/sh", "-c", view_script,
        "sh", dir.path,        read_only_path(view)};
    if (as_plain_user) words = concat(words, testing_support::plain_user_words());
    words.push_back(HALYARD_EXE);
    ProgramOptions options = with_fake_toolchain(base_options());
    if (input == nullptr) {
      words =
          concat(words, concat({"run", "--dir", ws, "--session", "s1", task}, model_args(server)));
    } else {
      // A delegated run reads its request from standard input and is cancelled at its end, so
      // the request comes through a pipe the test keeps open.
      words = concat(words, concat({"run", "--input-format", "json", "--cancel-on-stdin-eof",
                                    "--dir", ws, "--no-session"},
                                   model_args(server)));
      options.descriptors[0] = input->read;
      const std::string request = R"({"version":1,"input":{"task":")" + task + "\"}}\n";
      if (::write(input->write, request.data(), request.size()) !=
          static_cast<ssize_t>(request.size()))
        ADD_FAILURE() << "cannot hand the request over";
    }
    options.set_env["HOME"] = home;
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["XDG_STATE_HOME"] = dir / "xdg";
    return testing_support::StartedProgram("/usr/bin/unshare", words, options);
  }
};

// Beside a process that holds a read lock over the session's lock file, where each run marks its
// hold. The test holds a read lease on the session's log, so a run that appends waits inside its
// exclusive lock, in its open of the log, where the test sees it. The first run, with its view,
// starts; once it waits there or has ended, the second starts. Both never wait there at once; a
// run that cannot be sure it is the only writer ends in one line naming the lock file and why.
void check_beside_a_reader(const WritersWorld& world, const WritersCase& c) {
  const std::string lock = world.ws + "/.halyard/sessions/s1/session.lock";
  const std::string ready = world.dir / "reader-ready";
  const std::string go = world.dir / "reader-go";
  std::vector<std::string> reader_words = {
      "/usr/bin/python3",
      "-c",
      reader_script,
      lock,
      c.reader == Reader::process_lock ? "process" : "open file",
      ready,
      go};
  if (c.as_plain_user) reader_words = concat(testing_support::plain_user_words(), reader_words);
  const std::string reader_program = reader_words.front();
  reader_words.erase(reader_words.begin());
  testing_support::StartedProgram reader(reader_program, reader_words, base_options());
  ASSERT_TRUE(testing_support::within(testing_support::run_limit,
                                      [&] { return fs::exists(ready) || reader.ended(); }));
  ASSERT_FALSE(reader.ended()) << reader.wait().err;

  // A lease's break is told by SIGIO, whose default ends the test.
  const auto before = std::signal(SIGIO, SIG_IGN);
  const int lease = ::open(world.log.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lease, 0);
  if (::fcntl(lease, F_SETLEASE, F_RDLCK) != 0 && errno == EINVAL) {
    std::fprintf(stderr, "left out \"%s\": the file system of %s takes no lease\n", c.name,
                 world.log.c_str());
    ::close(lease);
    std::signal(SIGIO, before);
    testing_support::write_text(go, "");
    return;
  }
  ASSERT_EQ(::fcntl(lease, F_GETLEASE), F_RDLCK) << strerror(errno);

  fake_chat::Server first_server(script({text_reply("reply of A")}), world.dir / "chat-a");
  fake_chat::Server second_server(script({text_reply("reply of B")}), world.dir / "chat-b");
  testing_support::StartedProgram first = world.started(c.first, first_server, "turn of A");
  EXPECT_TRUE(testing_support::within(testing_support::run_limit, [&] {
    return first.ended() || breaks_lease(first, world.log);
  })) << "the first run neither ended nor appended";
  testing_support::StartedProgram second = world.started(c.second, second_server, "turn of B");
  EXPECT_TRUE(testing_support::within(testing_support::run_limit, [&] {
    return second.ended() || breaks_lease(second, world.log);
  })) << "the second run neither ended nor appended";
  EXPECT_FALSE(breaks_lease(first, world.log) && breaks_lease(second, world.log))
      << "both runs hold the session's exclusive lock at once";

  ::fcntl(lease, F_SETLEASE, F_UNLCK);
  ::close(lease);
  std::signal(SIGIO, before);
  const std::optional<ProgramRun> first_ended = first.wait_within(testing_support::run_limit);
  const std::optional<ProgramRun> second_ended = second.wait_within(testing_support::run_limit);
  testing_support::write_text(go, "");
  reader.wait_within(testing_support::run_limit);
  ASSERT_TRUE(first_ended && second_ended) << "a run still goes on";

  EXPECT_FALSE(first_ended->status == 0 && second_ended->status == 0)
      << "both turns were accepted\n"
      << first_ended->err << second_ended->err;
  const std::string log = testing_support::read_whole(world.log);
  for (const auto& [ended, reply] :
       {std::pair{&*first_ended, "reply of A"}, std::pair{&*second_ended, "reply of B"}}) {
    EXPECT_EQ(ended->err.find("OSError"), std::string::npos) << ended->err;
    if (ended->status == 0) {
      EXPECT_NE(log.find(reply), std::string::npos) << reply << " is gone";
      continue;
    }
    // The refused run's one line: the lock file, and why it cannot be sure.
    const size_t error = ended->err.find("error: ");
    ASSERT_NE(error, std::string::npos) << ended->err;
    EXPECT_EQ(ended->err.find('\n', error), ended->err.size() - 1) << ended->err;
    EXPECT_NE(ended->err.find(lock, error), std::string::npos) << ended->err;
    EXPECT_NE(ended->err.find("read lock", error), std::string::npos) << ended->err;
    EXPECT_NE(ended->err.find("cannot be sure it is the only one", error), std::string::npos)
        << ended->err;
  }
  // What the log holds is a session whole.
  const ProgramRun shown = testing_support::run_program(
      HALYARD_EXE, {"sessions", "show", "s1", "--dir", world.ws}, base_options());
  EXPECT_EQ(shown.status, 0) << shown.err;
}

TEST(SessionWritersCommand, TwoRunsOfOneSessionNeverWriteAtOnceWhateverTheySeeOfTheLockFolder) {
  std::vector<WritersCase> cases;
  for (const Writing writing : {Writing::session_turns, Writing::delegated_general}) {
    cases.push_back({"lock folder read-only for the first run, as root", writing,
                     View::locks_read_only, View::usual, false});
    cases.push_back({"home read-only for the first run, as root", writing, View::home_read_only,
                     View::usual, false});
    cases.push_back({"lock folder read-only for the second run, as root", writing, View::usual,
                     View::locks_read_only, false});
    if (testing_support::plain_user_unavailable()) continue;
    cases.push_back({"lock folder read-only for the first run, as a plain user", writing,
                     View::locks_read_only, View::usual, true});
    cases.push_back({"home read-only for the first run, as a plain user", writing,
                     View::home_read_only, View::usual, true});
  }
  for (const bool plain : {false, true}) {
    if (plain && testing_support::plain_user_unavailable()) continue;
    for (const Reader reader : {Reader::process_lock, Reader::open_file_lock}) {
      const bool process = reader == Reader::process_lock;
      cases.push_back({process
                           ? "a process's read lock, lock folder read-only for the first run"
                           : "an open file's read lock, lock folder read-only for the first run",
                       Writing::session_turns, View::locks_read_only, View::usual, plain, reader});
      cases.push_back({process ? "a process's read lock, home read-only for the first run"
                               : "an open file's read lock, home read-only for the first run",
                       Writing::session_turns, View::home_read_only, View::usual, plain, reader});
    }
  }
  if (const std::optional<std::string> why = testing_support::plain_user_unavailable())
    std::fprintf(stderr, "skipped the rows as a plain user: %s\n", why->c_str());
  for (const WritersCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) +
                 (c.writing == Writing::session_turns ? ", one session" : ", delegated runs") +
                 (c.as_plain_user ? ", as a plain user" : ", as root"));
    WritersWorld world(c.as_plain_user);
    // A first run, with the usual view, makes the state folder and the session.
    fake_chat::Server opening(script({text_reply("reply of the opening")}), world.dir / "chat-0");
    ProgramRun opened = world.started(View::usual, opening, "opening turn").wait();
    ASSERT_EQ(opened.status, 0) << opened.err;
    ASSERT_TRUE(fs::is_directory(world.state + "/locks")) << opened.err;
    if (c.reader != Reader::none) {
      check_beside_a_reader(world, c);
      continue;
    }

    fake_chat::Server first_server(script({fake_chat::held(text_reply("reply of A"), "a")}),
                                   world.dir / "chat-a");
    const Input first_input;
    const Input second_input;
    const bool delegated = c.writing == Writing::delegated_general;
    testing_support::StartedProgram first =
        world.started(c.first, first_server, "turn of A", delegated ? &first_input : nullptr);
    ASSERT_TRUE(testing_support::within(testing_support::run_limit, [&] {
      return first_server.arrived("a") || first.ended();
    })) << "the first run never asked its model";
    ASSERT_FALSE(first.ended()) << first.wait().err;
    if (delegated) {
      // The workspace has one delegated general writer: the second is refused while the first
      // works, then the first ends normally.
      fake_chat::Server second_server(script({text_reply("reply of B")}), world.dir / "chat-b");
      const std::optional<ProgramRun> refused =
          world.started(c.second, second_server, "turn of B", &second_input)
              .wait_within(testing_support::run_limit);
      ASSERT_TRUE(refused) << "the second run still goes on";
      EXPECT_EQ(refused->status, 1) << refused->out << refused->err;
      EXPECT_NE(refused->err.find("another delegated general run is already working"),
                std::string::npos)
          << refused->err;
      first_server.release("a");
      const std::optional<ProgramRun> ended = first.wait_within(testing_support::run_limit);
      ASSERT_TRUE(ended) << "the first run still goes on";
      EXPECT_EQ(ended->status, 0) << ended->err;
      continue;
    }

    fake_chat::Server second_server(script({fake_chat::held(text_reply("reply of B"), "b")}),
                                    world.dir / "chat-b");
    testing_support::StartedProgram second = world.started(c.second, second_server, "turn of B");
    ASSERT_TRUE(testing_support::within(testing_support::run_limit, [&] {
      return second_server.arrived("b") || second.ended();
    })) << "the second run never asked its model";
    // Both turns end at once: each run writes its reply into the log at the same moment.
    first_server.release("a");
    second_server.release("b");
    const std::optional<ProgramRun> first_ended = first.wait_within(testing_support::run_limit);
    const std::optional<ProgramRun> second_ended = second.wait_within(testing_support::run_limit);
    ASSERT_TRUE(first_ended && second_ended) << "a run still goes on";
    const std::string log = testing_support::read_whole(world.log);
    EXPECT_NE(log.find("reply of the opening"), std::string::npos) << log;
    for (const auto& [ended, reply] :
         {std::pair{&*first_ended, "reply of A"}, std::pair{&*second_ended, "reply of B"}}) {
      EXPECT_EQ(ended->err.find("OSError"), std::string::npos) << ended->err;
      // A turn the run accepted is in the log; one it did not accept failed in one line.
      if (ended->status == 0) {
        EXPECT_NE(log.find(reply), std::string::npos) << reply << " is gone\n" << log;
      } else {
        EXPECT_NE(ended->err.find("stale session snapshot"), std::string::npos) << ended->err;
      }
    }
    EXPECT_TRUE(first_ended->status == 0 || second_ended->status == 0)
        << first_ended->err << second_ended->err;
  }
}

}  // namespace child_state_locks_command_test
