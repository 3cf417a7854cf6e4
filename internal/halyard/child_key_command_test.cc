// A child's provider key as another process of the same user could see it: a watcher reads every
// /proc/*/environ and /proc/*/cmdline over and over while durable `halyard run`s start children
// through the subagent tool and the review gate, and never finds the key, while every child still
// presents it to the model service.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_session/goal.h"
#include "testing/files.h"
#include "testing/run_program.h"
#include "testing/serve_program.h"
#include "testing/session_store.h"

namespace child_key_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::TempDir;

constexpr const char* explore_prompt = "You are Skerry in explore mode";
constexpr const char* audit_prompt = "You are Skerry in audit mode";
constexpr int children_per_run = 10;

// The whole content of a /proc file, or nothing when it cannot be read.
std::string read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[8192];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// Reads the environment and command line of every process, as fast as it can, while watching
// is on; keeps what it finds of the key.
class Watcher {
 public:
  explicit Watcher(std::string key) : key_(std::move(key)), thread_([this] { run(); }) {}
  ~Watcher() {
    done_ = true;
    thread_.join();
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watching is on from the start of the children of the run whose model service is at `url`
  // (a child names it on its command line) until it is turned off.
  void watch(const std::string& url) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      own_url_ = url;
    }
    on_ = true;
  }
  void stop() { on_ = false; }
  // What it found since it was last asked.
  std::set<std::string> take_findings() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(findings_, {});
  }
  // Environments it read of the watched runs' children (an agent kind and the run's model service
  // on the command line; tests beside this one have children too): it could see them.
  int child_environments_read() const { return child_environments_; }

 private:
  void run() {
    while (!done_) {
      if (!on_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      scan();
    }
  }

  void scan() {
    std::string own_url;
    {
      std::lock_guard<std::mutex> hold(lock_);
      own_url = own_url_;
    }
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent* entry = ::readdir(proc)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      const std::string dir = std::string("/proc/") + entry->d_name;
      const std::string cmdline = read_proc_file(dir + "/cmdline");
      const std::string environ = read_proc_file(dir + "/environ");
      if (!environ.empty() && cmdline.find(std::string("--kind\0", 7)) != std::string::npos &&
          cmdline.find(own_url) != std::string::npos)
        ++child_environments_;
      const std::pair<const char*, const std::string*> files[] = {{"cmdline", &cmdline},
                                                                  {"environ", &environ}};
      for (const auto& [name, text] : files) {
        if (text->find(key_) == std::string::npos) continue;
        std::string shown = cmdline;
        std::replace(shown.begin(), shown.end(), '\0', ' ');
        std::lock_guard<std::mutex> hold(lock_);
        findings_.insert(dir + "/" + name + " of " + shown);
      }
    }
    ::closedir(proc);
  }

  const std::string key_;
  std::string own_url_;  // under lock_
  std::atomic<bool> on_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> child_environments_{0};
  std::mutex lock_;
  std::set<std::string> findings_;  // each place once
  std::thread thread_;
};

// One reply that calls the subagent tool `count` times, each for an explore child.
std::string many_explore_calls(int count) {
  Json calls = Json::array({});
  for (int i = 0; i < count; ++i) {
    Json arguments = Json::object({{"kind", "explore"},
                                   {"input", Json::object({{"query", "where is main?"}})},
                                   {"label", "look " + std::to_string(i)}});
    calls.push_back(Json::object(
        {{"index", i},
         {"id", std::string("c").append(std::to_string(i))},
         {"type", "function"},
         {"function",
          Json::object({{"name", "subagent"}, {"arguments", x::json::to_string(arguments)}})}}));
  }
  return x::json::to_string(Json::object(
      {{"status", 200}, {"sse", Json::array({Json::object({{"tool_calls", std::move(calls)}})})}}));
}

using fake_chat::held;

// A script whose top-level replies are the parent's and whose route answers children.
std::string routed(const std::vector<std::string>& parent, const std::string& match,
                   const std::vector<std::string>& child) {
  Json document = Json::object({{"replies", x::json::parse(script(parent))}});
  document["routes"] =
      Json::array({Json::object({{"match", match}, {"replies", x::json::parse(script(child))}})});
  return x::json::to_string(document);
}

struct Request {
  bool child = false;
  std::string authorization;  // the Authorization line of its head
};

std::vector<Request> requests_of(const fake_chat::Server& server, const std::string& prompt) {
  std::vector<Request> out;
  for (const std::string& line : server.requests()) {
    const Json record = x::json::parse(line);
    const Json body = x::json::parse(record.at("body").as_string());
    Request request;
    request.child = body.at("messages").as_array()[0].at("content").as_string().starts_with(prompt);
    for (const Json& head : record.at("head").as_array()) {
      if (head.as_string().starts_with("Authorization:")) request.authorization = head.as_string();
    }
    out.push_back(std::move(request));
  }
  return out;
}

