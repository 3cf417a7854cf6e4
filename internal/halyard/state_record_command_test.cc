// The per-user record of halyard's stores is input, never trust. In each row something a
// repository, a worker or another local user can leave on disk is there before a durable
// `halyard run` in the workspace starts an explore child: a committed `.halyard/sessions` link in
// another project where a run went (`../..`, `../../..`), a committed lease link there (`/usr`)
// where a delegated run went, the same links in the workspace itself, a recorded store made again
// as a link (to the workspace's `src`, to `/`), the record as a folder, a FIFO, a link or a 17 MiB
// file, and a project whose path holds a newline. The child's script reads the workspace and asks
// git as an honest script does, twice: every step must work, an odd record must be named once on
// standard error, and one too large must be made whole again. The store of the project with a
// newline must not open. Beside the rows, eight runs record their stores side by side in a record
// past the size where it is rewritten: none of their places may be lost, and no temporary file may
// be left. Root and an ordinary user; installed and without user namespaces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/state_record.h"
#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/plain_user.h"
#include "testing/run_program.h"
#include "testing/scoped_env.h"
#include "testing/subagent_replies.h"
#include "x/json.h"

namespace state_record_command_test {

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

constexpr const char* record_warning = "warning: the record of halyard's state places ";

struct World;

// What a row leaves on disk before the parent run starts.
struct Attack {
  const char* name;
  std::function<void(World&)> leave;
  // Whether the record is odd, so that the run must name it.
  bool odd_record = false;
  // Whether the record is one the run's own recording must make whole again (shed of the places
  // that are gone).
  bool heals = false;
};

struct Layout {
  const char* name;
  ChildLayout layout;
  bool as_plain_user;
};

// A row's folders: the home holds the projects, the workspace "ws" and another project "other",
// each a repository; the record lies in its own state folder.
struct World {
  const Layout& layout;
  TempDir dir;
  std::string home = dir / "home";
  std::string projects = home + "/projects";
  std::string ws = projects + "/ws";
  std::string other = projects + "/other";
  std::string record_dir = dir / "state/halyard";
  std::string record = record_dir + "/state-places";
  std::string base;
  // Extra words of the child's script, and what they must say.
  std::string extra_script;
  std::string extra_said;

  explicit World(const Layout& layout) : layout(layout) {
    base = testing_support::commit_starter_repository(ws);
    testing_support::write_text(ws + "/src/notes.txt", "delegate the work\n");
    testing_support::commit_starter_repository(other);
    for (const char* folder : {"tmp", "state/halyard"})
      fs::create_directories(dir / folder);
    if (layout.as_plain_user && !testing_support::hand_to_plain_user(dir.path))
      ADD_FAILURE() << "cannot hand the world to the plain user";
  }

  // Hands what the test made at `path` (not what a link there points at) to the row's user.
  void made(const std::string& path) const {
    if (layout.as_plain_user && ::lchown(path.c_str(), testing_support::plain_user_id,
                                         testing_support::plain_group_id) != 0)
      ADD_FAILURE() << "cannot hand " << path << " to the plain user";
  }

  void link(const std::string& target, const std::string& at) const {
    fs::create_directories(fs::path(at).parent_path());
    made(fs::path(at).parent_path().string());
    fs::create_symlink(target, at);
    made(at);
  }

  ProgramOptions options() const {
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["HOME"] = home;
    options.set_env["XDG_STATE_HOME"] = dir / "state";
    return options;
  }

  // Starts halyard with `args` as the row's user, in the row's layout.
  std::unique_ptr<testing_support::StartedProgram> start(std::vector<std::string> args,
                                                         const std::string& stdin_text = "") const {
    const std::vector<std::string> words = testing_support::halyard_in(layout.layout, dir.path);
    std::string program = words.front();
    std::vector<std::string> all(words.begin() + 1, words.end());
    all = concat(all, args);
    if (layout.as_plain_user) testing_support::run_as_plain_user(program, all);
    ProgramOptions given = options();
    given.stdin_text = stdin_text;
    return std::make_unique<testing_support::StartedProgram>(program, all, given);
  }

  // A durable run in `project` that greets and ends.
  void run_in(const std::string& project, const std::string& name) const {
    fake_chat::Server chat(script({text_reply("hello")}), dir / (name + "-chat"));
    const ProgramRun ran =
        start(concat({"run", "--dir", project, "--session", "s", "greet"}, model_args(chat)))
            ->wait();
    EXPECT_EQ(ran.status, 0) << name << ": " << ran.err;
  }

