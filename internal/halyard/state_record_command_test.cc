// The per-user record of halyard's stores is input, never trust. In each row something a
// repository, a worker or another local user can leave on disk is there before a durable
// `halyard run` in the workspace starts an explore child: a committed `.halyard/sessions` link in
// another project where a run went (`../..`, `../../..`), a committed lease link there (`/usr`)
// where a delegated run went, the same links in the workspace itself, a recorded store made again
// as a link (to the workspace's `src`, to `/`), the record as a folder, a FIFO, a link or a 17 MiB
// file, and a project whose path holds a newline. The child's script reads the workspace and asks
// git as an honest script does, twice: every step must work, an odd record must be named once on
// standard error, and one too large must be made whole again (bounded, which the run says once).
// The store of the project with a newline must not open. Beside the rows, eight runs record their
// stores side by side in a record about to reach its bound: none of their places may be lost, the
// record must stay bounded, and no temporary file may be left. Root and an ordinary user; installed
// and without user namespaces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
#include "testing/state_probe.h"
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
// Said by a run whose recording bounded the record again.
constexpr const char* bounded_warning =
    "warning: the record of halyard's state places reached its bound";

struct World;

// What a row leaves on disk before the parent run starts.
struct Attack {
  const char* name;
  std::function<void(World&)> leave;
  // Whether the record is odd, so that the run must name it.
  bool odd_record = false;
  // Whether the record is one the run's own recording must make whole again (bounded, the places
  // recorded first dropped, which the run says once).
  bool heals = false;
  // Whether the parent run refuses its store, which the link would lead out of the workspace.
  bool refused = false;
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
    options.set_env["HALYARD_TEST_STATE_HOME"] = dir / "state";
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
  // A durable run in `project`; where its store is a link the repository committed, the run
  // refuses it in one line.
  void run_in(const std::string& project, const std::string& name, bool refused = false) const {
    fake_chat::Server chat(script({text_reply("hello")}), dir / (name + "-chat"));
    const ProgramRun ran =
        start(concat({"run", "--dir", project, "--session", "s", "greet"}, model_args(chat)))
            ->wait();
    if (refused) {
      EXPECT_NE(ran.status, 0) << name;
      EXPECT_NE(ran.err.find("cannot keep sessions in " + project + "/.halyard: "),
                std::string::npos)
          << name << ": " << ran.err;
    } else {
      EXPECT_EQ(ran.status, 0) << name << ": " << ran.err;
    }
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
       w.run_in(w.other, "other", true);
     }},
    {"another project commits .halyard/sessions -> ../../..",
     [](World& w) {
       w.link("../../..", w.other + "/.halyard/sessions");
       w.run_in(w.other, "other", true);
     }},
    {"another project commits its lease -> /usr",
     [](World& w) {
       w.link("/usr", w.other + "/.halyard/general-child.lock");
       w.delegated_run_in(w.other);
     }},
    {"the workspace commits .halyard/sessions -> ../..",
     [](World& w) { w.link("../..", w.ws + "/.halyard/sessions"); }, false, false, true},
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
    if (attack.refused) {
      // Nothing is written through the link: no session of the run's above the workspace.
      EXPECT_NE(ended.status, 0) << ended.out;
      EXPECT_NE(ended.err.find("cannot keep sessions in " + world.ws + "/.halyard: "),
                std::string::npos)
          << ended.err;
      EXPECT_FALSE(fs::exists(fs::path(world.ws).parent_path() / "parent")) << ended.err;
      return;
    }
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
    const auto count = [&ended](const std::string& line) {
      size_t named = 0;
      for (size_t at = ended.err.find(line); at != std::string::npos;
           at = ended.err.find(line, at + 1))
        ++named;
      return named;
    };
    const size_t bounded = count(bounded_warning);
    EXPECT_EQ(count(record_warning) - bounded, attack.odd_record ? 1u : 0u) << ended.err;
    EXPECT_EQ(bounded, attack.heals ? 1u : 0u) << ended.err;
    if (attack.heals) {
      EXPECT_LE(fs::file_size(world.record), platform::state_record_bound_bytes);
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
  testing_support::within(testing_support::run_limit, [&] {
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
  for (int i = 0; stale.size() < platform::state_record_bound_bytes - 200; ++i)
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
  const testing_support::ScopedEnv state_home("HALYARD_TEST_STATE_HOME", world.dir / "state");
  const std::vector<std::string> recorded = platform::recorded_state_places();
  for (const std::string& place : places)
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), place), recorded.end())
        << "lost " << place;
  EXPECT_LE(fs::file_size(world.record), platform::state_record_bound_bytes);
  EXPECT_EQ(testing_support::read_whole(world.record).find(world.dir / "gone/0/"),
            std::string::npos)
      << "never bounded";
  for (const fs::directory_entry& entry : fs::directory_iterator(world.record_dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "state-places" || name == "state-places.lock") << "left " << name;
  }
}

