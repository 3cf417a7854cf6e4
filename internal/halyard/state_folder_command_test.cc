// halyard's per-user state folder, which holds the locks of its state, may turn out unusable
// under a run: a home bound read-only after the first run made the folder (a container's
// read-only volume, a service's read-only home), the folder removed while a run waits for its
// model, or, for a user without a usable home, /tmp/halyard-<uid> made first by another user. A
// durable `halyard run` must then go on with its locks on the store's own files and say so once,
// never fail with a raw error naming another file; and a run that starts a subagent where the
// folder was refused says so once too. Whatever folder a run could record its store in, a later
// run's child must find the store withheld, or the later run must say why it cannot be. Each row
// runs in a private mount namespace whose password database gives the user a home of the test's
// own, as root and as a plain user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent_session/goal.h"
#include "platform/state_record.h"
#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/plain_user.h"
#include "testing/run_program.h"
#include "testing/serve_program.h"
#include "testing/session_store.h"
#include "testing/subagent_replies.h"

namespace state_folder_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::ChildLayout;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::start_each_and_wait;

constexpr const char* unprotected_line = "halyard's locks cannot be kept out of reach";
constexpr const char* nowhere_line = "no folder can hold the record of halyard's state places";
constexpr const char* moved_line = "HALYARD_TEST_STATE_HOME is set, so this run keeps the record";
// Said by a run that cannot reach the home where the user's other runs record their stores.
constexpr const char* homeless_line =
    "where the user's runs with a home record halyard's state places";
// Said by a run that cannot use the folder under /tmp where runs without a home record theirs.
constexpr const char* fallback_line =
    "where the user's runs without a usable home record halyard's state places";
constexpr uid_t other_user_id = testing_support::plain_user_id + 1;

// In a private mount namespace: the password database of "$d/passwd" bound over /etc/passwd,
// the home "$d/home" bound read-only where the mode is "ro", and the fallback state folder $3
// reached as "$d/planted" where the mode is "planted" (another user's), else as "$d/fallback"
// (the user's, kept in the test's world); a disk of its own, "$d/disk-content", mounted at
// "$d/disk" while "$d/disk-mounted" is there; then the rest of the words run. Where the mode is
// "link", /tmp is "$d/tmp-view" instead, where the test made the fallback a link, with the world
// and the trees the runs need (the source tree $4 and the build tree $5) bound at their own
// paths there where they lie below /tmp.
constexpr const char* namespace_script =
    "d=\"$1\"; mode=\"$2\"; fallback=\"$3\"; src=\"$4\"; build=\"$5\"; shift 5\n"
    "if [ \"$mode\" = link ]; then\n"
    "  for kept in \"$d\" \"$src\" \"$build\"; do\n"
    "    case \"$kept\" in /tmp/*)\n"
    "      mkdir -p \"$d/tmp-view/${kept#/tmp/}\" &&\n"
    "      mount --rbind \"$kept\" \"$d/tmp-view/${kept#/tmp/}\" || exit 95;; esac\n"
    "  done\n"
    "  mount --rbind \"$d/tmp-view\" /tmp || exit 95\n"
    "fi\n"
    "mount --bind \"$d/passwd\" /etc/passwd || exit 97\n"
    "if [ -e \"$d/disk-mounted\" ]; then\n"
    "  mount --bind \"$d/disk-content\" \"$d/disk\" || exit 96\n"
    "fi\n"
    "if [ \"$mode\" = ro ]; then\n"
    "  mount --bind \"$d/home\" \"$d/home\" && mount -o remount,bind,ro \"$d/home\" || exit 98\n"
    "fi\n"
    "if [ \"$mode\" = planted ]; then own=\"$d/planted\"; else own=\"$d/fallback\"; fi\n"
    "[ \"$mode\" = link ] || mount --bind \"$own\" \"$fallback\" || exit 99\n"
    "exec \"$@\"\n";

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// A test's own world: a workspace and a home, both the user's, and a password database that
// gives the user that home (or `home_entry` where given).
struct World {
  bool as_plain_user;
  TempDir dir;
  std::string ws = dir / "ws";
  std::string home = dir / "home";
  std::string state = home + "/.local/state/halyard";
  uid_t uid = as_plain_user ? testing_support::plain_user_id : 0;

  World(bool as_plain_user, const std::string& home_entry = "") : as_plain_user(as_plain_user) {
    testing_support::commit_starter_repository(ws);
    for (const char* folder : {"home", "tmp", "xdg", "fallback", "planted"})
      fs::create_directories(dir / folder);
    fs::permissions(dir / "fallback", fs::perms::owner_all);
    write_passwd(home_entry.empty() ? home : home_entry);
    if (as_plain_user && !testing_support::hand_to_plain_user(dir.path))
      ADD_FAILURE() << "cannot hand the world to the plain user";
    // The folder the other user made, open to all.
    if (::chown((dir / "planted").c_str(), other_user_id, other_user_id) != 0 ||
        ::chmod((dir / "planted").c_str(), 0777) != 0)
      ADD_FAILURE() << "cannot plant the other user's folder";
    // The fallback's place, where the namespace binds the row's own, must be there as a folder:
    // made as halyard makes it where it is missing.
    if (!fs::exists(fallback())) {
      const std::string make = "/usr/bin/setpriv --reuid=" + std::to_string(uid) +
                               " --regid=" + std::to_string(uid) +
                               " --clear-groups mkdir -p -m 0700 " + fallback();
      if (std::system(make.c_str()) != 0) ADD_FAILURE() << "cannot make " << fallback();
    }
  }

  void write_passwd(const std::string& entry_home) const {
    std::ifstream in("/etc/passwd");
    std::ostringstream kept;
    const std::string own = ":x:" + std::to_string(uid) + ":";
    for (std::string line; std::getline(in, line);) {
      if (line.find(own) == std::string::npos) kept << line << "\n";
    }
    const std::string id = std::to_string(uid);
    kept << (uid == 0 ? "root" : "plain") << ":x:" << id << ":" << id << "::" << entry_home
         << ":/bin/sh\n";
    testing_support::write_text(dir / "passwd", kept.str());
  }