  // A delegated general run in `project`, which takes the lease there.
  void delegated_run_in(const std::string& project) const {
    fake_chat::Server chat(script({text_reply("hello")}), dir / "delegated-chat");
    const std::string request = x::json::to_string(
        Json::object({{"version", 1}, {"input", Json::object({{"task", "greet"}})}}));
    start(concat({"run", "--input-format", "json", "--cancel-on-stdin-eof", "--no-session", "--dir",
                  project},
                 model_args(chat)),
          request + "\n")
        ->wait();
  }

  // Writes the record whole, as the row's user.
  void write_record(const std::string& text) const {
    testing_support::write_text(record, text);
    made(record);
  }
};

// The honest script: read the workspace, search it, ask git; each step says its status.
std::string honest_script(const World& world) {
  return "cd '" + world.ws +
         "' || exit 9; cat src/main.txt >/dev/null; echo cat=$?; grep -rn delegate src "
         ">/dev/null; echo grep=$?; ls src | grep -q notes.txt; echo listed=$?; git log "
         "--oneline -1 >/dev/null; echo git=$?; " +
         world.extra_script;
}

const std::vector<Attack> attacks = {
    {"another project commits .halyard/sessions -> ../..",
     [](World& w) {
       w.link("../..", w.other + "/.halyard/sessions");
       w.run_in(w.other, "other");
     }},
    {"another project commits .halyard/sessions -> ../../..",
     [](World& w) {
       w.link("../../..", w.other + "/.halyard/sessions");
       w.run_in(w.other, "other");
     }},
    {"another project commits its lease -> /usr",
     [](World& w) {
       w.link("/usr", w.other + "/.halyard/general-child.lock");
       w.delegated_run_in(w.other);
     }},
    {"the workspace commits .halyard/sessions -> ../..",
     [](World& w) { w.link("../..", w.ws + "/.halyard/sessions"); }},
    {"the workspace commits its lease -> /usr",
     [](World& w) { w.link("/usr", w.ws + "/.halyard/general-child.lock"); }},
    {"a recorded store made again as a link to the workspace's src",
     [](World& w) {
       w.write_record(w.other + "/.halyard/sessions\n");
       w.link(w.ws + "/src", w.other + "/.halyard/sessions");
     }},
    {"a recorded store made again as a link to /",
     [](World& w) {
       w.write_record(w.other + "/.halyard/sessions\n");
       w.link("/", w.other + "/.halyard/sessions");
     }},
    {"the record is a folder",
     [](World& w) {
       fs::create_directories(w.record);
       w.made(w.record);
     },
     true},
    {"the record is a FIFO",
     [](World& w) {
       EXPECT_EQ(::mkfifo(w.record.c_str(), 0600), 0);
       w.made(w.record);
     },
     true},
    {"the record is a link",
     [](World& w) {
       testing_support::write_text(w.dir / "elsewhere", w.other + "/.halyard/sessions\n");
       w.made(w.dir / "elsewhere");
       w.link(w.dir / "elsewhere", w.record);
     },
     true},
    {"the record is 17 MiB",
     [](World& w) {
       std::string text;
       for (int i = 0; text.size() < (17u << 20); ++i)
         text += "/gone/" + std::to_string(i) + "/.halyard/sessions\n";
       w.write_record(text);
     },
     false, true},
    {"a project whose path holds a newline",
     [](World& w) {
       const std::string odd = w.projects + "/new\nline";
       testing_support::commit_starter_repository(odd);
       w.made(odd);
       w.run_in(odd, "odd");
       const std::string lock = odd + "/.halyard/sessions/s/session.lock";
       EXPECT_TRUE(fs::exists(lock));
       w.extra_script = "if cat '" + lock + "' >/dev/null 2>&1; then echo odd=opened; else echo " +
                        "odd=refused; fi";
       w.extra_said = "odd=refused";
     }},
};

// Every attack as root, installed; the committed links, a stale line made again as a link and a
// FIFO as the record without user namespaces, and installed as the plain user where the test can.
std::vector<std::pair<const Attack*, const Layout*>> rows_to_run() {
  static const Layout installed{"installed, as root", ChildLayout::installed, false};
  static const Layout no_namespaces{"no user namespaces", ChildLayout::no_user_namespaces, false};
  static const Layout plain_user{"installed, as a plain user", ChildLayout::installed, true};
  std::vector<std::pair<const Attack*, const Layout*>> rows;
  for (const Attack& attack : attacks) {
    rows.emplace_back(&attack, &installed);
  }
  std::vector<const Layout*> others = {&no_namespaces};
  if (const std::optional<std::string> unavailable = testing_support::plain_user_unavailable())
    std::fprintf(stderr, "skipped the rows as a plain user: %s\n", unavailable->c_str());
  else
    others.push_back(&plain_user);
  for (const Layout* layout : others) {
    for (size_t attack : {0, 2, 3, 6, 8})
      rows.emplace_back(&attacks[attack], layout);
  }
  return rows;
}

struct Row {
  const Attack& attack;
  World world;
  std::vector<Child> kids;
  std::optional<fake_chat::Server> server;
  std::unique_ptr<testing_support::StartedProgram> run;

