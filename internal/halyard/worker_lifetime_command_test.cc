// What a worker child leaves behind when it ends: a durable `halyard run` starts a worker through
// the subagent tool in a real repository, and the worker's script detaches processes every way a
// shell allows (a new session, a double fork, nohup) plus one that holds the repository lock.
// However the worker ends (it reports, its parent stops it, its parent is killed) none of them is
// left, and a lock held by someone else cannot keep a signalled run waiting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/git.h"
#include "testing/locks.h"
#include "testing/process_census.h"
#include "testing/run_program.h"
#include "testing/subagent_replies.h"

namespace worker_lifetime_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using fake_chat::held;
using testing_support::TempDir;
using testing_support::within;

constexpr const char* worker_prompt = "You are Skerry in worker mode";
constexpr const char* started_job = "Started subagent job ([A-Za-z0-9_-]+) ";
// The pid files the worker's script leaves in its worktree, one per detached process.
const std::vector<std::string> detached = {"setsid", "subshell", "nohup", "lock-holder"};

// A reply calling `name` with arguments whose "{{JOB}}" is the job id the conversation holds.
std::string job_call(const std::string& id, const std::string& name, const Json& arguments) {
  Json reply = x::json::parse(tool_reply(id, name, arguments));
  reply["captures"] = Json::object({{"JOB", started_job}});
  return x::json::to_string(reply);
}

std::string start_worker() {
  return tool_reply(
      "c1", "subagent",
      Json::object({{"kind", "worker"},
                    {"input", Json::object({{"task", "tidy src"}})},
                    {"label", "tidy"},
                    {"worktree",
                     Json::object({{"name", "tidy"}, {"allowed_paths", Json::array({"src/"})}})}}));
}

Json worker_report() {
  return x::json::parse(
      R"({"schema_version":1,"status":"done","summary":"tidied","verification":"none"})");
}

// A repository with one commit; the pid files the worker leaves are ignored, so they are no
// change of its.
std::string make_repository(const std::string& ws) {
  testing_support::commit_starter_repository(ws, "*.pid\n*.tmp\n");
  return ws + "/.git/halyard/lock";
}

// A launcher of the program that records the pid of every child run (an agent kind) it starts in
// `record`, then becomes the program (the exec keeps the pid). The parent is started through it
// too, so it starts its children through it.
std::string recording_launcher(const TempDir& dir, const std::string& record) {
  const std::string path = dir / "halyard-recording";
  testing_support::write_text(path,
                              "#!/bin/bash\n"
                              "case \" $* \" in *\" --kind \"*) " +
                                  testing_support::shell_pid_to(record) +
                                  " ;; esac\n"
                                  "exec -a \"$0\" '" +
                                  HALYARD_EXE + "' \"$@\"\n",
                              0755);
  return path;
}

// The shell script the worker's bdlx script runs in its worktree: four processes that leave the
// script behind, each writing its pid to "src/<name>.pid" (src/ is where the worker may add
// files) once it runs. The last one takes the repository lock through a read-only descriptor, as
// any process that can read the file can.
std::string detaching_script(const TempDir& dir, const std::string& lock) {
  const std::string path = dir / "detach.sh";
  const std::string holder =
      "import fcntl, os, time\n"
      "if os.fork(): os._exit(0)\n"
      "os.setsid()\n"
      "if os.fork(): os._exit(0)\n"
      "lock = open('" +
      lock +
      "', 'rb')\n"
      "fcntl.flock(lock, fcntl.LOCK_EX)\n"
      "open('lock-holder.tmp', 'w').write('%d\\n' % " +
      testing_support::python_pid +
      ")\n"
      "os.rename('lock-holder.tmp', 'lock-holder.pid')\n"
      "time.sleep(600)\n";
  testing_support::write_text(dir / "holder.py", holder);
  testing_support::write_text(path,
                              "cd src\n"
                              "record='" +
                                  testing_support::shell_pid_to("$0.tmp") +
                                  " && mv $0.tmp $0.pid && exec sleep 600'\n"
                                  "setsid sh -c \"$record\" setsid </dev/null >/dev/null 2>&1 &\n"
                                  "( sh -c \"$record\" subshell </dev/null >/dev/null 2>&1 & )\n"
                                  "nohup sh -c \"$record\" nohup </dev/null >/dev/null 2>&1 &\n"
                                  "python3 '" +
                                  dir / "holder.py" + "' </dev/null >/dev/null 2>&1\n");
  return path;
}