// Reports the children of the run stored: each was settled by the parent.
int reports_stored(const std::string& root) {
  int count = 0;
  if (!fs::exists(root)) return 0;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    count += entry.path().filename() == "report.json" ? 1 : 0;
  return count;
}

struct ChildRun {
  const char* name;
  bool review_gate;  // one review child of the goal gate, else explore children of the tool
};

// Starts the children of one durable run while the watcher watches them start; returns the
// run's requests as the fake recorded them.
std::vector<Request> run_with_children(const ChildRun& run, const std::string& key,
                                       Watcher& watcher) {
  TempDir dir;
  const std::string ws = dir / "ws";
  fs::create_directories(ws);
  std::vector<std::string> parent;
  std::vector<std::string> child;
  std::vector<std::string> args = {"run", "--dir", ws};
  if (run.review_gate) {
    testing_support::make_session(
        ws + "/.halyard", "s1",
        {testing_support::user_item("ship it"),
         agent_session::RuntimeNotice(agent_session::goal_set_notice("main prints hello")),
         agent_session::AssistantMessage("on it"), agent_session::TurnTerminal::finished("ok")});
    parent = {held(tool_reply("g1", "goal", Json::object({{"status", "met"}})), "first"),
              text_reply("done")};
    child = {tool_reply("k1", "submit_review",
                        x::json::parse(R"({"schema_version":1,"scope":{"base":"b","head":"HEAD",)"
                                       R"("files":["main.bdl"]},"findings":[],"summary":"fine",)"
                                       R"("stats":{"files_reviewed":1,"findings":0,)"
                                       R"("build":"ok","tests":"ok"}})"))};
    args = concat(args, {"--session", "s1", "--review-gate", "check"});
  } else {
    // The children's end notices may each ask the parent for another answer.
    parent = {held(many_explore_calls(children_per_run), "first"),
              held(text_reply("done"), "final")};
    parent.insert(parent.end(), children_per_run, text_reply("done"));
    Json answer = x::json::parse(
        R"({"schema_version":1,"answer":"in main.bdl","citations":[{"file":"main.bdl","line":1}]})");
    child.assign(children_per_run, tool_reply("k1", "submit_answer", answer));
  }
  const std::string prompt = run.review_gate ? audit_prompt : explore_prompt;
  fake_chat::Server server(routed(parent, prompt, child), dir.path);
  ProgramOptions options = with_fake_toolchain(base_options());
  options.set_env["TMPDIR"] = dir.path;
  // The user's own choice: the key in the parent's environment, which it hides at its start.
  options.set_env["DEEPSEEK"] = key;
  args = concat(args, {"--api-url", server.url(), "check the children"});

  ProgramRun result;
  std::thread parent_run([&] { result = halyard(args, options); });
  // The parent has hidden its own key once it asks the model; its children start from here.
  serve_test_support::wait_until([&] { return server.arrived("first"); });
  watcher.watch(server.url());
  server.release("first");
  if (!run.review_gate) {
    serve_test_support::wait_until(
        [&] { return reports_stored(ws + "/.halyard/sessions") == children_per_run; });
    server.release("final");
  }
  parent_run.join();
  watcher.stop();
  EXPECT_EQ(result.status, 0) << run.name << ": " << result.err;
  EXPECT_EQ(result.out, "done\n") << run.name;
  return requests_of(server, prompt);
}

TEST(ChildKeyCommand, NoProcessReadsAChildsKeyFromProcWhileChildrenStart) {
  const std::string key =
      "sk-handover-" + std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  Watcher watcher(key);
  const ChildRun runs[] = {{"explore children", false},
                           {"more explore children", false},
                           {"the review gate's child", true}};
  for (const ChildRun& run : runs) {
    const std::vector<Request> requests = run_with_children(run, key, watcher);
    int children = 0;
    for (const Request& request : requests) {
      children += request.child ? 1 : 0;
      // Children and parent alike present the key to the service.
      EXPECT_EQ(request.authorization, "Authorization: Bearer " + key) << run.name;
    }
    EXPECT_EQ(children, run.review_gate ? 1 : children_per_run) << run.name;
    for (const std::string& found : watcher.take_findings())
      ADD_FAILURE() << run.name << ": the key is readable in " << found;
  }
  // The watcher did see the children's environments, where the key once was.
  EXPECT_GT(watcher.child_environments_read(), 0);
}

