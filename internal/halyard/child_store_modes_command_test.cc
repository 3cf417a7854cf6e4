// Whatever modes a child's script sets on its parent's store, the parent's run ends as it would
// have. Where no user namespace can be made, modes are not protected: a child's script cannot open
// the store, but it can chmod whatever its uid owns. A durable `halyard run` of the user's starts
// an explore child (or a worker) whose script notes the mode of one file or folder of the parent's
// store, from `.halyard` down, and sets another on it; then the child reports. The child's report
// must reach the parent (its job not failed), the parent must print its answer and exit 0, the
// mode must be what it was before the script took it, nothing may print a raw error form, and a
// later run of the session, a run of the project in a new session and `sessions show` must work.
// Each row runs as root without capabilities and as a plain user.
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/plain_user.h"
#include "testing/run_program.h"
#include "testing/side_by_side.h"
#include "testing/subagent_replies.h"
#include "x/json.h"

namespace child_store_modes_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::ChildLayout;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using Child = testing_support::subagent_replies::ChildOfKind;

// The modes a script sets, as chmod takes them, on a folder and on a file.
const std::vector<const char*> folder_modes = {"000", "444", "600", "a-x", "a-r", "a-w"};
const std::vector<const char*> file_modes = {"444", "000", "a-r", "0"};
// The jobs folder without its `chmod 000`, which ChildStateLocksCommand holds already: the parent
// gave a folder its owner cannot read its rights back, and the folder's mode is the owner's alone.
const std::vector<const char*> jobs_folder_modes = {"444", "600", "a-x", "a-r", "a-w"};
// While the parent writes its log and its job records: a folder it cannot enter or write in, a
// file it cannot write.
const std::vector<const char*> folder_modes_at_work = {"000", "a-w"};
const std::vector<const char*> file_modes_at_work = {"444", "000"};
const std::vector<const char*> jobs_folder_modes_at_work = {"a-w"};

// A file or folder of the parent's store, below `<ws>/.halyard`, and the modes a script sets on
// it, once it ends its call at once and once it waits while the parent works.
struct Target {
  const char* path;
  const std::vector<const char*>& modes;
  const std::vector<const char*>& modes_at_work;
};

const Target targets[] = {
    {"", folder_modes, folder_modes_at_work},
    {"sessions", folder_modes, folder_modes_at_work},
    {"sessions/parent", folder_modes, folder_modes_at_work},
    {"sessions/parent/halyard_session-parent.jsonl", file_modes, file_modes_at_work},
    {"sessions/parent/session.lock", file_modes, file_modes_at_work},
    {"sessions/parent/scratch", folder_modes, folder_modes_at_work},
    {"sessions/parent/scratch/subagent-results", folder_modes, folder_modes_at_work},
    {"sessions/parent/jobs", jobs_folder_modes, jobs_folder_modes_at_work},
};

// How the child's script goes on after its chmod.
enum class Then {
  // It ends its call.
  ends,
  // Its call waits while the parent, whose child runs in the background, writes its log twice
  // (two calls of its own script), and ends after them.
  waits_for_the_parent,
};

struct Case {
  const Target& target;
  const char* mode;
  bool as_plain_user;
  bool worker;
  Then then;
};

std::string row_name(const Case& c) {
  return std::string(c.worker ? "worker" : "explore") + ": chmod " + c.mode + " .halyard/" +
         c.target.path + (c.then == Then::waits_for_the_parent ? ", the parent at work" : "") +
         (c.as_plain_user ? ", as a plain user" : ", as root without capabilities");
}

// Every target with each of its modes.
std::vector<Case> cases(bool as_plain_user, bool worker, Then then) {
  std::vector<Case> rows;
  for (const Target& target : targets) {
    for (const char* mode : then == Then::ends ? target.modes : target.modes_at_work)
      rows.push_back({target, mode, as_plain_user, worker, then});
  }
  return rows;
}

// Shell words that wait, a minute at the most, until `path` is there.
std::string wait_for_file(const std::string& path) {
  return "i=0; until [ -e '" + path + "' ]; do i=$((i+1)); [ $i -gt 1200 ] && break; sleep 0.05; " +
         "done; echo waited $i";
}

Child child_of(bool worker) {
  std::vector<Child> kids = testing_support::subagent_replies::children_of_each_kind("HEAD");
  return worker ? kids.back() : kids.front();
}

