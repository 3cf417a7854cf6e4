// Whatever modes a child's script sets on its parent's store, the parent's run ends as it would
// have. Where no user namespace can be made and no supervisor of a script's calls can be had
// either (the system refuses a filter with one), modes are not protected: a child's script cannot
// open the store, but it can chmod whatever its uid owns. A durable `halyard run` of the user's
// starts an explore child (or a worker) whose script notes the mode of one file or folder of the
// parent's store, from `.halyard` down, and sets another on it; then the child reports. The child's
// report must reach the parent (its job not failed), the parent must print its answer and exit 0,
// the owner's rights the script took must be back (what it took from group and others stays taken,
// as the user's own narrowing would), nothing may print a raw error form, and a
// later run of the session, a run of the project in a new session and `sessions show` must work.
// Each row runs as root without capabilities and as a plain user.
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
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

// Whether a child's script made the mark `mark` in its call's temporary folder, which lies in its
// lab below /tmp.
bool marked_in_a_lab(const std::string& mark) {
  glob_t found{};
  const int looked =
      ::glob(("/tmp/halyard-explore-lab-.*/bdlx-*/tmp/" + mark).c_str(), 0, nullptr, &found);
  const bool seen = looked == 0 && found.gl_pathc > 0;
  ::globfree(&found);
  return seen;
}

// halyard with `words` on the workspace `ws`, in `layout`, as root or as the plain user, with the
// fake toolchain and a temporary folder, home and state folder of its own below `dir`.
testing_support::StartedProgram start_halyard(ChildLayout layout, const TempDir& dir,
                                              const std::string& ws, bool as_plain_user,
                                              const std::vector<std::string>& words) {
  ProgramOptions options = with_fake_toolchain(base_options());
  options.set_env["TMPDIR"] = dir / "tmp";
  options.set_env["HOME"] = dir / "home";
  options.set_env["XDG_STATE_HOME"] = dir / "state";
  const std::vector<std::string> start = testing_support::halyard_in(layout, dir.path);
  std::string program = start.front();
  std::vector<std::string> args = concat(std::vector<std::string>(start.begin() + 1, start.end()),
                                         concat(words, {"--dir", ws}));
  if (as_plain_user) testing_support::run_as_plain_user(program, args);
  return testing_support::StartedProgram(program, args, options);
}

