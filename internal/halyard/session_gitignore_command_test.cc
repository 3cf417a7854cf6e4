// What halyard writes under its session root stays out of the user's `git status`: every entry
// point of the real program, in a fresh git repository, against the scripted chat fake.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_session/store.h"
#include "testing/git.h"
#include "testing/loop.h"
#include "testing/run_program.h"
#include "testing/serve_program.h"
#include "x/json.h"

namespace session_gitignore_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::TempDir;

// One entry point run in the repository `ws`, with TMPDIR outside it.
struct World {
  TempDir dir;
  std::string ws = dir / "ws";
  const fake_chat::Server* server = nullptr;

  ProgramOptions options(const std::string& stdin_text = "") const {
    ProgramOptions made = base_options();
    made.set_env["TMPDIR"] = dir / "tmp";
    made.stdin_text = stdin_text;
    return made;
  }
  std::vector<std::string> args(std::vector<std::string> words) const {
    return concat(concat(std::move(words), {"--dir", ws}), model_args(*server));
  }
  // The repository `ws` with one file, not yet committed, and the run's TMPDIR outside it.
  void init_repository() const {
    fs::create_directories(ws);
    fs::create_directories(dir / "tmp");
    testing_support::git(ws, {"init", "-q", "-b", "main"});
    std::ofstream(ws + "/main.bd") << "fn main() {}\n";
  }
  // A JSON request on standard input; `kind` empty for a general run.
  ProgramRun json_run(const std::string& kind, const Json& input,
                      std::vector<std::string> extra = {}) const {
    Json request = Json::object({{"version", 1}, {"input", input}});
    std::vector<std::string> words = {"run", "--input-format", "json"};
    if (!kind.empty()) words = concat(words, {"--kind", kind});
    return halyard(concat(args(words), extra), options(x::json::to_string(request)));
  }
};

std::string explore_answer() {
  return tool_reply("k1", "submit_answer",
                    x::json::parse(R"({"schema_version":1,"answer":"main is in main.bd",)"
                                   R"("citations":[{"file":"main.bd","line":1}]})"));
}

