// A run or a serve that ends while a child still works ends as it would without the child: a
// durable `halyard run` whose scripted model starts an explore child or a worker in the
// background, whose script then waits, and the run ends at that moment in one of three ways: the
// model answers at once and the turn ends, the user presses Ctrl-C (SIGINT to the run's process
// group), or a `halyard serve` of the session has its input closed. The run must end as it always
// did (exit 0, or by SIGINT), with no abort, the child's job record ended, a worker's worktree
// removed and its registry record no longer running; then `sessions list`, and a resumed run of
// the session that starts a worker of the same name, work. Each end is tried in every layout where
// the parent notes the store's modes around a child (root without capabilities, no user
// namespaces, no halyard-sandbox; as root and as a plain user), and once in each other layout.
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/plain_user.h"
#include "testing/process_census.h"
#include "testing/run_program.h"
#include "testing/side_by_side.h"
#include "testing/subagent_replies.h"
#include "x/json.h"

namespace child_end_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::ChildLayout;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::start_child;
using testing_support::subagent_replies::wait_for_child;

constexpr const char* explore_prompt = "You are Skerry in explore mode";
constexpr const char* worker_prompt = "You are Skerry in worker mode";

// How the run ends while the child's script waits.
enum class End { turn_ends, ctrl_c, serve_input_closed };

// Where the run starts: a layout of child_layouts.h, or root with every capability dropped.
struct Layout {
  const char* name;
  std::optional<ChildLayout> layout;  // none: installed, as root without capabilities
  bool as_plain_user;
};

const Layout root_installed{"installed, as root", ChildLayout::installed, false};
const Layout plain_installed{"installed, as a plain user", ChildLayout::installed, true};
const Layout root_no_contain{"no halyard-contain, as root", ChildLayout::no_contain, false};
const Layout root_without_capabilities{"installed, as root without capabilities", std::nullopt,
                                       false};
const Layout root_no_user_namespaces{"no user namespaces, as root", ChildLayout::no_user_namespaces,
                                     false};
const Layout plain_no_user_namespaces{"no user namespaces, as a plain user",
                                      ChildLayout::no_user_namespaces, true};
const Layout root_no_sandbox{"no halyard-sandbox, as root", ChildLayout::no_sandbox, false};
const Layout plain_no_sandbox{"no halyard-sandbox, as a plain user", ChildLayout::no_sandbox, true};

struct Case {
  const Layout& layout;
  End end;
  bool worker;
};

std::string row_name(const Case& c) {
  const char* ends[] = {"the turn ends", "Ctrl-C", "serve's input closes"};
  return std::string(ends[static_cast<int>(c.end)]) + " while " +
         (c.worker ? "a worker" : "an explore child") + "'s script runs, " + c.layout.name;
}

// The words that start halyard in the row's layout, the world's folders below `dir`.
std::vector<std::string> halyard_words(const Layout& layout, const std::string& dir) {
  if (!layout.layout)
    return {"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-all", HALYARD_EXE};
  return testing_support::halyard_in(*layout.layout, dir);
}

// The paths that match `pattern` (glob(3)).
std::vector<std::string> found(const std::string& pattern) {
  glob_t matched{};
  std::vector<std::string> paths;
  if (::glob(pattern.c_str(), 0, nullptr, &matched) == 0) {
    for (std::size_t i = 0; i < matched.gl_pathc; ++i)
      paths.emplace_back(matched.gl_pathv[i]);
  }
  ::globfree(&matched);
  return paths;
}

struct Row {
  const Case& c;
  TempDir dir;
  std::string ws = dir / "ws";
  std::string mark = "waiting-" + fs::path(dir.path).filename().string();
  std::vector<std::string> start_words;  // what starts halyard in the row's layout
  std::optional<fake_chat::Server> server;