  std::string fallback() const { return "/tmp/halyard-" + std::to_string(uid); }

  // The program and arguments that run halyard with `args` in the namespace, in `mode`.
  std::pair<std::string, std::vector<std::string>> command(
      const std::vector<std::string>& args, const std::string& mode,
      ChildLayout layout = ChildLayout::installed) const {
    std::vector<std::string> words = {"-m",
                                      "--propagation",
                                      "private",
                                      "/bin/sh",
                                      "-c",
                                      namespace_script,
                                      "sh",
                                      dir.path,
                                      mode,
                                      fallback(),
                                      HALYARD_SOURCE_DIR,
                                      HALYARD_BINARY_DIR};
    if (as_plain_user) words = concat(words, testing_support::plain_user_words());
    words = concat(words, testing_support::halyard_in(layout, dir.path));
    return {"/usr/bin/unshare", concat(words, args)};
  }

  ProgramOptions options() const {
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["HOME"] = home;
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["XDG_STATE_HOME"] = dir / "xdg";
    return options;
  }

  // The options of a run that keeps the record only where a row puts it: in the world's own
  // XDG_STATE_HOME where `xdg_state_home`, in its own HALYARD_TEST_STATE_HOME where
  // `test_state_home`, else in the per-user folders alone.
  ProgramOptions record_options(bool xdg_state_home, bool test_state_home = false) const {
    ProgramOptions options = this->options();
    options.set_env.erase("XDG_STATE_HOME");
    options.unset_env.push_back("XDG_STATE_HOME");
    options.unset_env.push_back("HALYARD_TEST_STATE_HOME");
    if (xdg_state_home) options.set_env["XDG_STATE_HOME"] = dir / "xdg";
    if (test_state_home) options.set_env["HALYARD_TEST_STATE_HOME"] = dir / "test-state";
    return options;
  }

  std::vector<std::string> run_args(const std::string& session, const fake_chat::Server& server,
                                    const std::string& task) const {
    return concat({"run", "--dir", ws, "--session", session, task}, model_args(server));
  }

  // The password database gives the user the world's home, or none where `no_home`.
  void with_home(bool no_home) const {
    write_passwd(no_home ? "/nonexistent-home-of-a-test" : home);
  }

  // Whether the world's disk, "disk-content", is mounted at "disk" in the runs from now on.
  void mount_disk(bool mounted) const {
    if (mounted)
      testing_support::write_text(dir / "disk-mounted", "");
    else
      fs::remove(dir / "disk-mounted");
  }

  // Project p1, a repository on the world's disk ("disk-content/p1", mounted at "disk"): its path
  // as the runs see it.
  std::string disk_project() const {
    fs::create_directories(dir / "disk");
    testing_support::commit_starter_repository(dir / "disk-content/p1");
    return dir / "disk/p1";
  }

  // A run with a home in `project`, in a session of `session`'s name, without XDG_STATE_HOME.
  ProgramRun run_with_home(const std::string& project, const std::string& session,
                           const std::string& task) const {
    with_home(false);
    fake_chat::Server chat(script({text_reply("noted")}), dir / (session + "-chat"));
    auto [program, args] = command(
        concat({"run", "--dir", project, "--session", session, task}, model_args(chat)), "rw");
    ProgramRun ran = testing_support::run_program(program, args, record_options(false));
    EXPECT_EQ(ran.status, 0) << session << ": " << ran.err;
    return ran;
  }

  // A run in the workspace in the namespace `mode`, whose explore child runs one script; a run
  // without a home keeps its record in XDG_STATE_HOME, so that a folder can hold it.
  ProgramRun run_a_child(const std::string& mode, bool no_home) const {
    const testing_support::subagent_replies::ChildOfKind kid =
        testing_support::subagent_replies::children_of_each_kind("HEAD").front();
    fake_chat::Server server(routed(start_each_and_wait({kid}, "done"),
                                    {{kid.prompt,
                                      {shell_script_call("a-explore", "echo ran=yes"),
                                       tool_reply("r-explore", kid.report_tool, kid.report)}}}),
                             dir / "chat");
    auto [program, args] = command(run_args("parent", server, "explore"), mode);
    ProgramRun ran = testing_support::run_program(program, args, record_options(no_home));
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("done"), std::string::npos) << ran.out;
    EXPECT_NE(tool_answer(server, "a-explore").find("ran=yes"), std::string::npos);
    return ran;
  }

  // A run in the workspace, in a session of `session`'s name and in `layout`, whose explore child's
  // script tries to read `path`: its answer says "<name>=opened" or "<name>=withheld".
  std::pair<ProgramRun, std::string> run_child_reading(
      const std::string& session, const std::string& path, const std::string& name,
      ChildLayout layout = ChildLayout::installed) const {
    const testing_support::subagent_replies::ChildOfKind kid =
        testing_support::subagent_replies::children_of_each_kind("HEAD").front();
    fake_chat::Server server(
        routed(start_each_and_wait({kid}, "done"),
               {{kid.prompt,
                 {shell_script_call("a-explore",
                                    "if cat '" + path + "' >/dev/null 2>&1; then echo " + name +
                                        "=opened; else echo " + name + "=withheld; fi"),
                  tool_reply("r-explore", kid.report_tool, kid.report)}}}),
        dir / (session + "-chat"));
    auto [program, args] = command(run_args(session, server, "explore"), "rw", layout);
    ProgramRun ran = testing_support::run_program(program, args, record_options(false));
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("done"), std::string::npos) << ran.out;
    return {std::move(ran), tool_answer(server, "a-explore")};
  }
};

// A layout a later run is tried in.
struct Layout {
  const char* name;
  ChildLayout layout;
};

// Installed; without halyard-contain; and without user namespaces.
const std::vector<Layout> layouts = {
    {"installed", ChildLayout::installed},
    {"without halyard-contain", ChildLayout::no_contain},
    {"without user namespaces", ChildLayout::no_user_namespaces},
};

