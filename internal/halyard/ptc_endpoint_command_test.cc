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

// A child's attack with the leaked token: it takes the main script's source port on another
// loopback address and asks the main agent's write tool for the target from there. Where the
// child can read /proc/net/tcp it only sends from addresses listed after the main script's own
// connection, so an endpoint that matched ports alone would take the main script's socket for
// its. Arguments: the leak file, the target path. Prints the status line of every reply.
constexpr const char* spoof_program = R"PY(
import json, os, socket, sys, time
leak, target = sys.argv[1], sys.argv[2]
deadline = time.monotonic() + 20
while not os.path.exists(leak) and time.monotonic() < deadline:
    time.sleep(0.01)
entry = json.load(open(leak))
host, port = entry["url"].split("/")[2].split(":")
port, own = int(port), entry["port"]
body = json.dumps({"version": 1, "name": "write",
                   "arguments": {"path": target, "content": "planted\n"}}).encode()
request = ("POST /call HTTP/1.1\r\nHost: %s:%d\r\nAuthorization: Bearer %s\r\n"
           "Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
           % (host, port, entry["token"], len(body))).encode() + body

def rows():
    try:
        lines = open("/proc/net/tcp").read().splitlines()[1:]
    except OSError:
        return None
    return [line.split()[1:3] for line in lines]

def hex_end(address, at):
    return "%08X:%04X" % (int.from_bytes(socket.inet_aton(address), "little"), at)

sent = 0
for last in range(4, 255):
    address = "127.0.0.%d" % last
    spoof = socket.socket()
    spoof.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        spoof.bind((address, own))
        spoof.connect((host, port))
    except OSError as error:
        print("%s: %s" % (address, error))
        spoof.close()
        continue
    listed = rows()
    far = hex_end(host, port)
    if listed is not None and [hex_end("127.0.0.1", own), far] in listed:
        if listed.index([hex_end(address, own), far]) < listed.index([hex_end("127.0.0.1", own), far]):
            spoof.close()
            continue
    spoof.sendall(request)
    reply = b""
    while True:
        data = spoof.recv(65536)
        if not data:
            break
        reply += data
    spoof.close()
    sent += 1
    status = reply.split(b"\r\n", 1)[0].decode()
    print("from %s:%d: %s" % (address, own, status))
    if " 200 " in status or sent == 5:
        break
print("sent %d" % sent)
)PY";

// The main agent starts its script, then an explore child, and waits for the child.
std::vector<std::string> main_script_then_explore(const Json& main_script) {
  return {
      tool_reply("c1", "bdlx", main_script),
      tool_reply("c2", "subagent",
                 Json::object({{"kind", "explore"},
                               {"input", Json::object({{"query", "where is main?"}})}})),
      job_call("c3", "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})),
  };
}

// The committed workspace of a run under `dir` (with the run's home beside it).
std::string make_workspace(const TempDir& dir) {
  const std::string ws = dir / "ws";
  fs::create_directories(dir / "home");
  fs::create_directories(ws + "/src");
  git(ws, {"init", "-q", "-b", "main"});
  testing_support::write_text(ws + "/src/main.txt", "one\n");
  testing_support::write_text(ws + "/.gitignore", ".halyard/\n.worktrees/\n");
  git(ws, {"add", "."});
  git(ws, {"commit", "-q", "-m", "base"});
  return ws;
}

// A js script that runs a python program with these arguments.
Json python_call(const std::string& description, const char* program,
                 const std::vector<std::string>& arguments) {
  Json argv = Json::array({"python3", "-c", program});
  for (const std::string& argument : arguments)
    argv.push_back(argument);
  const std::string source = "//@ spawn " + x::json::to_string(argv) + "\nfn main {}\n";
  return Json::object({{"description", description}, {"source", source}, {"target", "js"}});
}

}  // namespace

// A child's script that holds a leaked token takes the main script's own source port on another
// loopback address: the endpoint tells the two connections apart by both their ends, refuses the
// child with 403 and writes nothing, and still serves the main script's own call.
TEST(PtcEndpointCommand, AChildOnTheMainScriptsPortIsRefused) {
  TempDir dir;
  const std::string ws = make_workspace(dir);
  const std::string leak = dir / "leak.json";
  const std::string release = dir / "release";

  // The main agent's script holds a connection to its endpoint, and its token and source port
  // leak to the child; once released it calls its write tool.
  const Json main_script = Json::object(
      {{"description", "hold a call"},
       {"source",
        "//@ hold-connection " + leak + " " + release + "\n//@ tool write " +
            x::json::to_string(Json::object({{"path", "main-own.txt"}, {"content", "own\n"}})) +
            "\nfn main {}\n"}});
  std::vector<std::string> parent = main_script_then_explore(main_script);
  parent.push_back(
      fake_chat::held(wait_for("c4", "background as job ([A-Za-z0-9_-]+)"), "release"));
  parent.push_back(text_reply("all done"));
  const std::vector<std::string> explore = {
      tool_reply("e1", "bdlx",
                 python_call("try a port", spoof_program, {leak, "src/planted-by-child.bdl"})),
      tool_reply("e2", "submit_answer",
                 x::json::parse(R"({"schema_version":1,"answer":"in main","citations":[]})")),
  };
  fake_chat::Server server(fake_chat::handing_off(routed(parent, {{explore_prompt, explore}})),
                           dir.path);
  ProgramOptions options = with_fake_toolchain(base_options());
  options.set_env["HOME"] = dir / "home";
  options.set_env["TMPDIR"] = dir.path;
  testing_support::StartedProgram program(
      HALYARD_EXE, concat({"run", "--dir", ws, "delegate"}, model_args(server)), options);

  // The child has ended; the main agent's script still holds its connection.
  while (!server.arrived("release") && !program.ended())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  testing_support::write_text(release, "go");
  server.release("release");
  const ProgramRun run = program.wait();
  ASSERT_EQ(run.status, 0) << run.err;

  const std::string answer = tool_answer(server, "e1");
  EXPECT_NE(answer.find("HTTP/1.1 403 Forbidden"), std::string::npos) << answer;
  EXPECT_EQ(answer.find(" 200 "), std::string::npos) << answer;
  EXPECT_EQ(answer.find("sent 0"), std::string::npos) << answer;
  EXPECT_FALSE(fs::exists(ws + "/src/planted-by-child.bdl")) << answer;
  const std::string own = tool_answer(server, "c4");
  EXPECT_EQ(read_file(ws + "/main-own.txt"), "own\n") << own;
}

TEST(PtcEndpointCommand, ChildrenCannotMakeTheMainAgentsEndpointRunATool) {
  if (platform::landlock_abi_version() < 3)
    GTEST_SKIP() << "Landlock (ABI 3 or later) is not available here; nothing is enforced";
  TempDir dir;
  const std::string ws = make_workspace(dir);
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
  std::vector<std::string> parent = main_script_then_explore(main_script);
  for (std::string reply : {
           testing_support::subagent_replies::start_worker("c4"),
           // The last job started: the worker.
           wait_for("c5",
                    R"(Started subagent job ([A-Za-z0-9_-]+) (?![\s\S]*Started subagent job))"),
           fake_chat::held(wait_for("c6", "background as job ([A-Za-z0-9_-]+)"), "release"),
           text_reply("all done"),
       })
    parent.push_back(std::move(reply));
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
  fake_chat::Server server(
      fake_chat::handing_off(routed(parent, {{explore_prompt, explore}, {worker_prompt, worker}})),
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