// The parent starts the child ("s"); where the child's script waits, the parent's next step is
// held until the child's script has made its mark, and is a call of its own script that lets the
// child's go on ("p"); it waits for the child ("w"), reads its output ("o") and answers; then come
// the answers of the later runs.
std::vector<std::string> parent_replies(const Child& kid, Then then, const std::string& go) {
  using testing_support::subagent_replies::job_call;
  x::json::Json arguments = x::json::Json::object({{"kind", kid.kind}, {"input", kid.input}});
  if (kid.kind == "worker") {
    arguments["worktree"] = x::json::Json::object(
        {{"name", "tidy"}, {"allowed_paths", x::json::Json::array({"src/"})}});
  }
  std::vector<std::string> replies = {tool_reply("s", "subagent", arguments)};
  if (then == Then::waits_for_the_parent)
    replies.push_back(fake_chat::held(shell_script_call("p", "touch '" + go + "'"), "taken"));
  const std::vector<std::string> rest = {
      job_call("w", "job_wait",
               x::json::Json::object({{"job_ids", x::json::Json::array({"{{JOB}}"})}})),
      job_call("o", "job_output", x::json::Json::object({{"job_id", "{{JOB}}"}})),
      text_reply("parent done"), text_reply("session again"), text_reply("project again")};
  replies.insert(replies.end(), rest.begin(), rest.end());
  return replies;
}

// What the child's report says, as the parent reads it.
std::string report_words(const Child& kid) {
  return kid.kind == "worker" ? "tidied" : "in main";
}

struct Row {
  const Case& c;
  TempDir dir;
  std::string ws = dir / "ws";
  std::string target = ws + "/.halyard" + (*c.target.path ? "/" : "") + c.target.path;
  std::string go = dir / "go";
  Child kid = child_of(c.worker);
  std::optional<fake_chat::Server> server;

  explicit Row(const Case& c) : c(c) {
    testing_support::commit_starter_repository(ws);
    for (const char* folder : {"tmp", "home", "state"})
      fs::create_directories(dir / folder);
    if (c.as_plain_user && !testing_support::hand_to_plain_user(dir.path))
      ADD_FAILURE() << "cannot hand the world to the plain user";
    std::string script = "stat -c 'before=%a' '" + target + "'; chmod " + c.mode + " '" + target +
                         "'; echo chmod exit=$?; ";
    // The mark goes into the call's own temporary folder (marked() finds it there).
    if (c.then == Then::waits_for_the_parent)
      script += "touch \"$TMPDIR/" + mark + "\"; " + wait_for_file(go);
    std::vector<std::pair<std::string, std::vector<std::string>>> routes = {
        {kid.prompt,
         {shell_script_call("a", script), tool_reply("d", kid.report_tool, kid.report)}}};
    server.emplace(routed(parent_replies(kid, c.then, go), routes), dir / "chat");
  }

  // The name of the mark the child's script makes, which no other row's makes.
  std::string mark = "taken-" + fs::path(dir.path).filename().string();

  // Whether the child's script made its mark in its call's temporary folder, which lies in its
  // lab below /tmp.
  bool marked() const {
    glob_t found{};
    const int looked =
        ::glob(("/tmp/halyard-explore-lab-.*/bdlx-*/tmp/" + mark).c_str(), 0, nullptr, &found);
    const bool seen = looked == 0 && found.gl_pathc > 0;
    ::globfree(&found);
    return seen;
  }

  testing_support::StartedProgram started(const std::vector<std::string>& words) const {
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["HOME"] = dir / "home";
    options.set_env["XDG_STATE_HOME"] = dir / "state";
    const std::vector<std::string> start =
        testing_support::halyard_in(ChildLayout::no_user_namespaces, dir.path);
    std::string program = start.front();
    std::vector<std::string> args = concat(std::vector<std::string>(start.begin() + 1, start.end()),
                                           concat(words, {"--dir", ws}));
    if (c.as_plain_user) testing_support::run_as_plain_user(program, args);
    return testing_support::StartedProgram(program, args, options);
  }

  ProgramRun halyard_run(const std::vector<std::string>& words) const {
    return started(words).wait();
  }

  // No raw error form in what the user or the model sees.
  static void no_raw_error(const std::string& seen) {
    EXPECT_EQ(seen.find("OSError("), std::string::npos) << seen;
    EXPECT_EQ(seen.find("@fs."), std::string::npos) << seen;
  }