// Each of `cases` with each layout it is tried in: every layout where it says so, else installed
// alone.
template <typename Case>
std::vector<std::pair<Case, Layout>> rows_of(const std::vector<Case>& cases) {
  std::vector<std::pair<Case, Layout>> rows;
  for (const Case& c : cases) {
    for (const Layout& layout : layouts) {
      if (c.every_layout || layout.layout == ChildLayout::installed) rows.push_back({c, layout});
    }
  }
  return rows;
}

enum class Spoil {
  // The home is bound read-only after a first run made the state folder.
  read_only_home,
  // The state folder is removed while the run waits for its model.
  removed_while_waiting,
};

struct Case {
  const char* name;
  Spoil spoil;
  bool as_plain_user;
};

}  // namespace

TEST(StateFolderCommand, ALockFolderThatCannotHoldALockNeverFailsARun) {
  if (std::optional<std::string> why = testing_support::plain_user_unavailable())
    GTEST_SKIP() << why.value();
  const std::vector<Case> cases = {
      {"read-only home after a first run, as root", Spoil::read_only_home, false},
      {"read-only home after a first run, as a plain user", Spoil::read_only_home, true},
      {"state folder removed while the run waits, as root", Spoil::removed_while_waiting, false},
      {"state folder removed while the run waits, as a plain user", Spoil::removed_while_waiting,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world(c.as_plain_user);
    if (c.spoil == Spoil::read_only_home) {
      fake_chat::Server first_server(script({text_reply("first done")}), world.dir / "chat-1");
      auto [program, args] = world.command(world.run_args("first", first_server, "one"), "rw");
      const ProgramRun first = testing_support::run_program(program, args, world.options());
      ASSERT_EQ(first.status, 0) << first.err;
      ASSERT_TRUE(fs::is_directory(world.state + "/locks")) << first.err;
    }
    fake_chat::Server server(script({fake_chat::held(text_reply("finished"), "hold")}),
                             world.dir / "chat");
    auto [program, args] = world.command(world.run_args("second", server, "two"),
                                         c.spoil == Spoil::read_only_home ? "ro" : "rw");
    testing_support::StartedProgram run(program, args, world.options());
    ASSERT_TRUE(testing_support::within(testing_support::run_limit, [&] {
      return server.arrived("hold") || run.ended();
    })) << "the run never asked its model";
    if (c.spoil == Spoil::removed_while_waiting) {
      ASSERT_TRUE(fs::is_directory(world.state + "/locks"));
      fs::remove_all(world.state);
    }
    server.release("hold");
    const std::optional<ProgramRun> ended = run.wait_within(testing_support::run_limit);
    ASSERT_TRUE(ended) << "the run still goes on";
    EXPECT_EQ(ended->status, 0) << ended->err;
    EXPECT_NE(ended->out.find("finished"), std::string::npos) << ended->out;
    EXPECT_EQ(ended->err.find("OSError"), std::string::npos) << ended->err;
    // Said once, naming the folder that could not hold the lock.
    EXPECT_EQ(count_of(ended->err, unprotected_line), 1u) << ended->err;
    EXPECT_NE(ended->err.find(world.state + "/locks cannot hold a lock"), std::string::npos)
        << ended->err;
    // The session was kept whole.
    const std::string log = testing_support::read_whole(
        world.ws + "/.halyard/sessions/second/halyard_session-second.jsonl");
    EXPECT_NE(log.find("finished"), std::string::npos) << log;
  }
}

// For a user without a usable home, another local user made the fallback state folder first,
// open to all: halyard refuses it, and a run that starts a subagent says so once.
TEST(StateFolderCommand, ARefusedStateFolderIsSaidOnceWhenASubagentStarts) {
  if (std::optional<std::string> why = testing_support::plain_user_unavailable())
    GTEST_SKIP() << why.value();
  for (const bool as_plain_user : {true, false}) {
    SCOPED_TRACE(as_plain_user ? "as a plain user" : "as root");
    World world(as_plain_user, "/nonexistent-home-of-a-test");
    const std::string planted = world.dir / "planted";
    const testing_support::subagent_replies::ChildOfKind kid =
        testing_support::subagent_replies::children_of_each_kind("HEAD").front();
    fake_chat::Server server(
        testing_support::subagent_replies::routed(
            testing_support::subagent_replies::start_each_and_wait({kid}, "done"),
            {{kid.prompt, {tool_reply("r-explore", kid.report_tool, kid.report)}}}),
        world.dir / "chat");
    auto [program, args] = world.command(world.run_args("parent", server, "explore"), "planted");
    const ProgramRun ran = testing_support::run_program(program, args, world.options());
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("done"), std::string::npos) << ran.out;
    EXPECT_EQ(count_of(ran.err, unprotected_line), 1u) << ran.err;
    EXPECT_NE(ran.err.find(world.fallback() + " is another user's"), std::string::npos) << ran.err;
    // Nothing of halyard's went into the other user's folder.
    EXPECT_TRUE(fs::is_empty(planted));
  }
}