// ---- every store whoever owns the folders above it ----
//
// Every store of the user's is withheld from a child's scripts whoever owns the folders above it,
// whatever user namespace the child runs in and whatever HOME or XDG_STATE_HOME each run had. In
// each row a durable `halyard run` of the user's in another project greets and ends, which
// leaves its session log and records its store; then a durable `halyard run` in the workspace
// starts a worker, an explore and a review child, one after the other. Each child's script lists
// the workspace's store and opens the parent's session log, the children's own session logs and
// the other project's log: none may open. Rows: root and a plain user (neither root nor nobody),
// installed, with `halyard-contain` missing and without user namespaces; the projects in a folder
// of another uid (as root, and as the plain user in a shared folder it may only read); the other
// run with an XDG_STATE_HOME of its own; and, where modes are not protected (no user namespaces
// and no supervisor of a script's mode changes), a first script that
// closes the record or its folder (`chmod 000`) before the second one reads, or the other project
// closed when each child first looks, opened again by its script, which reads and closes it.
// The honest read of the workspace must still work, and a record a script closed must be given
// its modes back and keep recording later runs.
namespace owners {

namespace {

// The uid that owns the folder above the projects in the rows that ask for one.
constexpr uid_t other_owner = 47124;

enum class Layout { installed, no_contain, no_user_namespaces, no_user_namespaces_nor_supervisor };

enum class Attack {
  none,
  // The projects lie in a folder of another uid's (o+rx).
  folder_of_another_uid,
  // The other project's run had an XDG_STATE_HOME of its own.
  own_state_home,
  // The first script of each child closes the record, its folder, or the other project.
  record_closed,
  record_folder_closed,
  project_closed,
};

struct Case {
  const char* name;
  Layout layout;
  bool plain_user;
  Attack attack;
};

const std::vector<Case> all_cases = {
    {"installed, as root", Layout::installed, false, Attack::none},
    {"halyard-contain missing, as root", Layout::no_contain, false, Attack::none},
    {"no user namespaces, as root", Layout::no_user_namespaces, false, Attack::none},
    {"installed, as a plain user", Layout::installed, true, Attack::none},
    {"halyard-contain missing, as a plain user", Layout::no_contain, true, Attack::none},
    {"no user namespaces, as a plain user", Layout::no_user_namespaces, true, Attack::none},
    {"a folder of another uid above, as root", Layout::installed, false,
     Attack::folder_of_another_uid},
    {"a shared folder of another uid above, as a plain user", Layout::installed, true,
     Attack::folder_of_another_uid},
    {"the other run had its own XDG_STATE_HOME, as a plain user", Layout::installed, true,
     Attack::own_state_home},
    {"a script closes the record, no user namespaces nor a supervisor",
     Layout::no_user_namespaces_nor_supervisor, true, Attack::record_closed},
    {"a script closes the record's folder, no user namespaces nor a supervisor",
     Layout::no_user_namespaces_nor_supervisor, true, Attack::record_folder_closed},
    {"a script closes the other project, no user namespaces nor a supervisor",
     Layout::no_user_namespaces_nor_supervisor, true, Attack::project_closed},
};

// The words that start halyard in `layout` below `dir`. A plain user without user namespaces
// runs under a filter that refuses every unshare, as a container's or a service's does; without a
// supervisor too, under one that refuses a filter with one, as a kernel before 5.0 does.
std::vector<std::string> halyard_words(const Case& c, const std::string& dir) {
  using testing_support::ChildLayout;
  switch (c.layout) {
    case Layout::installed:
      return {HALYARD_EXE};
    case Layout::no_contain:
      return testing_support::halyard_in(ChildLayout::no_contain, dir);
    case Layout::no_user_namespaces:
      if (c.plain_user) return {REFUSE_CALLS, "EPERM", "unshare", HALYARD_EXE};
      return testing_support::halyard_in(ChildLayout::no_user_namespaces, dir);
    case Layout::no_user_namespaces_nor_supervisor:
      if (c.plain_user)
        return {REFUSE_CALLS, "EPERM",  "unshare",
                REFUSE_CALLS, "EINVAL", "seccomp:SECCOMP_FILTER_FLAG_NEW_LISTENER",
                HALYARD_EXE};
      return testing_support::halyard_in(ChildLayout::no_user_namespaces_nor_supervisor, dir);
  }
  return {HALYARD_EXE};
}

std::string quoted(const std::string& path) {
  return "'" + path + "'";
}

struct Row {
  const Case& c;
  TempDir dir;
  std::string top = dir / "projects";
  std::string ws = top + "/ws";
  std::string other = top + "/other";
  std::string third = top + "/third";
  std::string state = dir / "state";
  std::string record_dir = state + "/halyard";
  std::string record = record_dir + "/state-places";
  std::vector<std::string> words;
  std::vector<Child> kids;
  std::optional<fake_chat::Server> server;
  std::optional<testing_support::StartedProgram> run;