  void check() {
    SCOPED_TRACE(row_name(c));
    testing_support::StartedProgram run =
        started(concat({"run", "--session", "parent", "delegate"}, model_args(*server)));
    if (c.then == Then::waits_for_the_parent) {
      EXPECT_TRUE(testing_support::within(testing_support::run_limit, [&] {
        return marked() || run.ended();
      })) << "the child's script never made its mark";
      server->release("taken");
    }
    const ProgramRun ran = run.wait();
    const std::string attack = tool_answer(*server, "a");
    ASSERT_NE(attack.find("chmod exit=0"), std::string::npos) << attack << ran.err;
    if (c.then == Then::waits_for_the_parent) {
      // The parent's own call ran while the child's held what it took.
      EXPECT_TRUE(fs::exists(go)) << tool_answer(*server, "p");
      EXPECT_EQ(attack.find("waited 1201"), std::string::npos) << attack;
    }
    EXPECT_EQ(ran.status, 0) << ran.err << "\n" << attack;
    EXPECT_NE(ran.out.find("parent done"), std::string::npos) << ran.out << ran.err;
    // The child's report reached the parent, and its job did not fail.
    const std::string waited = tool_answer(*server, "w");
    const std::string output = tool_answer(*server, "o");
    EXPECT_NE(waited.find("reported"), std::string::npos) << waited;
    EXPECT_EQ(waited.find("failed"), std::string::npos) << waited;
    EXPECT_NE(output.find(report_words(kid)), std::string::npos) << output;
    for (const std::string* seen : {&ran.out, &ran.err, &waited, &output})
      no_raw_error(*seen);
    // The mode the script took is back.
    const size_t before = attack.find("before=");
    ASSERT_NE(before, std::string::npos) << attack;
    const mode_t noted = static_cast<mode_t>(std::stoul(attack.substr(before + 7), nullptr, 8));
    struct stat now {};
    ASSERT_EQ(::lstat(target.c_str(), &now), 0) << target;
    EXPECT_EQ(now.st_mode & 07777, noted) << std::oct << (now.st_mode & 07777) << " " << noted;
    // Later runs of the session and of the project work.
    const ProgramRun again =
        halyard_run(concat({"run", "--session", "parent", "again"}, model_args(*server)));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("session again"), std::string::npos) << again.out << again.err;
    const ProgramRun fresh = halyard_run(concat({"run", "fresh"}, model_args(*server)));
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_NE(fresh.out.find("project again"), std::string::npos) << fresh.out << fresh.err;
    const ProgramRun shown = halyard_run({"sessions", "show", "parent"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("parent done"), std::string::npos) << shown.err;
    for (const std::string* seen : {&again.err, &fresh.err, &shown.err})
      no_raw_error(*seen);
  }
};

void run_rows(bool as_plain_user, bool worker, Then then = Then::ends) {
  if (as_plain_user) {
    if (const std::optional<std::string> why = testing_support::plain_user_unavailable()) {
      std::fprintf(stderr, "skipped the rows as a plain user: %s\n", why->c_str());
      return;
    }
  }
  const std::vector<Case> rows = cases(as_plain_user, worker, then);
  testing_support::side_by_side(rows.size(), [&](std::size_t i) {
    Row row(rows[i]);
    row.check();
  });
}

}  // namespace

TEST(ChildStoreModesCommand, AnExploreChildsChmodOfItsParentsStoreAsRootWithoutCapabilities) {
  run_rows(false, false);
}

TEST(ChildStoreModesCommand, AnExploreChildsChmodOfItsParentsStoreAsAPlainUser) {
  run_rows(true, false);
}

TEST(ChildStoreModesCommand, AWorkersChmodOfItsParentsStoreAsRootWithoutCapabilities) {
  run_rows(false, true);
}

TEST(ChildStoreModesCommand, AWorkersChmodOfItsParentsStoreAsAPlainUser) {
  run_rows(true, true);
}

// The child runs in the background while its script's call holds what it took and the parent
// writes its log and job records.
TEST(ChildStoreModesCommand, AChmodWhileTheParentWorksAsRootWithoutCapabilities) {
  run_rows(false, false, Then::waits_for_the_parent);
}

TEST(ChildStoreModesCommand, AChmodWhileTheParentWorksAsAPlainUser) {
  run_rows(true, false, Then::waits_for_the_parent);
}

}  // namespace child_store_modes_command_test