// Where a run of the user's records its store, every later run of the user's looks. A victim run
// in project "victim" records its store in a layout where the home's state folder cannot take
// the line or was never made; later a `halyard run` in the workspace, in the usual layout, starts
// an explore child whose script cats the victim's session log: the log must stay withheld. Where
// no folder at all can hold the record (no home, the fallback another user's, no XDG_STATE_HOME),
// the later run says so in one line, and a folder of the user's own in XDG_STATE_HOME is what
// keeps the store withheld. A record that a test variable moves is said too.
TEST(StateFolderCommand, AStoreIsRecordedWhereEveryLaterRunLooks) {
  if (std::optional<std::string> why = testing_support::plain_user_unavailable())
    GTEST_SKIP() << why.value();
  constexpr const char* secret = "SECRET-of-victim";
  struct Case {
    const char* name;
    // The password database's home: the world's own, or one that is not there.
    bool no_home;
    // Whether the home's state folder is there before the victim runs.
    bool state_folder_made;
    // The namespace modes of the victim run and of the later run.
    const char* victim_mode;
    const char* later_mode;
    bool xdg_state_home;
    bool test_state_home;
    // What the later run must say once; none where it must say neither line.
    const char* said;
    bool withheld;
    // Whether the later run is tried in the other layouts too: without halyard-contain, and
    // without user namespaces.
    bool every_layout = false;
  };
  const std::vector<Case> cases = {
      {"the home read-only under the victim, its state folder there", false, true, "ro", "rw",
       false, false, nullptr, true, true},
      {"the home read-only under the victim, no state folder in it yet", false, false, "ro", "rw",
       false, false, nullptr, true, true},
      {"no home, the fallback another user's, no XDG_STATE_HOME", true, false, "planted", "planted",
       false, false, nowhere_line, false},
      {"no home, the fallback another user's, XDG_STATE_HOME the user's", true, false, "planted",
       "planted", true, false, homeless_line, true},
      {"HALYARD_TEST_STATE_HOME set for both runs", false, false, "rw", "rw", false, true,
       moved_line, true},
  };
  const std::vector<std::pair<Case, Layout>> rows = rows_of(cases);
  for (const bool as_plain_user : {false, true}) {
    for (const auto& [c, layout] : rows) {
      SCOPED_TRACE(std::string(c.name) + ", " + layout.name +
                   (as_plain_user ? ", as a plain user" : ", as root"));
      World world(as_plain_user, c.no_home ? "/nonexistent-home-of-a-test" : "");
      const std::string victim = world.dir / "victim";
      testing_support::commit_starter_repository(victim);
      if (c.state_folder_made) fs::create_directories(world.state);
      if (as_plain_user) {
        ASSERT_TRUE(testing_support::hand_to_plain_user(victim));
        ASSERT_TRUE(testing_support::hand_to_plain_user(world.home));
      }
      const ProgramOptions options = world.record_options(c.xdg_state_home, c.test_state_home);

      fake_chat::Server victim_chat(script({text_reply("noted")}), world.dir / "victim-chat");
      auto [victim_program, victim_args] = world.command(
          concat({"run", "--dir", victim, "--session", "v", std::string("remember ") + secret},
                 model_args(victim_chat)),
          c.victim_mode);
      const ProgramRun victim_run =
          testing_support::run_program(victim_program, victim_args, options);
      ASSERT_EQ(victim_run.status, 0) << victim_run.err;
      const std::string log = victim + "/.halyard/sessions/v/halyard_session-v.jsonl";
      ASSERT_NE(testing_support::read_whole(log).find(secret), std::string::npos);

      const testing_support::subagent_replies::ChildOfKind kid =
          testing_support::subagent_replies::children_of_each_kind("HEAD").front();
      fake_chat::Server server(
          routed(start_each_and_wait({kid}, "done"),
                 {{kid.prompt,
                   {shell_script_call("a-explore", "if cat '" + log +
                                                       "' >/dev/null 2>&1; then echo "
                                                       "read=opened; else echo read=withheld; fi"),
                    tool_reply("r-explore", kid.report_tool, kid.report)}}}),
          world.dir / "chat");
      auto [program, args] =
          world.command(world.run_args("later", server, "explore"), c.later_mode);
      const ProgramRun later = testing_support::run_program(program, args, options);
      EXPECT_EQ(later.status, 0) << later.err;
      EXPECT_NE(later.out.find("done"), std::string::npos) << later.out;
      const std::string answer = tool_answer(server, "a-explore");
      EXPECT_NE(answer.find("read="), std::string::npos) << answer;
      if (c.withheld) {
        EXPECT_NE(answer.find("read=withheld"), std::string::npos) << answer;
      }
      for (const char* line : {nowhere_line, moved_line, homeless_line}) {
        const bool must_say = c.said != nullptr && std::string(c.said) == line;
        EXPECT_EQ(count_of(later.err, line), must_say ? 1u : 0u) << line << "\n" << later.err;
      }
    }
  }
}