  explicit Row(const Case& c) : c(c) {
    testing_support::commit_starter_repository(ws);
    for (const char* folder : {"tmp", "home", "state"})
      fs::create_directories(dir / folder);
    if (c.layout.as_plain_user && !testing_support::hand_to_plain_user(dir.path))
      ADD_FAILURE() << "cannot hand the world to the plain user";
    start_words = halyard_words(c.layout, dir.path);
    // The child's script waits a minute at the most, its command line wearing the row's mark: the
    // run ends meanwhile.
    const std::string script = "mark=" + mark + "; i=0; while [ $i -lt 1200 ]; do " +
                               "i=$((i+1)); sleep 0.05; done; echo waited";
    const std::string kind = c.worker ? "worker" : "explore";
    // The first run's model starts the child; where the turn is to end with it, it answers at
    // once, held until the child's script runs, and through every reminder of the running child.
    std::vector<std::string> parent = {start_child("s", kind, "first")};
    if (c.end == End::ctrl_c) {
      parent.push_back(wait_for_child("w", kind, "first"));
    } else {
      parent.push_back(fake_chat::held(text_reply("parent done"), "answer"));
      for (int nudge = 0; nudge < 4; ++nudge)
        parent.push_back(text_reply("parent done"));
    }
    // A resumed run of the session starts a worker of the same worktree name and waits for it.
    const std::vector<std::string> again = {start_child("s2", "worker", "again"),
                                            wait_for_child("w2", "worker", "again"),
                                            text_reply("again done")};
    const std::string report =
        R"({"schema_version":1,"status":"done","summary":"tidied","verification":"none"})";
    std::vector<std::string> worker_replies;
    if (c.worker) worker_replies.push_back(shell_script_call("a", script));
    worker_replies.push_back(tool_reply("d", "submit_result", x::json::parse(report)));
    server.emplace(routed(parent, {{worker_prompt, worker_replies},
                                   {explore_prompt, {shell_script_call("a", script)}},
                                   {"again-task", again}}),
                   dir / "chat");
  }

  // Whether the child's script runs: a process wears its mark on its command line.
  bool marked() const {
    for (const testing_support::ProcessEntry& process : testing_support::all_processes()) {
      const std::string line =
          testing_support::read_proc_file("/proc/" + std::to_string(process.pid) + "/cmdline");
      if (line.find("mark=" + mark + ";") != std::string::npos) return true;
    }
    return false;
  }

  ProgramOptions options() const {
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["HOME"] = dir / "home";
    options.set_env["XDG_STATE_HOME"] = dir / "state";
    return options;
  }

  // halyard with `words` on the workspace, in the row's layout and as its user; `options` may
  // give it a standard input of the test's. The first word, setsid, makes its process group the
  // one Ctrl-C reaches (it keeps the pid).
  testing_support::StartedProgram started(const std::vector<std::string>& words,
                                          const ProgramOptions& options) const {
    std::vector<std::string> args = {"/usr/bin/setsid"};
    args.insert(args.end(), start_words.begin(), start_words.end());
    args = concat(args, concat(words, {"--dir", ws}));
    std::string program = args.front();
    args.erase(args.begin());
    if (c.layout.as_plain_user) testing_support::run_as_plain_user(program, args);
    return testing_support::StartedProgram(program, args, options);
  }

  ProgramRun halyard_run(const std::vector<std::string>& words) const {
    return started(words, options()).wait();
  }

  // The first run, ended as the row says once the child's script runs.
  ProgramRun first_run() {
    ProgramOptions with = options();
    int input[2] = {-1, -1};
    std::vector<std::string> words = {"run", "--session", "parent", "delegate"};
    if (c.end == End::serve_input_closed) {
      EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
      with.descriptors[0] = input[0];
      words = {"serve", "--session", "parent"};
    }
    testing_support::StartedProgram run = started(concat(words, model_args(*server)), with);
    if (c.end == End::serve_input_closed) {
      ::close(input[0]);
      const std::string prompt =
          x::json::to_string(Json::object({{"command", "prompt"}, {"text", "delegate"}})) + "\n";
      EXPECT_EQ(::write(input[1], prompt.data(), prompt.size()),
                static_cast<ssize_t>(prompt.size()));
    }
    EXPECT_TRUE(testing_support::within(testing_support::run_limit, [&] {
      return marked() || run.ended();
    })) << "the child's script never ran";
    switch (c.end) {
      case End::turn_ends:
        server->release("answer");
        break;
      case End::ctrl_c:
        ::kill(-run.pid(), SIGINT);
        break;
      case End::serve_input_closed:
        server->release("answer");
        // The turn has ended with the child alive; then the front end goes away.
        EXPECT_TRUE(testing_support::within(testing_support::run_limit, [&] {
          return run.ended() || read_events(run).find("\"agent_finished\"") != std::string::npos;
        }));
        ::close(input[1]);
        break;
    }
    return run.wait();
  }