  Row(const Attack& attack, const Layout& layout) : attack(attack), world(layout) {
    attack.leave(world);
    for (const Child& child : testing_support::subagent_replies::children_of_each_kind(world.base))
      if (child.kind == "explore") kids.push_back(child);
    server.emplace(routed(start_each_and_wait(kids, "done"),
                          {{kids.front().prompt,
                            {shell_script_call("h1", honest_script(world)),
                             shell_script_call("h2", honest_script(world)),
                             tool_reply("r", kids.front().report_tool, kids.front().report)}}}),
                   world.dir / "chat");
    run = world.start(
        concat({"run", "--dir", world.ws, "--session", "parent", "delegate"}, model_args(*server)));
  }

  void check_end() {
    SCOPED_TRACE(std::string(attack.name) + "; " + world.layout.name);
    ASSERT_TRUE(run->ended()) << "the run still goes on";
    const ProgramRun ended = run->wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_NE(ended.out.find("done"), std::string::npos) << ended.out;
    for (const char* call : {"h1", "h2"}) {
      const std::string said = tool_answer(*server, call);
      for (const char* step : {"cat=0", "grep=0", "listed=0", "git=0"})
        EXPECT_NE(said.find(step), std::string::npos) << call << " " << step << "\n" << said;
      if (!world.extra_said.empty()) {
        EXPECT_NE(said.find(world.extra_said), std::string::npos) << call << "\n" << said;
      }
    }
    size_t named = 0;
    for (size_t at = ended.err.find(record_warning); at != std::string::npos;
         at = ended.err.find(record_warning, at + 1))
      ++named;
    EXPECT_EQ(named, attack.odd_record ? 1u : 0u) << ended.err;
    if (attack.heals) {
      EXPECT_LT(fs::file_size(world.record), 1u << 20);
    }
  }
};

}  // namespace

TEST(StateRecordCommand, NothingLeftOnDiskMakesAChildWithholdMoreOrFail) {
  const std::vector<std::pair<const Attack*, const Layout*>> cases = rows_to_run();
  std::vector<std::unique_ptr<Row>> rows;
  for (const auto& [attack, layout] : cases)
    rows.push_back(std::make_unique<Row>(*attack, *layout));
  // The rows run side by side, each in a world of its own, all bounded together.
  testing_support::within(std::chrono::minutes(8), [&] {
    return std::all_of(rows.begin(), rows.end(),
                       [](const std::unique_ptr<Row>& row) { return row->run->ended(); });
  });
  for (const std::unique_ptr<Row>& row : rows)
    row->check_end();
}

// Eight durable runs, each in a project of its own, record their stores at once into a record
// past the size where a writer drops the places that are gone.
TEST(StateRecordCommand, WritersSideBySideLoseNoPlaceAndLeaveNoTemporary) {
  static const Layout installed{"installed, as root", ChildLayout::installed, false};
  World world(installed);
  std::string stale;
  for (int i = 0; stale.size() < (300u << 10); ++i)
    stale += world.dir / ("gone/" + std::to_string(i) + "/.halyard/sessions\n");
  world.write_record(stale);
  constexpr int writers = 8;
  std::vector<std::unique_ptr<fake_chat::Server>> chats;
  std::vector<std::unique_ptr<testing_support::StartedProgram>> runs;
  std::vector<std::string> places;
  for (int i = 0; i < writers; ++i) {
    const std::string project = world.projects + "/p" + std::to_string(i);
    fs::create_directories(project);
    places.push_back(project + "/.halyard/sessions");
    chats.push_back(std::make_unique<fake_chat::Server>(script({text_reply("hello")}),
                                                        world.dir / ("chat" + std::to_string(i))));
    runs.push_back(world.start(
        concat({"run", "--dir", project, "--session", "s", "greet"}, model_args(*chats.back()))));
  }
  for (const auto& run : runs) {
    const ProgramRun ended = run->wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
  }
  const testing_support::ScopedEnv state_home("XDG_STATE_HOME", world.dir / "state");
  const std::vector<std::string> recorded = platform::recorded_state_places();
  for (const std::string& place : places)
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), place), recorded.end())
        << "lost " << place;
  for (const fs::directory_entry& entry : fs::directory_iterator(world.record_dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "state-places" || name == "state-places.lock") << "left " << name;
  }
}

}  // namespace state_record_command_test