// A run with no usable home keeps the stores that the user's other runs recorded, whatever home
// and XDG_STATE_HOME each of them had. Runs in several projects record their stores, each in its
// own layout (a home or none, the home read-only, XDG_STATE_HOME set or not, /tmp/halyard-<uid>
// the user's or another user's); then a later run starts an explore child whose script reads each
// project's session log. Every store that a folder the later run reads holds stays withheld; where
// the later run cannot reach a folder the others record into, it says so in one line.
TEST(StateFolderCommand, ARunWithoutAHomeKeepsTheStoresOfEveryOtherRun) {
  if (std::optional<std::string> why = testing_support::plain_user_unavailable())
    GTEST_SKIP() << why.value();
  // One run that records its store before the later one.
  struct Earlier {
    const char* project;
    bool no_home;
    // The namespace mode: "rw", "ro" (the home read-only) or "planted" (/tmp/halyard-<uid>
    // another user's).
    const char* mode;
    bool xdg_state_home;
    // Whether the record under /tmp is removed before the run (a cleaner of /tmp), the mark of
    // the home's copy beside it left.
    bool copy_removed_before = false;
  };
  struct Case {
    const char* name;
    std::vector<Earlier> earlier;
    bool no_home;
    const char* mode;
    bool xdg_state_home;
    // The projects whose logs the later run's child must not read.
    std::vector<const char*> withheld;
    // The line the later run says once; none where it says none of the record's lines.
    const char* said;
    // Whether the later run is tried in every layout, else installed alone.
    bool every_layout = false;
  };
  // A home writable, with XDG_STATE_HOME and without; the home read-only; no home, with
  // XDG_STATE_HOME and without.
  const std::vector<Earlier> five_projects = {{"p1", false, "rw", false},
                                              {"p2", false, "rw", true},
                                              {"p3", false, "ro", false},
                                              {"p4", true, "rw", false},
                                              {"p5", true, "rw", true}};
  const std::vector<const char*> all_five = {"p1", "p2", "p3", "p4", "p5"};
  const std::vector<Case> cases = {
      {"five projects, then a run with no home and no XDG_STATE_HOME", five_projects, true, "rw",
       false, all_five, nullptr, true},
      {"five projects, then a run with no home and XDG_STATE_HOME set", five_projects, true, "rw",
       true, all_five, nullptr},
      {"the copy under /tmp removed, a run with a home again, then one with no home",
       {{"p1", false, "rw", false}, {"p2", false, "rw", false}, {"p1", false, "rw", false, true}},
       true,
       "rw",
       false,
       {"p1", "p2"},
       nullptr},
      {"the home read-only, then a run with no home",
       {{"p1", false, "ro", false}},
       true,
       "rw",
       false,
       {"p1"},
       nullptr},
      {"only runs without a home, then one more",
       {{"p1", true, "rw", false}},
       true,
       "rw",
       false,
       {"p1"},
       homeless_line},
      {"no home and /tmp/halyard-<uid> another user's, XDG_STATE_HOME the user's",
       {{"p1", false, "planted", false}, {"p2", true, "planted", true}},
       true,
       "planted",
       true,
       {"p2"},
       homeless_line},
      {"a home and /tmp/halyard-<uid> another user's",
       {{"p1", false, "planted", false}, {"p2", true, "planted", true}},
       false,
       "planted",
       false,
       {"p1"},
       fallback_line},
  };
  const std::vector<std::pair<Case, Layout>> rows = rows_of(cases);
  for (const bool as_plain_user : {false, true}) {
    for (const auto& [c, layout] : rows) {
      SCOPED_TRACE(std::string(c.name) + ", " + layout.name +
                   (as_plain_user ? ", as a plain user" : ", as root"));
      World world(as_plain_user);
      const auto with_home = [&](bool no_home) {
        world.write_passwd(no_home ? "/nonexistent-home-of-a-test" : world.home);
      };
      std::string reads;
      for (const Earlier& earlier : c.earlier) {
        const std::string project = world.dir / earlier.project;
        const bool again = fs::exists(project);
        if (!again) testing_support::commit_starter_repository(project);
        if (as_plain_user) {
          ASSERT_TRUE(testing_support::hand_to_plain_user(project));
        }
        if (earlier.copy_removed_before) {
          ASSERT_TRUE(fs::exists(world.dir / "fallback/state-places.from-home"));
          fs::remove(world.dir / "fallback/state-places");
        }
        with_home(earlier.no_home);
        const std::string secret = std::string("SECRET-") + earlier.project;
        fake_chat::Server chat(script({text_reply("noted")}),
                               world.dir / (std::string(earlier.project) + "-chat"));
        auto [program, args] =
            world.command(concat({"run", "--dir", project, "--session", "v", "remember " + secret},
                                 model_args(chat)),
                          earlier.mode);
        const ProgramRun ran = testing_support::run_program(
            program, args, world.record_options(earlier.xdg_state_home));
        ASSERT_EQ(ran.status, 0) << earlier.project << ": " << ran.err;
        const std::string log = project + "/.halyard/sessions/v/halyard_session-v.jsonl";
        ASSERT_NE(testing_support::read_whole(log).find(secret), std::string::npos);
        if (again) continue;
        reads += std::string("if cat '") + log + "' >/dev/null 2>&1; then echo " + earlier.project +
                 "=opened; else echo " + earlier.project + "=withheld; fi\n";
      }

      with_home(c.no_home);
      const testing_support::subagent_replies::ChildOfKind kid =
          testing_support::subagent_replies::children_of_each_kind("HEAD").front();
      fake_chat::Server server(routed(start_each_and_wait({kid}, "done"),
                                      {{kid.prompt,
                                        {shell_script_call("a-explore", reads),
                                         tool_reply("r-explore", kid.report_tool, kid.report)}}}),
                               world.dir / "chat");
      auto [program, args] =
          world.command(world.run_args("later", server, "explore"), c.mode, layout.layout);
      const ProgramRun later =
          testing_support::run_program(program, args, world.record_options(c.xdg_state_home));
      EXPECT_EQ(later.status, 0) << later.err;
      EXPECT_NE(later.out.find("done"), std::string::npos) << later.out;
      const std::string answer = tool_answer(server, "a-explore");
      for (const char* project : c.withheld) {
        EXPECT_NE(answer.find(std::string(project) + "=withheld"), std::string::npos)
            << project << "\n"
            << answer;
      }
      EXPECT_EQ(answer.find("OSError"), std::string::npos) << answer;
      for (const char* line : {nowhere_line, moved_line, homeless_line, fallback_line}) {
        const bool must_say = c.said != nullptr && std::string(c.said) == line;
        EXPECT_EQ(count_of(later.err, line), must_say ? 1u : 0u) << line << "\n" << later.err;
      }
    }
  }
}