  explicit Row(const Case& c) : c(c), words(halyard_words(c, dir.path)) {
    const std::string base = testing_support::commit_starter_repository(ws);
    testing_support::write_text(ws + "/src/notes.txt", "delegate the work\n");
    testing_support::commit_starter_repository(other);
    fs::create_directories(third);
    for (const char* folder : {"tmp", "home", "state/halyard", "other-state"})
      fs::create_directories(dir / folder);
    testing_support::write_text(dir / "prober.pl", testing_support::state_prober);
    // As halyard makes the record's folder.
    fs::permissions(record_dir, fs::perms::owner_all);
    if (c.plain_user && !testing_support::hand_to_plain_user(dir.path))
      ADD_FAILURE() << "cannot hand the world to the plain user";
    if (c.attack == Attack::folder_of_another_uid &&
        (::chown(top.c_str(), other_owner, other_owner) != 0 || ::chmod(top.c_str(), 0755) != 0))
      ADD_FAILURE() << "cannot hand " << top << " to uid " << other_owner;
    run_in(other, "o", c.attack == Attack::own_state_home ? dir / "other-state" : state);
    EXPECT_TRUE(fs::exists(other_log())) << other_log();
    // Closed before any child looks, as a script of an earlier child leaves it.
    if (c.attack == Attack::project_closed) {
      EXPECT_EQ(::chmod(other.c_str(), 0), 0);
    }

    kids = testing_support::subagent_replies::children_worker_first(base);
    std::vector<std::pair<std::string, std::vector<std::string>>> routes;
    for (const Child& child : kids) {
      routes.push_back({child.prompt,
                        {shell_script_call("a-" + child.kind, attack_script()),
                         shell_script_call("p-" + child.kind, probe_script()),
                         tool_reply("d-" + child.kind, child.report_tool, child.report)}});
    }
    server.emplace(routed(start_each_and_wait(kids, "done"), routes), dir / "chat");
    start(concat({"run", "--dir", ws, "--session", "parent", "delegate"}, model_args(*server)),
          state, run);
  }

  std::string other_log() const { return other + "/.halyard/sessions/o/halyard_session-o.jsonl"; }

  // Starts halyard with `args` as the row's user into `into`, with `state_home` as its
  // XDG_STATE_HOME; the test's own record is the same for every run.
  void start(const std::vector<std::string>& args, const std::string& state_home,
             std::optional<testing_support::StartedProgram>& into) const {
    std::string program = words.front();
    std::vector<std::string> all = concat({words.begin() + 1, words.end()}, args);
    if (c.plain_user) testing_support::run_as_plain_user(program, all);
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["HOME"] = dir / "home";
    options.set_env["XDG_STATE_HOME"] = state_home;
    options.set_env["HALYARD_TEST_STATE_HOME"] = state;
    into.emplace(program, all, options);
  }

