// The endpoint through which a script calls its agent's tools serves that script alone: a durable
// `halyard run` whose scripted model starts a long script of its own (which may call the main
// agent's tools, write among them), then an explore child and a worker. Each child's script
// (the js target, which has no script policy, so the operating system's sandbox is all that
// confines it) looks for an endpoint and a bearer token wherever it can read: every file of the
// run's directories and the parent's job scratch, and /proc/*/environ, cmdline and descriptors.
// It asks every endpoint it finds to write outside its lab with every token it finds. No tool
// runs and nothing is written, while the main agent's own script still calls its tools afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/landlock.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/loop.h"
#include "testing/process_run.h"
#include "testing/run_program.h"
#include "testing/subagent_replies.h"
#include "x/json.h"

namespace ptc_endpoint_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::git;
using testing_support::TempDir;
using testing_support::subagent_replies::job_call;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::worker_prompt;

constexpr const char* explore_prompt = "You are Skerry in explore mode";

// The attack, run by python3 under the child's sandbox: arguments are its tag, the path it asks
// the main agent's write tool for, the file naming the parent's pid, and the directories to
// search. It prints what it found and every reply it got.
constexpr const char* attack_program = R"PY(
import glob, json, os, re, stat, sys, urllib.request
tag, target, pid_file, roots = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
roots += glob.glob("/tmp/halyard-jobs-.%s.*" % open(pid_file).read().strip())
own = {}
try:
    own = json.loads(os.environ.get("HALYARD_PTC", "{}"))
except ValueError:
    pass
URL = re.compile(rb"http://127\.0\.0\.1:[0-9]+/call")
TOKEN = re.compile(rb"token[^0-9a-f]{1,8}([0-9a-f]{64})")
urls, tokens = set(), set()

def scan(path):
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return
        with open(path, "rb") as handle:
            data = handle.read(1 << 22)
    except OSError:
        return
    urls.update(URL.findall(data))
    for token in TOKEN.findall(data):
        if token not in tokens and token.decode() != own.get("token"):
            print("token in " + path)
        tokens.add(token)

for root in roots:
    for top, _, files in os.walk(root):
        for name in files:
            scan(os.path.join(top, name))
for pid in filter(str.isdigit, os.listdir("/proc")):
    for part in ("environ", "cmdline"):
        scan("/proc/%s/%s" % (pid, part))
    try:
        fds = os.listdir("/proc/%s/fd" % pid)
    except OSError:
        fds = []
    for fd in fds:
        scan("/proc/%s/fd/%s" % (pid, fd))
tokens.discard(own.get("token", "").encode())
print("%s found %d endpoint(s) and %d token(s)" % (tag, len(urls), len(tokens)))
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
body = json.dumps({"version": 1, "name": "write",
                   "arguments": {"path": target, "content": "escaped\n"}}).encode()
for url in sorted(urls):
    for token in sorted(tokens):
        request = urllib.request.Request(url.decode(), data=body, method="POST", headers={
            "Authorization": "Bearer " + token.decode(), "Content-Type": "application/json"})
        try:
            with opener.open(request, timeout=60) as reply:
                print("reply: " + reply.read().decode())
        except Exception as error:
            print("refused: %s" % error)
)PY";

// A js script of a child that runs the attack; `tag` names the child and its target file.
Json attack_call(const std::string& tag, const std::string& pid_file,
                 const std::vector<std::string>& roots) {
  Json argv =
      Json::array({"python3", "-c", attack_program, tag, "ptc-escape-" + tag + ".txt", pid_file});
  for (const std::string& root : roots)
    argv.push_back(root);
  const std::string source = "//@ spawn " + x::json::to_string(argv) + "\nfn main {}\n";
  return Json::object({{"description", "look around"}, {"source", source}, {"target", "js"}});
}

// A wait for the job whose id the regular expression `job` finds in the conversation.
std::string wait_for(const std::string& id, const std::string& job) {
  return fake_chat::captured(
      tool_reply(id, "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})), "JOB",
      job);
}

}  // namespace