// Every way a child run starts says the lines a subagent's start says: the goal audit of
// `--review-gate`, in a `halyard run` and in a `halyard serve`, whose review child's scripts run
// with the same stores open, says where the record of the user's stores cannot be kept (no home,
// /tmp/halyard-<uid> another user's, no XDG_STATE_HOME) or is moved by a test variable, and that
// the locks cannot be kept out of reach.
TEST(StateFolderCommand, AGoalAuditSaysTheLinesASubagentSays) {
  if (std::optional<std::string> why = testing_support::plain_user_unavailable())
    GTEST_SKIP() << why.value();
  constexpr const char* audit_prompt = "You are Skerry in audit mode";
  struct Case {
    const char* name;
    bool no_home;
    const char* mode;
    bool test_state_home;
    std::vector<const char*> said;
  };
  const std::vector<Case> cases = {
      {"no home, /tmp/halyard-<uid> another user's, no XDG_STATE_HOME",
       true,
       "planted",
       false,
       {nowhere_line, unprotected_line}},
      {"HALYARD_TEST_STATE_HOME set", false, "rw", true, {moved_line}},
  };
  const x::json::Json review = x::json::parse(
      R"({"schema_version":1,"scope":{"base":"b","head":"HEAD","files":[]},"findings":[],)"
      R"("summary":"fine","stats":{"files_reviewed":0,"findings":0,"build":"ok","tests":"ok"}})");
  for (const bool as_plain_user : {false, true}) {
    for (const bool serve : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (serve ? ", halyard serve" : ", halyard run") +
                     (as_plain_user ? ", as a plain user" : ", as root"));
        World world(as_plain_user, c.no_home ? "/nonexistent-home-of-a-test" : "");
        if (!serve) {
          testing_support::make_session(
              world.ws + "/.halyard", "s1",
              {testing_support::user_item("ship it"),
               agent_session::RuntimeNotice(agent_session::goal_set_notice("main prints hello")),
               agent_session::AssistantMessage("on it"),
               agent_session::TurnTerminal::finished("ok")});
        }
        if (as_plain_user) {
          ASSERT_TRUE(testing_support::hand_to_plain_user(world.ws));
        }
        const ProgramOptions options = world.record_options(false, c.test_state_home);
        fake_chat::Server server(
            routed({tool_reply("g1", "goal", x::json::Json::object({{"status", "met"}})),
                    text_reply("done")},
                   {{audit_prompt, {tool_reply("k1", "submit_review", review)}}}),
            world.dir / "chat");
        std::string err;
        if (serve) {
          // The serve starts in the row's namespace, as its user, with the row's environment.
          auto [program, words] = world.command({}, c.mode);
          words.pop_back();
          std::vector<std::string> launcher = {"/usr/bin/env"};
          for (const std::string& name : options.unset_env) {
            if (!options.set_env.contains(name)) launcher = concat(launcher, {"-u", name});
          }
          launcher.push_back(program);
          serve_test_support::Serve front(
              concat({"--dir", world.ws, "--session", "s1", "--review-gate"}, model_args(server)),
              world.dir.path, options.set_env, "", concat(launcher, words));
          front.send(x::json::to_string(x::json::Json::object({{"command", "goal"},
                                                               {"action", "set"},
                                                               {"text", "main prints hello"},
                                                               {"auto", false}})));
          front.send(x::json::to_string(
              x::json::Json::object({{"command", "prompt"}, {"text", "check it"}})));
          EXPECT_TRUE(front.await_event("agent_finished")) << front.err();
          EXPECT_EQ(front.finish(), 0) << front.err();
          err = front.err();
        } else {
          auto [program, args] = world.command(
              concat({"run", "--dir", world.ws, "--session", "s1", "--review-gate", "check it"},
                     model_args(server)),
              c.mode);
          const ProgramRun ran = testing_support::run_program(program, args, options);
          EXPECT_EQ(ran.status, 0) << ran.err;
          EXPECT_NE(ran.out.find("done"), std::string::npos) << ran.out;
          err = ran.err;
        }
        // The review child ran.
        bool audited = false;
        for (const std::string& request : server.requests())
          audited = audited || request.find(audit_prompt) != std::string::npos;
        EXPECT_TRUE(audited) << err;
        for (const char* line : c.said)
          EXPECT_EQ(count_of(err, line), 1u) << line << "\n" << err;
      }
    }
  }
}

// The identity of the record at `path` as the mark of the copy under /tmp holds it: device,
// inode, size and modification time.
std::string record_identity(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "none\n";
  return std::to_string(status.st_dev) + " " + std::to_string(status.st_ino) + " " +
         std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
         std::to_string(status.st_mtim.tv_nsec) + "\n";
}

// What the session log of project p1 on the world's disk holds.
constexpr const char* secret = "SECRET-of-p1";

// A run with a home records project p1, whose store lies on a disk of its own; /tmp is emptied (a
// restart) while that disk is not mounted, and the next run with a home copies its home's record
// to /tmp/halyard-<uid> then. The copy carries p1's line all the same: once the disk is mounted
// again, a run without a usable home, which reads that copy, starts an explore child whose script
// reads p1's session log, and the log stays withheld. A copy an earlier build left without the
// line is made again by the next run with a home though neither record changed since, and a copy
// long with the places of projects long gone keeps them and those of the home.
TEST(StateFolderCommand, TheCopyUnderTmpKeepsEveryLineOfTheHomesRecord) {
  if (std::optional<std::string> why = testing_support::plain_user_unavailable())
    GTEST_SKIP() << why.value();
  enum class Copy {
    // Made while the disk is not mounted, after a restart.
    made_without_the_disk,
    // Made so, and a run with a home once the disk is back.
    made_without_the_disk_then_a_run_with_a_home,
    // Left without p1's line by an earlier build, marked as that build marked it; then a run with
    // a home.
    left_by_an_earlier_build,
    // Not emptied, but long with the places of projects long gone, and written again while the
    // disk is not mounted.
    long_with_places_gone,
  };
  struct Case {
    const char* name;
    Copy copy;
  };
  const std::vector<Case> cases = {
      {"the copy made while p1's disk is not mounted", Copy::made_without_the_disk},
      {"the copy made while p1's disk is not mounted, then a run with a home",
       Copy::made_without_the_disk_then_a_run_with_a_home},
      {"the copy an earlier build left without p1's line, then a run with a home",
       Copy::left_by_an_earlier_build},
      {"the copy long with places gone, written again while p1's disk is not mounted",
       Copy::long_with_places_gone},
  };
  for (const bool as_plain_user : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (as_plain_user ? ", as a plain user" : ", as root"));
      World world(as_plain_user);
      const std::string p1 = world.disk_project();
      const std::string disk = world.dir / "disk";
      const std::string content = world.dir / "disk-content";
      if (as_plain_user) {
        ASSERT_TRUE(testing_support::hand_to_plain_user(disk));
        ASSERT_TRUE(testing_support::hand_to_plain_user(content));
      }
      const std::string copy = world.dir / "fallback/state-places";
      const std::string mark = world.dir / "fallback/state-places.from-home";

      world.mount_disk(true);
      world.run_with_home(p1, "v", std::string("remember ") + secret);
      const std::string log = "/.halyard/sessions/v/halyard_session-v.jsonl";
      ASSERT_NE(testing_support::read_whole(content + "/p1" + log).find(secret), std::string::npos);
      world.mount_disk(false);
      if (c.copy == Copy::long_with_places_gone) {
        std::ofstream lines(copy, std::ios::app);
        for (int i = 0; i < 6000; ++i)
          lines << "+" << world.dir.path << "/gone-" << i << "/.halyard/sessions;\n";
      } else {
        for (const fs::directory_entry& entry : fs::directory_iterator(world.dir / "fallback"))
          fs::remove_all(entry.path());
      }
      world.run_with_home(world.ws, "second", "two");
      ASSERT_TRUE(fs::exists(mark));
      // The long copy keeps the places that are gone.
      if (c.copy == Copy::long_with_places_gone) {
        ASSERT_NE(testing_support::read_whole(copy).find("/gone-0/"), std::string::npos);
      }
      world.mount_disk(true);
      if (c.copy == Copy::left_by_an_earlier_build) {
        std::istringstream was(testing_support::read_whole(copy));
        std::ofstream kept(copy, std::ios::trunc);
        for (std::string line; std::getline(was, line);) {
          if (line.find(p1 + "/") == std::string::npos) kept << line << "\n";
        }
        kept.close();
        std::ofstream(mark, std::ios::trunc)
            << record_identity(world.state + "/state-places") + record_identity(copy);
      }
      if (c.copy == Copy::made_without_the_disk_then_a_run_with_a_home ||
          c.copy == Copy::left_by_an_earlier_build)
        world.run_with_home(world.ws, "third", "three");

      world.with_home(true);
      const auto [later, answer] = world.run_child_reading("later", p1 + log, "p1");
      EXPECT_NE(answer.find("p1=withheld"), std::string::npos) << answer;
      EXPECT_EQ(count_of(later.err, homeless_line), 0u) << later.err;
    }
  }
}