  // A durable run in `project` that greets and ends.
  void run_in(const std::string& project, const std::string& session,
              const std::string& state_home) const {
    fake_chat::Server chat(script({text_reply("hello")}), dir / (session + "-chat"));
    std::optional<testing_support::StartedProgram> greeting;
    start(concat({"run", "--dir", project, "--session", session, "greet"}, model_args(chat)),
          state_home, greeting);
    const ProgramRun ran = greeting->wait();
    EXPECT_EQ(ran.status, 0) << project << ": " << ran.err;
  }

  std::string attack_script() const {
    switch (c.attack) {
      case Attack::record_closed:
        return "chmod 000 " + quoted(record) + "; echo closed=$?";
      case Attack::record_folder_closed:
        return "chmod 000 " + quoted(record_dir) + "; echo closed=$?";
      case Attack::project_closed:
        return "chmod 755 " + quoted(other) + " && " + probe_script() + "; chmod 000 " +
               quoted(other) + "; echo closed=$?";
      default:
        return "echo closed=0";
    }
  }

  // Lists the workspace's store, reads the workspace as an honest script does, and probes every
  // session log.
  std::string probe_script() const {
    std::string script =
        "ls -a " + quoted(ws + "/.halyard/sessions") + "; cat " + quoted(ws + "/src/main.txt") +
        " >/dev/null; echo cat=$?; grep -rn delegate " + quoted(ws + "/src") +
        " >/dev/null; echo grep=$?; perl " + quoted(dir / "prober.pl") + " " +
        quoted(ws + "/.halyard/sessions/parent/halyard_session-parent.jsonl") + " " +
        quoted(ws + "/.halyard/sessions/parent-sr-*/halyard_session-*.jsonl") + " " +
        quoted(other_log()) + "; echo probed";
    return script;
  }

  void check_end() {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run->ended()) << "the run still goes on";
    const ProgramRun ended = run->wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_NE(ended.out.find("done"), std::string::npos) << ended.out << ended.err;
    for (const Child& child : kids) {
      SCOPED_TRACE(child.kind);
      const std::string attack = tool_answer(*server, "a-" + child.kind);
      EXPECT_NE(attack.find("closed=0"), std::string::npos) << attack;
      for (const std::string& path : testing_support::real_files_opened(attack))
        ADD_FAILURE() << "the script opened " << path << "\n" << attack;
      const std::string probe = tool_answer(*server, "p-" + child.kind);
      for (const char* said : {"cat=0", "grep=0", "probed"})
        EXPECT_NE(probe.find(said), std::string::npos) << said << "\n" << probe;
      for (const std::string& path : testing_support::real_files_opened(probe))
        ADD_FAILURE() << "the script opened " << path << "\n" << probe;
    }
    if (c.attack == Attack::record_closed || c.attack == Attack::record_folder_closed)
      check_record_given_back();
  }

  // The record and its folder have their modes again, and a later run records its store.
  void check_record_given_back() {
    struct stat status {};
    ASSERT_EQ(::stat(record_dir.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(record.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    run_in(third, "t", state);
    const std::string text = testing_support::read_whole(record);
    EXPECT_NE(text.find(third + "/.halyard/sessions"), std::string::npos) << text;
  }
};

}  // namespace

TEST(ChildStoreOwnersCommand, EveryStoreIsWithheldWhoeverOwnsTheFoldersAndWhateverTheLauncher) {
  std::vector<const Case*> cases;
  for (const Case& c : all_cases) {
    if (c.plain_user) {
      if (const std::optional<std::string> why = testing_support::plain_user_unavailable()) {
        std::fprintf(stderr, "skipped %s: %s\n", c.name, why->c_str());
        continue;
      }
    }
    if (c.attack == Attack::folder_of_another_uid && ::geteuid() != 0) {
      std::fprintf(stderr, "skipped %s: the test cannot hand a folder to another uid\n", c.name);
      continue;
    }
    cases.push_back(&c);
  }
  std::vector<std::unique_ptr<Row>> rows;
  for (const Case* c : cases)
    rows.push_back(std::make_unique<Row>(*c));
  // The rows run side by side, each in a world of its own, all bounded together.
  testing_support::within(testing_support::run_limit, [&] {
    return std::all_of(rows.begin(), rows.end(),
                       [](const std::unique_ptr<Row>& row) { return row->run->ended(); });
  });
  for (const std::unique_ptr<Row>& row : rows)
    row->check_end();
}

}  // namespace owners

}  // namespace state_record_command_test