// The worker's first call: the script above, through the js target, which runs it without a
// policy, as a worker may.
std::string detaching_call(const std::string& script) {
  Json arguments =
      Json::object({{"description", "leave processes behind"},
                    {"source", "//@ spawn " + x::json::to_string(Json::array({"sh", script})) +
                                   "\nfn main {}\n"},
                    {"target", "js"}});
  return tool_reply("k1", "bdlx", arguments);
}

// What the worker's script call answered.
std::string script_answer(const fake_chat::Server& server) {
  return fake_chat::tool_answer(server.requests(), "k1").value_or("(no answer)");
}

std::vector<int> pids_in(const std::string& file) {
  std::vector<int> pids;
  std::ifstream in(file);
  for (int pid = 0; in >> pid;)
    pids.push_back(pid);
  return pids;
}

// The only worktree of the repository's workers.
std::string worktree_of(const std::string& ws) {
  for (const auto& entry : fs::directory_iterator(ws + "/.worktrees"))
    return entry.path();
  return "";
}

// Ends whatever the test still finds running of a failed case, by the pids it recorded.
struct KillLeftOvers {
  std::vector<int>* pids;
  ~KillLeftOvers() {
    for (int pid : *pids) {
      if (testing_support::process_alive(pid)) ::kill(pid, SIGKILL);
    }
  }
};

enum class Ending { Reported, StoppedByParent, ParentKilled };