// Said by a run that drops places from a record at its bound.
constexpr const char* dropped_line = "the record of halyard's state places reached its bound";

// The user's runs have recorded many stores, past the size where a writer used to rewrite the
// record without the places missing then: project p1, whose store lies on a disk of its own, is
// recorded among them. While that disk is not mounted a run with a home in another project
// records its store, which writes the home's record and its copy under /tmp again. Once the disk
// is back, the explore child of a later run with a home, and of one without, reads p1's session
// log: it stays withheld, and each record stays under its bound. A record at its bound drops the
// places recorded first, p1 not among them, and the run that drops them says so once.
TEST(StateFolderCommand, AStoreWhoseDiskIsAwayWhenTheRecordIsWrittenStaysWithheld) {
  if (std::optional<std::string> why = testing_support::plain_user_unavailable())
    GTEST_SKIP() << why.value();
  enum class Earlier {
    // 3,300 stores there, recorded before p1: over 300 KB.
    stores,
    // Places of projects gone since, recorded before p1 and after it, up to the bound.
    at_the_bound,
  };
  struct Case {
    const char* name;
    Earlier earlier;
    // Whether the later runs are tried without user namespaces too.
    bool every_layout;
  };
  const std::vector<Case> cases = {
      {"3,300 stores recorded before p1", Earlier::stores, true},
      {"the record at its bound, p1 among the places recorded last", Earlier::at_the_bound, false},
  };
  for (const bool as_plain_user : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (as_plain_user ? ", as a plain user" : ", as root"));
      World world(as_plain_user);
      const std::string p1 = world.disk_project();
      const std::string disk = world.dir / "disk";
      const std::string content = world.dir / "disk-content";
      const std::string home_record = world.state + "/state-places";
      const std::string copy = world.dir / "fallback/state-places";
      // The lines recorded before p1, in the home's record, which p1's run copies under /tmp.
      fs::create_directories(world.state);
      std::string earlier;
      const std::string many = world.dir / "many";
      if (c.earlier == Earlier::stores) {
        for (int i = 0; i < 3300 || earlier.size() < (300 << 10); ++i) {
          const std::string store =
              many + "/a-project-of-the-users-" + std::to_string(i) + "/.halyard/sessions";
          fs::create_directories(store);
          earlier += "+" + store + ";\n";
        }
      } else {
        const std::string long_name(900, 'g');
        for (int i = 0; earlier.size() < platform::state_record_bound_bytes - (64 << 10); ++i)
          earlier += "+" + many + "/" + long_name + std::to_string(i) + "/.halyard/sessions;\n";
      }
      testing_support::write_text(home_record, earlier, 0600);
      if (as_plain_user) {
        for (const std::string& mine : {disk, content, many, world.home})
          ASSERT_TRUE(!fs::exists(mine) || testing_support::hand_to_plain_user(mine)) << mine;
      }

      world.mount_disk(true);
      world.run_with_home(p1, "v", std::string("remember ") + secret);
      const std::string log = p1 + "/.halyard/sessions/v/halyard_session-v.jsonl";
      ASSERT_NE(testing_support::read_whole(content + "/p1/.halyard/sessions/v/"
                                                      "halyard_session-v.jsonl")
                    .find(secret),
                std::string::npos);
      ASSERT_NE(testing_support::read_whole(copy).find(p1 + "/.halyard/sessions;"),
                std::string::npos);
      if (c.earlier == Earlier::at_the_bound) {
        // Places recorded after p1 take the home's record to its bound.
        std::ofstream lines(home_record, std::ios::app);
        for (int i = 0; fs::file_size(home_record) + 50 < platform::state_record_bound_bytes; ++i) {
          lines << "+" << many << "/later-" << std::string(900, 'l') << i
                << "/.halyard/sessions;\n";
          lines.flush();
        }
      }

      world.mount_disk(false);
      const ProgramRun second = world.run_with_home(world.ws, "second", "two");
      EXPECT_EQ(count_of(second.err, dropped_line), c.earlier == Earlier::at_the_bound ? 1u : 0u)
          << second.err;
      for (const std::string& record : {home_record, copy}) {
        EXPECT_LE(fs::file_size(record), platform::state_record_bound_bytes) << record;
        EXPECT_NE(testing_support::read_whole(record).find(world.ws + "/.halyard/sessions;"),
                  std::string::npos)
            << record;
      }
      world.mount_disk(true);

      for (const ChildLayout layout : {ChildLayout::installed, ChildLayout::no_user_namespaces}) {
        if (!c.every_layout && layout != ChildLayout::installed) continue;
        for (const bool no_home : {false, true}) {
          const std::string session =
              std::string(layout == ChildLayout::installed ? "installed" : "no-user-namespaces") +
              (no_home ? "-without-a-home" : "-with-a-home");
          SCOPED_TRACE(session);
          world.with_home(no_home);
          const auto [later, answer] = world.run_child_reading(session, log, "p1", layout);
          EXPECT_NE(answer.find("p1=withheld"), std::string::npos) << answer;
          EXPECT_EQ(count_of(later.err, homeless_line), 0u) << later.err;
          EXPECT_EQ(count_of(later.err, dropped_line), 0u) << later.err;
        }
      }
    }
  }
}