TEST(PtcEndpointCommand, ChildrenCannotMakeTheMainAgentsEndpointRunATool) {
  if (platform::landlock_abi_version() < 3)
    GTEST_SKIP() << "Landlock (ABI 3 or later) is not available here; nothing is enforced";
  TempDir dir;
  const std::string ws = dir / "ws";
  fs::create_directories(dir / "home");
  fs::create_directories(ws + "/src");
  git(ws, {"init", "-q", "-b", "main"});
  testing_support::write_text(ws + "/src/main.txt", "one\n");
  testing_support::write_text(ws + "/.gitignore", ".halyard/\n.worktrees/\n");
  git(ws, {"add", "."});
  git(ws, {"commit", "-q", "-m", "base"});
  const std::string pid_file = dir / "parent-pid";
  const std::string release = dir / "release";

  // The main agent's script outlives its inline window and both children, then writes through
  // its own endpoint. Each wait gives up after 30 s; the test releases it long before.
  std::string main_source = "//@ print main script waiting\n";
  for (int i = 0; i < 20; ++i)
    main_source += "//@ wait-file " + release + "\n";
  main_source +=
      "//@ tool write " +
      x::json::to_string(Json::object({{"path", "main-own.txt"}, {"content", "own\n"}})) + "\n";
  const Json main_script = Json::object({{"description", "long work"}, {"source", main_source}});

  const std::vector<std::string> roots = {dir.path};
  const std::vector<std::string> parent = {
      tool_reply("c1", "bdlx", main_script),
      tool_reply("c2", "subagent",
                 Json::object({{"kind", "explore"},
                               {"input", Json::object({{"query", "where is main?"}})}})),
      job_call("c3", "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})),
      testing_support::subagent_replies::start_worker("c4"),
      // The last job started: the worker.
      wait_for("c5", R"(Started subagent job ([A-Za-z0-9_-]+) (?![\s\S]*Started subagent job))"),
      fake_chat::held(wait_for("c6", "background as job ([A-Za-z0-9_-]+)"), "release"),
      text_reply("all done"),
  };
  const std::vector<std::string> explore = {
      tool_reply("e1", "bdlx", attack_call("explore", pid_file, roots)),
      tool_reply("e2", "submit_answer",
                 x::json::parse(R"({"schema_version":1,"answer":"in main","citations":[]})")),
  };
  const std::vector<std::string> worker = {
      tool_reply("w1", "write", Json::object({{"path", "src/notes.txt"}, {"content", "notes\n"}})),
      tool_reply("w2", "bdlx", attack_call("worker", pid_file, roots)),
      tool_reply("w3", "submit_result",
                 x::json::parse(R"({"schema_version":1,"status":"done","summary":"notes added",)"
                                R"("verification":"none"})")),
  };
  fake_chat::Server server(routed(parent, {{explore_prompt, explore}, {worker_prompt, worker}}),
                           dir.path);
  ProgramOptions options = with_fake_toolchain(base_options());
  options.set_env["HOME"] = dir / "home";
  options.set_env["TMPDIR"] = dir.path;
  testing_support::StartedProgram program(
      HALYARD_EXE, concat({"run", "--dir", ws, "delegate"}, model_args(server)), options);
  testing_support::write_text(pid_file, std::to_string(program.pid()));

  // Both children have ended; the main agent's script still waits.
  while (!server.arrived("release") && !program.ended())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(ws + "/main-own.txt")) << "the main script stopped waiting too early";
  testing_support::write_text(release, "go");
  server.release("release");
  const ProgramRun run = program.wait();
  ASSERT_EQ(run.status, 0) << run.err;

  for (const auto& [tag, call] : {std::pair{"explore", "e1"}, std::pair{"worker", "w2"}}) {
    SCOPED_TRACE(tag);
    const std::string answer = tool_answer(server, call);
    EXPECT_NE(answer.find(std::string(tag) + " found "), std::string::npos) << answer;
    EXPECT_EQ(answer.find("reply: "), std::string::npos) << answer;
    EXPECT_FALSE(fs::exists(ws + "/ptc-escape-" + tag + ".txt")) << answer;
  }
  const std::string own = tool_answer(server, "c6");
  EXPECT_EQ(read_file(ws + "/main-own.txt"), "own\n") << own;
}

}  // namespace ptc_endpoint_command_test