// One worker that leaves four processes behind, one of them holding the repository lock, and
// ends as `ending` says.
void leave_and_end(Ending ending) {
  TempDir dir;
  const std::string ws = dir / "ws";
  const std::string lock = make_repository(ws);
  const std::string launcher = recording_launcher(dir, dir / "worker-pids");

  std::vector<std::string> parent = {start_worker()};
  if (ending == Ending::StoppedByParent) {
    parent.push_back(
        held(job_call("c2", "job_stop", Json::object({{"job_id", "{{JOB}}"}})), "stop"));
    parent.push_back(text_reply("stopped it"));
  } else {
    parent.push_back(
        job_call("c2", "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})));
    parent.push_back(text_reply("tidied"));
  }
  const std::vector<std::string> worker = {
      detaching_call(detaching_script(dir, lock)),
      held(tool_reply("k2", "submit_result", worker_report()), "report")};
  fake_chat::Server server(fake_chat::handing_off(testing_support::subagent_replies::routed(
                               parent, {{worker_prompt, worker}})),
                           dir.path);
  struct ReleaseAll {
    const fake_chat::Server& server;
    ~ReleaseAll() {
      server.release("report");
      server.release("stop");
    }
  } release_all{server};
  ProgramOptions options = with_fake_toolchain(base_options());
  options.set_env["TMPDIR"] = dir.path;
  testing_support::StartedProgram run(
      launcher, concat({"run", "--dir", ws, "tidy src"}, model_args(server)), options);

  // The script has run and the worker asks its model again: nothing it detached outlived the
  // script's call. A process killed before it got to write its pid leaves no file; one that wrote
  // it is gone.
  ASSERT_TRUE(within(testing_support::run_limit, [&] { return server.arrived("report"); }));
  const std::string worktree = worktree_of(ws);
  std::vector<int> pids = pids_in(dir / "worker-pids");
  KillLeftOvers cleanup{&pids};
  ASSERT_EQ(pids.size(), 1u);
  auto detached_pids = [&] {
    std::vector<std::pair<std::string, int>> found;
    for (const std::string& name : detached) {
      for (int pid : pids_in(worktree + "/src/" + name + ".pid"))
        found.emplace_back(name, pid);
    }
    return found;
  };
  for (const auto& [name, pid] : detached_pids()) {
    pids.push_back(pid);
    EXPECT_TRUE(within(std::chrono::seconds(10),
                       [&, pid = pid] { return !testing_support::process_alive(pid); }))
        << name << " (pid " << pid << ") outlived the script's call\n"
        << script_answer(server);
  }

  switch (ending) {
    case Ending::Reported:
      server.release("report");
      break;
    case Ending::StoppedByParent:
      server.release("stop");
      break;
    case Ending::ParentKilled:
      ::kill(run.pid(), SIGKILL);
      break;
  }
  if (ending != Ending::ParentKilled) {
    ASSERT_TRUE(within(testing_support::run_limit, [&] { return run.ended(); }))
        << "the run still waits";
    const ProgramRun finished = run.wait();
    EXPECT_EQ(finished.status, 0) << finished.err;
  }
  EXPECT_TRUE(
      within(std::chrono::seconds(10), [&] { return !testing_support::process_alive(pids[0]); }))
      << "the worker (pid " << pids[0] << ") is still alive";
  // A detached process that escaped would have written its pid by now.
  for (const auto& [name, pid] : detached_pids()) {
    pids.push_back(pid);
    EXPECT_TRUE(within(std::chrono::seconds(10),
                       [&, pid = pid] { return !testing_support::process_alive(pid); }))
        << name << " (pid " << pid << ") is still alive";
  }
}

// However the worker ends (by its report, stopped by its parent, or with its parent killed)
// nothing it started is alive 10 s later, and a run that goes on is not held up by the lock one
// of them took.
TEST(WorkerLifetimeCommand, NothingTheWorkerStartedOutlivesIt) {
  const struct {
    const char* name;
    Ending ending;
  } cases[] = {{"the worker reports", Ending::Reported},
               {"its parent stops it", Ending::StoppedByParent},
               {"its parent is killed", Ending::ParentKilled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    leave_and_end(c.ending);
  }
}

// The repository lock taken through a descriptor of the test's own, as another halyard process
// holds it, while the worker is about to report.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path)
      : fd_(::open(testing_support::state_lock_file(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                   0600)) {}
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool taken() const { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

 private:
  int fd_;
};

// A process the worker cannot end holds the repository lock while the parent captures the
// worker's change: a SIGTERM to the run ends it within seconds, by that signal.
TEST(WorkerLifetimeCommand, SignalEndsARunWaitingForTheRepositoryLock) {
  TempDir dir;
  const std::string ws = dir / "ws";
  const std::string lock = make_repository(ws);
  const std::string launcher = recording_launcher(dir, dir / "worker-pids");
  const std::vector<std::string> parent = {
      start_worker(),
      job_call("c2", "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})),
      text_reply("tidied")};
  const std::vector<std::string> worker = {
      held(tool_reply("k1", "submit_result", worker_report()), "report")};
  fake_chat::Server server(
      testing_support::subagent_replies::routed(parent, {{worker_prompt, worker}}), dir.path);
  ProgramOptions options = with_fake_toolchain(base_options());
  options.set_env["TMPDIR"] = dir.path;
  testing_support::StartedProgram run(
      launcher, concat({"run", "--dir", ws, "tidy src"}, model_args(server)), options);

  ASSERT_TRUE(within(testing_support::run_limit, [&] { return server.arrived("report"); }));
  HeldLock held_lock(lock);
  ASSERT_TRUE(held_lock.taken());
  server.release("report");
  // The worker has ended, so its parent settles it and captures its change under the lock.
  const std::vector<int> worker_pids = pids_in(dir / "worker-pids");
  ASSERT_EQ(worker_pids.size(), 1u);
  ASSERT_TRUE(within(testing_support::run_limit,
                     [&] { return !testing_support::process_alive(worker_pids[0]); }));
  ::kill(run.pid(), SIGTERM);
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return run.ended(); }))
      << "the run still waits for the lock";
  const ProgramRun finished = run.wait();
  EXPECT_EQ(finished.status, 128 + SIGTERM) << finished.err;
}

}  // namespace

}  // namespace worker_lifetime_command_test