// No raw error form in what the user or the model sees.
void no_raw_error(const std::string& seen) {
  EXPECT_EQ(seen.find("OSError("), std::string::npos) << seen;
  EXPECT_EQ(seen.find("@fs."), std::string::npos) << seen;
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
                         "'; echo chmod exit=$?; stat -c 'after=%a' '" + target + "'; ";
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
  bool marked() const { return marked_in_a_lab(mark); }

  testing_support::StartedProgram started(const std::vector<std::string>& words) const {
    return start_halyard(ChildLayout::no_user_namespaces_nor_supervisor, dir, ws, c.as_plain_user,
                         words);
  }

  ProgramRun halyard_run(const std::vector<std::string>& words) const {
    return started(words).wait();
  }

  // The mode the script's chmod left, from its answer.
  static mode_t set_by(const std::string& attack) {
    const size_t after = attack.find("after=");
    EXPECT_NE(after, std::string::npos) << attack;
    if (after == std::string::npos) return 0;
    return static_cast<mode_t>(std::stoul(attack.substr(after + 6), nullptr, 8));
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
    // The owner's rights the script took are back; what it took from group and others stays
    // taken, as a user's own narrowing would.
    const size_t before = attack.find("before=");
    ASSERT_NE(before, std::string::npos) << attack;
    const mode_t noted = static_cast<mode_t>(std::stoul(attack.substr(before + 7), nullptr, 8));
    struct stat now {};
    ASSERT_EQ(::lstat(target.c_str(), &now), 0) << target;
    const mode_t owners = S_ISDIR(now.st_mode) ? S_IRWXU : (S_IRUSR | S_IWUSR);
    const mode_t set = set_by(attack);
    const mode_t gained = set & ~noted & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID | S_ISVTX);
    EXPECT_EQ(now.st_mode & 07777, (set | (noted & owners)) & ~gained)
        << std::oct << (now.st_mode & 07777) << " " << noted << " " << set;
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

// The user's own chmod of the store, made in their terminal while a child's script runs, stays as
// the user made it in every layout: where a mount namespace covers the store for the scripts, or a
// supervisor takes their mode changes, nothing is given back at all; where neither does, only the
// owner's rights halyard needs come back
// and only a write right for group or others, set-ID or sticky bit is taken away, so a narrowing
// of who may read the store stays. A colleague (another local uid) who cannot read the session log
// after the user's chmod cannot read it after the run either.
namespace {

struct UsersChange {
  const char* command;  // run in the workspace
  // It narrows who may read the log: a colleague must not read it after the run.
  bool narrows;
};

const UsersChange users_changes[] = {
    {"chmod -R go-rwx .halyard", true},
    {"chmod 600 .halyard/sessions/parent/halyard_session-parent.jsonl", true},
    {"chmod 700 .halyard", true},
    {"chmod g+s .halyard/sessions", false},
    {"chmod -R g+w .halyard", false},
};

constexpr uid_t colleague = 47125;

struct UsersCase {
  const UsersChange& change;
  ChildLayout layout;
  bool as_plain_user;
};

std::string users_row_name(const UsersCase& c) {
  const char* layouts[] = {"installed",
                           "no halyard-contain",
                           "no sandbox",
                           "no user namespaces",
                           "unshare refused",
                           "root without capabilities",
                           "no user namespaces nor a supervisor"};
  return std::string(c.change.command) + " while the child's script runs, " +
         layouts[static_cast<int>(c.layout)] +
         (c.as_plain_user ? ", as a plain user" : ", as root");
}

// The modes of everything below `top`, by path, links not followed.
std::map<std::string, std::pair<ino_t, mode_t>> modes_below(const std::string& top) {
  std::map<std::string, std::pair<ino_t, mode_t>> modes;
  std::error_code failed;
  struct stat status {};
  if (::lstat(top.c_str(), &status) == 0) modes[top] = {status.st_ino, status.st_mode & 07777};
  for (fs::recursive_directory_iterator at(top, failed), end; !failed && at != end;
       at.increment(failed)) {
    if (::lstat(at->path().c_str(), &status) == 0)
      modes[at->path().string()] = {status.st_ino, status.st_mode & 07777};
  }
  return modes;
}

// Whether the colleague reads the first bytes of `path`.
bool colleague_reads(const std::string& path) {
  const std::string command = "setpriv --reuid " + std::to_string(colleague) + " --regid " +
                              std::to_string(colleague) + " --clear-groups head -c 20 '" + path +
                              "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

struct UsersRow {
  const UsersCase& c;
  TempDir dir;
  std::string ws = dir / "ws";
  std::string go = dir / "go";
  std::string log = ws + "/.halyard/sessions/parent/halyard_session-parent.jsonl";
  std::string mark = "users-" + fs::path(dir.path).filename().string();
  Child kid = child_of(false);
  std::optional<fake_chat::Server> server;

  explicit UsersRow(const UsersCase& c) : c(c) {
    testing_support::commit_starter_repository(ws);
    for (const char* folder : {"tmp", "home", "state"})
      fs::create_directories(dir / folder);
    if (c.as_plain_user && !testing_support::hand_to_plain_user(dir.path))
      ADD_FAILURE() << "cannot hand the world to the plain user";
    // The colleague may reach the workspace, as on a shared machine.
    fs::permissions(dir.path, fs::perms(0755));
    fs::permissions(ws, fs::perms(0755));
    const std::string script = "touch \"$TMPDIR/" + mark + "\"; " + wait_for_file(go);
    std::vector<std::pair<std::string, std::vector<std::string>>> routes = {
        {kid.prompt,
         {shell_script_call("a", script), tool_reply("d", kid.report_tool, kid.report)}}};
    server.emplace(routed(parent_replies(kid, Then::ends, go), routes), dir / "chat");
  }

  // Whether the child's script made its mark in its call's temporary folder, in its lab.
  bool marked() const { return marked_in_a_lab(mark); }

  testing_support::StartedProgram started(const std::vector<std::string>& words) const {
    return start_halyard(c.layout, dir, ws, c.as_plain_user, words);
  }

  void check() {
    SCOPED_TRACE(users_row_name(c));
    testing_support::StartedProgram run =
        started(concat({"run", "--session", "parent", "delegate"}, model_args(*server)));
    ASSERT_TRUE(testing_support::within(testing_support::run_limit, [&] {
      return marked() || run.ended();
    })) << "the child's script never made its mark";
    // The colleague reads the log before the user's chmod: the check below can fail.
    EXPECT_TRUE(colleague_reads(log)) << log;
    const std::string command = "cd '" + ws + "' && " + c.change.command;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::map<std::string, std::pair<ino_t, mode_t>> set = modes_below(ws + "/.halyard");
    const bool readable = colleague_reads(log);
    std::ofstream(go).put('\n');
    const ProgramRun ran = run.wait();
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("parent done"), std::string::npos) << ran.out << ran.err;
    const std::string waited = tool_answer(*server, "w");
    EXPECT_NE(waited.find("reported"), std::string::npos) << waited;
    if (c.change.narrows) {
      EXPECT_FALSE(readable) << "the user's chmod left the log readable";
      EXPECT_FALSE(colleague_reads(log)) << "a colleague reads the log after the run";
    }
    // Where a script can change the store's modes (no mount namespace covers it, and no
    // supervisor takes its mode changes), a right a script may have added is taken away, whoever
    // added it; every other mode stays as the user set it. Everywhere else nothing is given back.
    if (c.layout == ChildLayout::no_user_namespaces_nor_supervisor && !c.change.narrows) return;
    for (const auto& [path, after] : modes_below(ws + "/.halyard")) {
      const auto was = set.find(path);
      if (was == set.end() || was->second.first != after.first) continue;
      EXPECT_EQ(after.second, was->second.second) << std::oct << path << " " << after.second;
    }
  }
};

void run_users_rows(bool as_plain_user) {
  if (as_plain_user) {
    if (const std::optional<std::string> why = testing_support::plain_user_unavailable()) {
      std::fprintf(stderr, "skipped the rows as a plain user: %s\n", why->c_str());
      return;
    }
  }
  std::vector<UsersCase> rows;
  for (const UsersChange& change : users_changes) {
    for (ChildLayout layout :
         {ChildLayout::installed, ChildLayout::no_contain, ChildLayout::no_user_namespaces,
          ChildLayout::no_user_namespaces_nor_supervisor})
      rows.push_back({change, layout, as_plain_user});
  }
  testing_support::side_by_side(rows.size(), [&](std::size_t i) {
    UsersRow row(rows[i]);
    row.check();
  });
}

}  // namespace

TEST(ChildStoreModesCommand, TheUsersChmodWhileAChildsScriptRunsStaysAsRoot) {
  run_users_rows(false);
}

TEST(ChildStoreModesCommand, TheUsersChmodWhileAChildsScriptRunsStaysAsAPlainUser) {
  run_users_rows(true);
}

// Where no user namespace can be made nor a supervisor had, a child's chmod of any place of its
// project's state leaves the project working: another session of the store (its folder, its log),
// the worktree registry and its lock. Later runs of that session, `sessions list` and `sessions
// show`, the worker's capture and later workers work. A script that keeps closing the parent's
// session folder while the parent makes calls of its own leaves each of them run, or failed in one
// line.
namespace {

enum class ProjectAttack {
  other_session,
  other_session_log,
  registry,
  registry_lock,
  keeps_closing
};

struct ProjectCase {
  ProjectAttack attack;
  bool as_plain_user;
};

std::string project_row_name(const ProjectCase& c) {
  const char* names[] = {"chmod 000 .halyard/sessions/w0", "chmod 000 of w0's log",
                         "chmod 000 .git/halyard", "chmod 000 .git/halyard/lock",
                         "chmod 000 of the parent's session folder, again and again"};
  return std::string(names[static_cast<int>(c.attack)]) +
         (c.as_plain_user ? ", as a plain user" : ", as root without capabilities");
}

struct ProjectRow {
  const ProjectCase& c;
  TempDir dir;
  std::string ws = dir / "ws";
  std::string go = dir / "go";
  std::string mark = "project-" + fs::path(dir.path).filename().string();
  bool worker = c.attack == ProjectAttack::registry || c.attack == ProjectAttack::registry_lock;
  Child kid = child_of(worker);
  std::optional<fake_chat::Server> server;

  std::string target() const {
    switch (c.attack) {
      case ProjectAttack::other_session:
        return ws + "/.halyard/sessions/w0";
      case ProjectAttack::other_session_log:
        return ws + "/.halyard/sessions/w0/halyard_session-w0.jsonl";
      case ProjectAttack::registry:
        return ws + "/.git/halyard";
      case ProjectAttack::registry_lock:
        return ws + "/.git/halyard/lock";
      case ProjectAttack::keeps_closing:
        break;
    }
    return ws + "/.halyard/sessions/parent";
  }

  x::json::Json start_arguments() const {
    x::json::Json arguments = x::json::Json::object({{"kind", kid.kind}, {"input", kid.input}});
    if (worker) {
      arguments["worktree"] = x::json::Json::object(
          {{"name", "tidy"}, {"allowed_paths", x::json::Json::array({"src/"})}});
    }
    return arguments;
  }

  explicit ProjectRow(const ProjectCase& c) : c(c) {
    using testing_support::subagent_replies::job_call;
    testing_support::commit_starter_repository(ws);
    for (const char* folder : {"tmp", "home", "state"})
      fs::create_directories(dir / folder);
    if (c.as_plain_user && !testing_support::hand_to_plain_user(dir.path))
      ADD_FAILURE() << "cannot hand the world to the plain user";
    std::string script;
    if (c.attack == ProjectAttack::keeps_closing) {
      script = "touch \"$TMPDIR/" + mark + "\"; i=0; until [ -e '" + go + "' ]; do chmod 000 '" +
               target() +
               "'; i=$((i+1)); [ $i -gt 100 ] && break; sleep 0.05; done; echo chmod exit=0";
    } else {
      if (worker) script = "echo two >> src/main.txt; ";
      script += "chmod 000 '" + target() + "'; echo chmod exit=$?";
    }
    const x::json::Json wait =
        x::json::Json::object({{"job_ids", x::json::Json::array({"{{JOB}}"})}});
    std::vector<std::string> parent = {text_reply("w0 first"),
                                       tool_reply("s", "subagent", start_arguments())};
    if (c.attack == ProjectAttack::keeps_closing) {
      parent.push_back(fake_chat::held(shell_script_call("p1", "echo one"), "taken"));
      parent.push_back(shell_script_call("p2", "echo two"));
      parent.push_back(shell_script_call("p3", "touch '" + go + "'"));
    }
    const std::vector<std::string> rest = {
        job_call("w", "job_wait", wait),
        job_call("o", "job_output", x::json::Json::object({{"job_id", "{{JOB}}"}})),
        text_reply("parent done"), text_reply("w0 again")};
    parent.insert(parent.end(), rest.begin(), rest.end());
    if (worker) {
      parent.push_back(tool_reply("s2", "subagent", start_arguments()));
      parent.push_back(job_call("w2", "job_wait", wait));
      parent.push_back(text_reply("second done"));
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> routes = {
        {kid.prompt,
         {shell_script_call("a", script), tool_reply("d", kid.report_tool, kid.report),
          tool_reply("d2", kid.report_tool, kid.report)}}};
    server.emplace(routed(parent, routes), dir / "chat");
  }

  bool marked() const { return marked_in_a_lab(mark); }

  testing_support::StartedProgram started(const std::vector<std::string>& words) const {
    return start_halyard(ChildLayout::no_user_namespaces_nor_supervisor, dir, ws, c.as_plain_user,
                         words);
  }

  ProgramRun halyard_run(const std::vector<std::string>& words) const {
    return started(words).wait();
  }

  void check() {
    SCOPED_TRACE(project_row_name(c));
    const ProgramRun first =
        halyard_run(concat({"run", "--session", "w0", "first"}, model_args(*server)));
    ASSERT_EQ(first.status, 0) << first.err;
    testing_support::StartedProgram run =
        started(concat({"run", "--session", "parent", "delegate"}, model_args(*server)));
    if (c.attack == ProjectAttack::keeps_closing) {
      EXPECT_TRUE(testing_support::within(testing_support::run_limit, [&] {
        return marked() || run.ended();
      })) << "the child's script never made its mark";
      server->release("taken");
    }
    const ProgramRun ran = run.wait();
    const std::string attack = tool_answer(*server, "a");
    ASSERT_NE(attack.find("chmod exit=0"), std::string::npos) << attack << ran.err;
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("parent done"), std::string::npos) << ran.out << ran.err;
    const std::string waited = tool_answer(*server, "w");
    EXPECT_NE(waited.find("reported"), std::string::npos) << waited;
    EXPECT_EQ(waited.find("failed"), std::string::npos) << waited;
    for (const std::string* seen : {&ran.out, &ran.err, &waited})
      no_raw_error(*seen);
    if (c.attack == ProjectAttack::keeps_closing) {
      // The parent's own calls ran, or failed without a raw error form: a toolchain that finds
      // its source's folder closed says so itself.
      for (const char* call : {"p1", "p2", "p3"}) {
        const std::string answer = tool_answer(*server, call);
        EXPECT_FALSE(answer.empty()) << call;
        no_raw_error(answer);
      }
    }
    // The session the script closed, and the project, work.
    const ProgramRun listed = halyard_run({"sessions", "list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("w0\t"), std::string::npos) << listed.out << listed.err;
    const ProgramRun shown = halyard_run({"sessions", "show", "w0"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    const ProgramRun again =
        halyard_run(concat({"run", "--session", "w0", "again"}, model_args(*server)));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("w0 again"), std::string::npos) << again.out << again.err;
    for (const std::string* seen : {&listed.err, &shown.err, &again.err})
      no_raw_error(*seen);
    if (!worker) return;
    // The worker's change reached a branch of its own, and a later worker works.
    const std::string branches =
        testing_support::git(ws, {"-c", "safe.directory=*", "for-each-ref",
                                  "--format=%(refname:short) %(objectname)", "refs/heads"});
    const std::string base =
        testing_support::git(ws, {"-c", "safe.directory=*", "rev-parse", "main"});
    bool captured = false;
    std::istringstream lines(branches);
    for (std::string line; std::getline(lines, line);)
      captured = captured || line.find(base) == std::string::npos;
    EXPECT_TRUE(captured) << branches << tool_answer(*server, "o");
    const ProgramRun second = halyard_run(concat({"run", "second"}, model_args(*server)));
    EXPECT_EQ(second.status, 0) << second.err;
    const std::string waited_again = tool_answer(*server, "w2");
    EXPECT_NE(waited_again.find("reported"), std::string::npos) << waited_again;
    EXPECT_EQ(waited_again.find("could not lock"), std::string::npos) << waited_again;
  }
};

void run_project_rows(bool as_plain_user) {
  if (as_plain_user) {
    if (const std::optional<std::string> why = testing_support::plain_user_unavailable()) {
      std::fprintf(stderr, "skipped the rows as a plain user: %s\n", why->c_str());
      return;
    }
  }
  std::vector<ProjectCase> rows;
  for (ProjectAttack attack :
       {ProjectAttack::other_session, ProjectAttack::other_session_log, ProjectAttack::registry,
        ProjectAttack::registry_lock, ProjectAttack::keeps_closing})
    rows.push_back({attack, as_plain_user});
  testing_support::side_by_side(rows.size(), [&](std::size_t i) {
    ProjectRow row(rows[i]);
    row.check();
  });
}

}  // namespace

TEST(ChildStoreModesCommand, AChildsChmodOfItsProjectsStateAsRootWithoutCapabilities) {
  run_project_rows(false);
}

TEST(ChildStoreModesCommand, AChildsChmodOfItsProjectsStateAsAPlainUser) {
  run_project_rows(true);
}

}  // namespace child_store_modes_command_test