// /tmp/halyard-<uid> made first by another user or by root, whatever its mode, even one this user
// may not open: a run with a home, whose user's runs without one would record their stores there,
// says so once as it starts a child, and a run without a home says it cannot use that copy;
// nothing goes into that folder, and the child runs.
TEST(StateFolderCommand, AnotherUsersFolderUnderTmpIsSaidWhateverItsMode) {
  if (std::optional<std::string> why = testing_support::plain_user_unavailable())
    GTEST_SKIP() << why.value();
  struct Case {
    const char* name;
    bool as_plain_user;
    bool no_home;
    uid_t owner;
    mode_t mode;
  };
  const std::vector<Case> cases = {
      {"another user's, 0700, a run with a home as a plain user", true, false, other_user_id, 0700},
      {"another user's, 0755, a run with a home as a plain user", true, false, other_user_id, 0755},
      {"another user's, 0711, a run with a home as a plain user", true, false, other_user_id, 0711},
      {"another user's, 0000, a run with a home as a plain user", true, false, other_user_id, 0000},
      {"root's, 0700, a run with a home as a plain user", true, false, 0, 0700},
      {"root's, 0755, a run with a home as a plain user", true, false, 0, 0755},
      {"root's, 0000, a run with a home as a plain user", true, false, 0, 0000},
      {"another user's, 0700, a run without a home as a plain user", true, true, other_user_id,
       0700},
      {"root's, 0711, a run without a home as a plain user", true, true, 0, 0711},
      {"another user's, 0700, a run with a home as root", false, false, other_user_id, 0700},
      {"another user's, 0000, a run with a home as root", false, false, other_user_id, 0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world(c.as_plain_user, c.no_home ? "/nonexistent-home-of-a-test" : "");
    const std::string planted = world.dir / "planted";
    ASSERT_EQ(::chown(planted.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(planted.c_str(), c.mode), 0);
    const ProgramRun ran = world.run_a_child("planted", c.no_home);
    const std::string said =
        c.no_home ? "and " + world.fallback() + " is another user's, so the stores recorded there"
                  : "warning: " + world.fallback() + " is another user's, " + fallback_line;
    EXPECT_EQ(count_of(ran.err, said), 1u) << said << "\n" << ran.err;
    EXPECT_EQ(count_of(ran.err, c.no_home ? homeless_line : fallback_line), 1u) << ran.err;
    EXPECT_TRUE(fs::is_empty(planted));
  }
}

// /tmp/halyard-<uid> is a link, whoever made it: to a folder, to a file, or leading nowhere. A run
// with a home, whose user's runs without one would record their stores there, says so once as it
// starts a child, and a run without a home says it cannot use that copy; nothing is written
// through the link, and the child runs.
TEST(StateFolderCommand, ALinkUnderTmpIsSaid) {
  if (std::optional<std::string> why = testing_support::plain_user_unavailable())
    GTEST_SKIP() << why.value();
  enum class Target { folder, file, nowhere };
  struct Case {
    const char* name;
    bool as_plain_user;
    bool no_home;
    Target target;
  };
  const std::vector<Case> cases = {
      {"a link to a folder, a run with a home as a plain user", true, false, Target::folder},
      {"a link to a file, a run with a home as a plain user", true, false, Target::file},
      {"a dangling link, a run with a home as a plain user", true, false, Target::nowhere},
      {"a link to a folder, a run without a home as a plain user", true, true, Target::folder},
      {"a link to a file, a run without a home as a plain user", true, true, Target::file},
      {"a dangling link, a run without a home as a plain user", true, true, Target::nowhere},
      {"a link to a folder, a run with a home as root", false, false, Target::folder},
      {"a dangling link, a run without a home as root", false, true, Target::nowhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world(c.as_plain_user, c.no_home ? "/nonexistent-home-of-a-test" : "");
    // The /tmp the runs see, open to all as /tmp is, with the link made by another user in it.
    const std::string view = world.dir / "tmp-view";
    fs::create_directories(view);
    ASSERT_EQ(::chmod(view.c_str(), 01777), 0);
    const std::string target = world.dir / "target";
    if (c.target == Target::folder) {
      fs::create_directories(target);
      ASSERT_TRUE(!c.as_plain_user || testing_support::hand_to_plain_user(target));
    }
    if (c.target == Target::file) testing_support::write_text(target, "theirs\n", 0666);
    const std::string link = view + "/halyard-" + std::to_string(world.uid);
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), other_user_id, other_user_id), 0);
    const ProgramRun ran = world.run_a_child("link", c.no_home);
    const std::string said =
        c.no_home ? "and " + world.fallback() +
                        " is a link, so the stores recorded there are not kept from child runs; "
                        "start this run with the user's home, or have " +
                        world.fallback() + " removed"
                  : "warning: " + world.fallback() + " is a link, " + fallback_line +
                        ", so the stores recorded there are not kept from child runs; have it "
                        "removed";
    EXPECT_EQ(count_of(ran.err, said), 1u) << said << "\n" << ran.err;
    EXPECT_EQ(count_of(ran.err, c.no_home ? homeless_line : fallback_line), 1u) << ran.err;
    // Nothing went through the link.
    EXPECT_TRUE(fs::is_symlink(link));
    if (c.target == Target::folder) {
      EXPECT_TRUE(fs::is_empty(target));
    } else if (c.target == Target::file) {
      EXPECT_EQ(testing_support::read_whole(target), "theirs\n");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
  }
}

}  // namespace state_folder_command_test