// A socket whose peer has sent `bytes` and closed, inheritable, as a launching parent hands a key
// over; `open_peer` keeps the peer open instead (no end of file).
struct HandedSocket {
  int fd = -1;
  int peer = -1;
  HandedSocket(const std::string& bytes, bool open_peer = false) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    fd = ends[0];
    peer = ends[1];
    ::fcntl(peer, F_SETFD, FD_CLOEXEC);
    EXPECT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (!open_peer) {
      ::close(peer);
      peer = -1;
    }
  }
  ~HandedSocket() {
    ::close(fd);
    if (peer >= 0) ::close(peer);
  }
  HandedSocket(const HandedSocket&) = delete;
  HandedSocket& operator=(const HandedSocket&) = delete;
};

// A run started by another launcher with its key on a descriptor takes the key from there, and
// nothing it starts (here an MCP server) inherits the descriptor or its number.
TEST(ChildKeyCommand, AHandedKeyIsUsedAndReachesNothingTheRunStarts) {
  TempDir dir;
  const std::string ws = dir / "ws";
  fs::create_directories(ws);
  const std::string key = "sk-handed-" + std::to_string(::getpid());
  fake_chat::Server server(script({text_reply("hi")}), dir.path);
  const std::string server_script = "readlink /proc/$$/fd/* > '" + dir / "fds" + "'; env > '" +
                                    dir / "env" + "'; exec python3 '" + HALYARD_SOURCE_DIR +
                                    "/tests/fake_mcp/fake_mcp.py' stdio plain";
  testing_support::write_text(
      dir / "mcp.json",
      x::json::to_string(Json::object(
          {{"mcpServers",
            Json::object(
                {{"rec", Json::object({{"command", "/bin/sh"},
                                       {"args", Json::array({"-c", server_script})}})}})}})));
  HandedSocket handed("DEEPSEEK=" + key);
  struct stat socket_status {};
  ASSERT_EQ(::fstat(handed.fd, &socket_status), 0);
  ProgramOptions options = base_options();
  options.set_env["TMPDIR"] = dir.path;
  options.set_env["HALYARD_KEY_FD"] = std::to_string(handed.fd);
  ProgramRun run = halyard(
      {"run", "--dir", ws, "--api-url", server.url(), "--mcp-config", dir / "mcp.json", "say hi"},
      options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "hi\n");
  const std::vector<Request> requests = requests_of(server, "");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].authorization, "Authorization: Bearer " + key);
  const std::string fds = read_file(dir / "fds");
  EXPECT_NE(fds.find("pipe:"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("socket:[" + std::to_string(socket_status.st_ino) + "]"), std::string::npos)
      << fds;
  const std::string env = read_file(dir / "env");
  EXPECT_NE(env.find("PATH="), std::string::npos) << env;
  EXPECT_EQ(env.find("HALYARD_KEY_FD"), std::string::npos) << env;
  EXPECT_EQ(env.find(key), std::string::npos) << env;
}

// A handover that cannot be taken ends the run with one line before it does anything.
TEST(ChildKeyCommand, AHandoverThatCannotBeTakenFailsTheRun) {
  TempDir dir;
  fs::create_directories(dir / "ws");
  testing_support::write_text(dir / "plain", "DEEPSEEK=sk-1");
  const int file = ::open((dir / "plain").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  HandedSocket unknown("OPENAI=sk-1");
  HandedSocket unfinished("DEEPSEEK=sk-1", true);
  const std::string handed = "error: the key handed over on descriptor ";
  struct Case {
    std::string variable;
    std::string error;
  } cases[] = {
      {"abc", "error: HALYARD_KEY_FD names no descriptor: abc"},
      {"2", "error: HALYARD_KEY_FD names no descriptor: 2"},
      {std::to_string(file),
       handed + std::to_string(file) + " is unreadable: Socket operation on non-socket"},
      {std::to_string(unknown.fd), handed + std::to_string(unknown.fd) + " names no provider"},
      {std::to_string(unfinished.fd),
       handed + std::to_string(unfinished.fd) + " is unreadable: Resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    fake_chat::Server server(script({text_reply("hi")}), dir.path);
    ProgramOptions options = base_options();
    options.set_env["HALYARD_KEY_FD"] = c.variable;
    ProgramRun run =
        halyard({"run", "--dir", dir / "ws", "--api-url", server.url(), "say hi"}, options);
    EXPECT_EQ(run.status, 1) << c.variable;
    EXPECT_EQ(run.out, "") << c.variable;
    EXPECT_EQ(run.err, c.error + "\n") << c.variable;
    EXPECT_TRUE(server.requests().empty()) << c.variable;
  }
  ::close(file);
}

}  // namespace

}  // namespace child_key_command_test