// The parent starts an explore child as a background job and waits for it; the child answers
// on a route of its own.
std::string parent_with_a_subagent() {
  Json wait = x::json::parse(
      tool_reply("c2", "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})));
  wait["captures"] = Json::object({{"JOB", "Started subagent job ([A-Za-z0-9_-]+) "}});
  std::vector<std::string> parent = {
      tool_reply("c1", "subagent",
                 Json::object({{"kind", "explore"},
                               {"input", Json::object({{"query", "where is main?"}})},
                               {"label", "find main"}})),
      x::json::to_string(wait), text_reply("found it")};
  Json child_route = Json::object({{"match", "You are Skerry in explore mode"},
                                   {"replies", x::json::parse(script({explore_answer()}))}});
  return x::json::to_string(Json::object(
      {{"replies", x::json::parse(script(parent))}, {"routes", Json::array({child_route})}}));
}

// A worker's worktree of the repository, outside it as the subtask code keeps it out of
// `git status` on its own.
Json worker_input(const World& world) {
  const std::string worktree = world.dir / "wt";
  testing_support::git(world.ws, {"worktree", "add", "-q", "-b", "w", worktree});
  return Json::object({{"task", "look"},
                       {"worker_root", worktree},
                       {"worker_admin_dir", world.ws + "/.git/worktrees/w"},
                       {"deny_roots", Json::array({world.ws + "/.git", world.ws})},
                       {"allowed_paths", Json::array({"src/"})},
                       {"base_oid", testing_support::git(world.ws, {"rev-parse", "HEAD"})}});
}

struct Case {
  const char* name;
  std::string chat_script;
  std::function<void(const World&)> act;
  // Files below ".halyard" before the run, whether the project committed them, and the root's
  // ignore file after the run.
  std::vector<std::pair<std::string, std::string>> before = {};
  bool tracked = false;
  std::string ignore_after = agent_session::store::session_root_ignore_text();
};

void expect_ok(const ProgramRun& run) {
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST(SessionGitignore, NothingHalyardWritesShowsInGitStatus) {
  const std::string finished = text_reply("done");
  const Json audit = x::json::parse(
      R"({"schema_version":1,"scope":{"base":"abc","head":"WORKTREE","files":[]},"findings":[],)"
      R"("summary":"met","stats":{"files_reviewed":0,"findings":0,"build":"ok","tests":"ok"}})");
  const std::vector<Case> cases = {
      {"run with a task", script({finished}),
       [](const World& world) {
         expect_ok(halyard(world.args({"run", "go"}), world.options()));
       }},
      {"a JSON run", script({finished}),
       [](const World& world) {
         expect_ok(world.json_run("", Json::object({{"task", "go"}})));
       }},
      // A delegated run whose standard input ends at once may be cancelled before it records
      // anything; its lease in ".halyard" is taken first either way.
      {"a delegated run", script({finished}),
       [](const World& world) {
         world.json_run("", Json::object({{"task", "go"}}), {"--cancel-on-stdin-eof"});
         EXPECT_TRUE(fs::exists(world.ws + "/.halyard/general-child.lock"));
       }},
      {"a delegated run without a session", script({finished}),
       [](const World& world) {
         world.json_run("", Json::object({{"task", "go"}}),
                        {"--cancel-on-stdin-eof", "--no-session"});
         EXPECT_TRUE(fs::exists(world.ws + "/.halyard/general-child.lock"));
       }},
      {"an explore run", script({explore_answer()}),
       [](const World& world) {
         expect_ok(world.json_run("explore", Json::object({{"query", "where is main?"}})));
       }},
      {"a review run", script({tool_reply("k1", "submit_review", audit)}),
       [](const World& world) {
         expect_ok(world.json_run("review", Json::object({{"goal", "tests pass"}})));
       }},
      {"a worker run",
       script({tool_reply("k1", "submit_result",
                          x::json::parse(R"({"schema_version":1,"status":"done",)"
                                         R"("summary":"looked","verification":"none"})"))}),
       [](const World& world) { expect_ok(world.json_run("worker", worker_input(world))); }},
      {"a pattern-repair run that reports nothing", script({text_reply("no repair")}),
       [](const World& world) {
         world.json_run("pattern-repair",
                        Json::object({{"pattern", "fn $F() {}"}, {"instruction", "rename"}}));
         EXPECT_TRUE(fs::exists(world.ws + "/.halyard/sessions"));
       }},
      {"a serve", script({finished}),
       [](const World& world) {
         serve_test_support::Serve serve(concat(world.args({}), {"--session", "s1"}),
                                         world.dir.path, {{"TMPDIR", world.dir / "tmp"}});
         serve.send(R"({"command":"prompt","text":"go"})");
         ASSERT_TRUE(serve.await_event("agent_finished")) << serve.err();
         EXPECT_EQ(serve.finish(), 0) << serve.err();
       }},
      {"a run that starts a subagent as a background job", parent_with_a_subagent(),
       [](const World& world) {
         expect_ok(halyard(world.args({"run", "find main"}), world.options()));
         // The child's session, the job's records and the report are all under the root.
         EXPECT_TRUE(fs::exists(world.ws + "/.halyard/sessions"));
       }},
      {"a run in a root an earlier version left without an ignore file",
       script({finished}),
       [](const World& world) {
         expect_ok(halyard(world.args({"run", "go"}), world.options()));
       },
       {{"sessions/old/halyard_session-old.jsonl", "{}\n"}, {"sessions/old/session.lock", ""}}},
      {"a run beside the user's own ignore file",
       script({finished}),
       [](const World& world) {
         expect_ok(halyard(world.args({"run", "go"}), world.options()));
       },
       {{".gitignore", "# mine\nsessions/\n"}},
       true,
       "# mine\nsessions/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.init_repository();
    for (const auto& [path, text] : c.before) {
      const fs::path file = world.ws + "/.halyard/" + path;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << text;
    }
    testing_support::git(world.ws, {"add", c.tracked ? "-A" : "main.bd"});
    testing_support::git(world.ws, {"commit", "-q", "-m", "start"});
    fake_chat::Server server(c.chat_script, world.dir.path);
    world.server = &server;
    c.act(world);
    ASSERT_TRUE(fs::exists(world.ws + "/.halyard"));
    EXPECT_EQ(testing_support::git(world.ws, {"status", "--porcelain", "--untracked-files=all"}),
              "");
    EXPECT_EQ(testing_support::read_whole(world.ws + "/.halyard/.gitignore"), c.ignore_after);
  }
}

// The user's files in the session root show in `git status` whenever they arrive, before or
// after the first run, and `git add` takes them; halyard's own files never show.
TEST(SessionGitignore, TheUsersFilesInTheRootStayVisible) {
  struct Case {
    const char* name;
    // The run's --dir below the repository and its --session-root; none for the default.
    std::string dir;
    std::optional<std::string> session_root;
    // The user's files below the repository, made before the run and after it (a name ending in
    // "/" is an empty directory); each file shows as untracked.
    std::vector<std::string> before;
    std::vector<std::string> after;
    // ".halyard/.gitignore" as an earlier version left it.
    std::optional<std::string> old_ignore = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"the run's own empty folder as the root", "app", ".", {"app/"}, {"app/main.bdl"}},
      {"an existing empty directory as the root", "", "store", {"store/"}, {"store/notes.md"}},
      {"a skill made after the first run", "", std::nullopt, {}, {".halyard/skills/lint/SKILL.md"}},
      {"a skill beside the sessions of an earlier run",
       "",
       std::nullopt,
       {".halyard/skills/fmt/SKILL.md"},
       {".halyard/skills/lint/SKILL.md"}},
      {"a root whose ignore file an earlier version wrote",
       "",
       std::nullopt,
       {},
       {".halyard/skills/lint/SKILL.md"},
       "*\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.init_repository();
    testing_support::git(world.ws, {"add", "main.bd"});
    testing_support::git(world.ws, {"commit", "-q", "-m", "start"});
    std::vector<std::string> files;
    auto make = [&](const std::vector<std::string>& paths) {
      for (const std::string& path : paths) {
        const fs::path file = world.ws + "/" + path;
        if (path.ends_with('/')) {
          fs::create_directories(file);
          continue;
        }
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "mine\n";
        files.push_back(path);
      }
    };
    make(c.before);
    if (c.old_ignore) {
      fs::create_directories(world.ws + "/.halyard/sessions");
      std::ofstream(world.ws + "/.halyard/.gitignore") << *c.old_ignore;
    }
    fake_chat::Server server(script({text_reply("done")}), world.dir.path);
    std::vector<std::string> words = {"run", "--dir", world.ws + "/" + c.dir};
    if (c.session_root) words = concat(words, {"--session-root", *c.session_root});
    ProgramRun run = halyard(concat(concat(words, model_args(server)), {"go"}), world.options());
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_FALSE(fs::is_empty(world.ws + "/" + c.dir + "/" + c.session_root.value_or(".halyard")));
    make(c.after);

    std::string untracked;
    std::string staged;
    for (const std::string& path : files) {
      untracked += (untracked.empty() ? "?? " : "\n?? ") + path;
      staged += (staged.empty() ? "" : "\n") + path;
    }
    EXPECT_EQ(testing_support::git(world.ws, {"status", "--porcelain", "--untracked-files=all"}),
              untracked);
    // Named on its command line, an ignored path is refused.
    testing_support::git(world.ws, concat({"add", "--"}, files));
    EXPECT_EQ(testing_support::git(world.ws, {"diff", "--cached", "--name-only"}), staged);
  }
}

// Whatever folder is the session root, a run leaves `git status` as it was: none of halyard's
// files shows, none of the user's disappears (a "sessions" folder of theirs included), and an
// ignore file halyard did not write keeps every byte.
TEST(SessionGitignore, ARunChangesNothingGitShowsWhateverFolderIsTheRoot) {
  struct Case {
    const char* name;
    // The root below the repository; the user's files there before the run (path, content),
    // and which of them the project committed.
    std::string root;
    std::vector<std::pair<std::string, std::string>> files;
    bool committed;
  };
  const std::vector<Case> cases = {
      {"a folder whose own ignore file holds *",
       "data",
       {{"data/.gitignore", "*\n"}, {"data/big-data.bin", "bytes\n"}, {"data/mine.txt", "mine\n"}},
       false},
      {"the project folder with its own ignore file",
       "",
       {{".gitignore", "*.log\n"}, {"build.log", "log\n"}, {"notes.txt", "mine\n"}},
       true},
      {"a project folder with a sessions folder of its own",
       "proj",
       {{"proj/sessions/login.py", "print()\n"}, {"proj/main.bd", "fn main() {}\n"}},
       false},
      {"the default root", ".halyard", {}, false},
      {"the default root with the user's own ignore file",
       ".halyard",
       {{".halyard/.gitignore", "# mine\n"}, {".halyard/skills/lint/SKILL.md", "lint\n"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.init_repository();
    for (const auto& [path, text] : c.files) {
      const fs::path file = world.ws + "/" + path;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << text;
    }
    testing_support::git(world.ws, {"add", c.committed ? "-A" : "main.bd"});
    testing_support::git(world.ws, {"commit", "-q", "-m", "start"});
    auto status = [&] {
      return testing_support::git(world.ws, {"status", "--porcelain", "--untracked-files=all"});
    };
    const std::string before = status();
    fake_chat::Server server(script({text_reply("done")}), world.dir.path);
    world.server = &server;
    const std::string root = world.ws + (c.root.empty() ? "" : "/" + c.root);
    std::vector<std::string> words = {"run", "--session", "s1"};
    if (c.root != ".halyard") words = concat(words, {"--session-root", root});
    ProgramRun run = halyard(world.args(concat(words, {"go"})), world.options());
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(fs::exists(root + "/sessions/s1/halyard_session-s1.jsonl"));
    EXPECT_EQ(status(), before);
    for (const auto& [path, text] : c.files) {
      if (fs::path(path).filename() == ".gitignore") {
        EXPECT_EQ(testing_support::read_whole(world.ws + "/" + path), text);
      }
    }
    if (c.root == ".halyard" && c.files.empty()) {
      EXPECT_EQ(testing_support::read_whole(root + "/.gitignore"),
                agent_session::store::session_root_ignore_text());
    } else if (c.root == "proj") {
      EXPECT_FALSE(fs::exists(root + "/.gitignore"));
    }
  }
}

}  // namespace

}  // namespace session_gitignore_command_test