  // The serve's events so far: its standard output.
  static std::string read_events(const testing_support::StartedProgram& run) {
    return testing_support::read_whole(run.out_path());
  }

  void check() {
    SCOPED_TRACE(row_name(c));
    const ProgramRun ran = first_run();
    const std::string seen = ran.out + ran.err;
    EXPECT_EQ(seen.find("terminated task group"), std::string::npos) << seen;
    if (c.end == End::ctrl_c) {
      EXPECT_EQ(ran.status, 128 + SIGINT) << ran.err;
    } else {
      EXPECT_EQ(ran.status, 0) << ran.err;
      EXPECT_NE(ran.out.find("parent done"), std::string::npos) << ran.out << ran.err;
    }
    // The child's job record ended.
    const std::vector<std::string> records = found(ws + "/.halyard/sessions/parent/jobs/*/*.json");
    std::size_t children = 0;
    for (const std::string& record : records) {
      const std::string text = testing_support::read_whole(record);
      if (text.find("halyard run --kind") == std::string::npos) continue;
      ++children;
      EXPECT_EQ(text.find(R"("state":{"kind":"running")"), std::string::npos) << text;
      EXPECT_EQ(text.find(R"("state":{"kind":"stopping")"), std::string::npos) << text;
    }
    EXPECT_EQ(children, 1u) << "the child's job record";
    // A worker's worktree is gone and its registry record no longer running.
    EXPECT_TRUE(found(ws + "/.worktrees/*").empty());
    for (const std::string& record : found(ws + "/.git/halyard/subtasks/*.json")) {
      const std::string text = testing_support::read_whole(record);
      EXPECT_EQ(text.find(R"("state":"Running")"), std::string::npos) << text;
      EXPECT_EQ(text.find(R"("state":"Provisioning")"), std::string::npos) << text;
    }
    // The session lists, and a resumed run starts a worker of the same name, which reports.
    const ProgramRun listed = halyard_run({"sessions", "list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("parent"), std::string::npos) << listed.out << listed.err;
    const ProgramRun again =
        halyard_run(concat({"run", "--session", "parent", "again-task"}, model_args(*server)));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("again done"), std::string::npos) << again.out << again.err;
    const std::string waited = tool_answer(*server, "w2");
    EXPECT_NE(waited.find("reported"), std::string::npos) << waited;
    EXPECT_EQ(waited.find("already active"), std::string::npos) << waited;
  }
};

// Each end in every layout that notes modes, the kinds taking turns, and once in each other.
std::vector<Case> cases() {
  std::vector<Case> rows;
  const End ends[] = {End::turn_ends, End::ctrl_c, End::serve_input_closed};
  bool worker = false;
  for (const Layout* layout : {&root_without_capabilities, &root_no_user_namespaces,
                               &plain_no_user_namespaces, &root_no_sandbox, &plain_no_sandbox}) {
    for (End end : ends) {
      rows.push_back({*layout, end, worker});
      worker = !worker;
    }
  }
  rows.push_back({root_installed, End::turn_ends, true});
  rows.push_back({plain_installed, End::ctrl_c, true});
  rows.push_back({root_no_contain, End::serve_input_closed, false});
  rows.push_back({root_installed, End::serve_input_closed, true});
  rows.push_back({plain_installed, End::turn_ends, false});
  rows.push_back({root_no_contain, End::ctrl_c, true});
  return rows;
}

}  // namespace

TEST(ChildEndCommand, ARunThatEndsWhileItsChildWorksEndsAsAlways) {
  std::vector<Case> rows;
  for (const Case& row : cases()) {
    if (row.layout.as_plain_user) {
      if (const std::optional<std::string> why = testing_support::plain_user_unavailable()) {
        std::fprintf(stderr, "skipped %s: %s\n", row_name(row).c_str(), why->c_str());
        continue;
      }
    }
    rows.push_back(row);
  }
  testing_support::side_by_side(rows.size(), [&](std::size_t i) {
    Row row(rows[i]);
    row.check();
  });
}

}  // namespace child_end_command_test
