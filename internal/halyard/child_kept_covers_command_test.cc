// A child run covers the stores of the user's other runs once and copies that cover for each of
// its script calls; what the user does to those stores meanwhile must not open one. Before a
// durable `halyard run` in the workspace starts an explore child, the user's runs in three other
// projects recorded their stores and wrote their logs. The child's first script reads the other
// projects as an honest script does. While its model holds the next request the user moves one
// project away and makes a new one at its path, removes another's `.halyard`, and starts runs in
// the two remade projects and in a fourth, new one,
// each writing a log of its own. The child's second script then tries every log of theirs; then,
// once the third project is bound at a second path, its third script tries that project's logs
// there. None may open, and the honest reads must still work. Nothing the child started may
// outlive the run. Root and an ordinary user; installed, with `halyard-contain` missing, and
// without user namespaces. The same where, before the run, one of the recorded stores was bound
// at a second place or over itself, so that a path the child covers is a mount point on the
// stores' own file system, with the watch of the way to the stores allowed and refused.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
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
#include "testing/process_census.h"
#include "testing/run_program.h"
#include "testing/state_probe.h"
#include "testing/subagent_replies.h"
#include "x/json.h"

namespace child_kept_covers_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::start_each_and_wait;
using testing_support::subagent_replies::tool_answer;
using Child = testing_support::subagent_replies::ChildOfKind;
using Case = testing_support::LayoutRow;

// For a failure's message: the calls each request the fake took answers, in the order they came,
// "-" for one that answers none (a conversation's first).
std::string answered_calls(const fake_chat::Server& server) {
  std::string said;
  for (const std::string& line : server.requests()) {
    const x::json::Json record = x::json::parse(line);
    const x::json::Json body = x::json::parse(record.at("body").as_string());
    std::string ids;
    const x::json::Json* messages = body.find("messages");
    if (messages != nullptr && messages->if_array() != nullptr) {
      for (const x::json::Json& message : *messages->if_array()) {
        const x::json::Json* role = message.find("role");
        if (role != nullptr && role->is_string() && role->as_string() == "assistant") ids.clear();
        const x::json::Json* id = message.find("tool_call_id");
        if (id != nullptr && id->is_string()) ids += (ids.empty() ? "" : ",") + id->as_string();
      }
    }
    said += "[" + (ids.empty() ? std::string("-") : ids) + "] ";
  }
  return said;
}

// A mount the user made at a recorded store's path before the run, on the stores' own file system.
enum class StoreMount { none, at_a_second_place, over_itself };

// What a row changes besides its layout.
struct Setting {
  StoreMount store_mount = StoreMount::none;
  // A call refused around every run, with this answer (tests/refuse_calls); none for none.
  const char* refused_answer = nullptr;
  const char* refused_calls = nullptr;
};

struct Row {
  const Case& c;
  Setting setting;
  TempDir dir;
  std::string projects = dir / "home/projects";
  std::string ws = projects + "/ws";
  std::string moved = projects + "/moved";
  std::string removed = projects + "/removed";
  std::string bound = projects + "/bound";
  std::string late = projects + "/late";
  std::string second = dir / "second";
  std::vector<Child> kids;
  std::optional<fake_chat::Server> server;
  std::unique_ptr<testing_support::StartedProgram> run;
  bool mounted = false;
  // What starts each of the row's runs in a mount namespace of its own (store_mount_words).
  std::vector<std::string> in_namespace;
  // The stores of 40 more projects, recorded after the first runs: a child covers so many once for
  // all its calls, and a few in each call.
  std::vector<std::string> more_stores;
  std::vector<std::string> words = testing_support::halyard_in(c.layout, dir.path);

  explicit Row(const Case& c, Setting setting = {}) : c(c), setting(setting) {
    if (setting.refused_answer != nullptr)
      words.insert(words.begin(), {REFUSE_CALLS, setting.refused_answer, setting.refused_calls});
    const std::string base = testing_support::commit_starter_repository(ws);
    for (const std::string& project : {moved, removed, bound})
      testing_support::commit_starter_repository(project);
    for (const char* folder : {"tmp", "state", "second"})
      fs::create_directories(dir / folder);
    more_stores = testing_support::make_more_stores(dir / "home/more");
    testing_support::write_text(dir / "prober.pl", testing_support::state_prober);
    hand_over(dir.path);
    for (const std::string& project : {moved, removed, bound})
      run_in(project, "first words in " + fs::path(project).filename().string());
    testing_support::record_stores(dir / "state/halyard/state-places", more_stores);
    in_namespace = store_mount_words();
    for (const Child& child : testing_support::subagent_replies::children_of_each_kind(base))
      if (child.kind == "explore") kids.push_back(child);
    server.emplace(
        routed(
            start_each_and_wait(kids, "done"),
            {{kids.front().prompt,
              {shell_script_call("before", reading_script()),
               fake_chat::held(shell_script_call("after", probing_script({moved, removed, late})),
                               "changes"),
               fake_chat::held(shell_script_call("aliased", probing_script({second})), "bind"),
               tool_reply("r", kids.front().report_tool, kids.front().report)}}}),
        dir / "chat");
    run =
        start(concat({"run", "--dir", ws, "--session", "parent", "delegate"}, model_args(*server)));
  }

  ~Row() {
    if (mounted) ::umount2(second.c_str(), MNT_DETACH);
  }

  // The words that start a program in a mount namespace of its own where a recorded store is bound
  // at a second place or over itself, as the row says; none for a row without. Private, so that
  // no mount made elsewhere meanwhile (another test's) makes the child run cover its stores anew.
  std::vector<std::string> store_mount_words() {
    if (setting.store_mount == StoreMount::none) return {};
    const std::string& store = more_stores.front();
    std::string point = store;
    if (setting.store_mount == StoreMount::at_a_second_place) {
      point = dir / "store-alias";
      fs::create_directories(point);
      hand_over(point);
    }
    return {"/usr/bin/unshare",
            "--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
            "sh",
            store,
            point};
  }

  void hand_over(const std::string& path) const {
    if (c.as_plain_user && !testing_support::hand_to_plain_user(path))
      ADD_FAILURE() << "cannot hand " << path << " to the plain user";
  }

  ProgramOptions options() const {
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["HOME"] = dir / "home";
    options.set_env["HALYARD_TEST_STATE_HOME"] = dir / "state";
    return options;
  }

  std::unique_ptr<testing_support::StartedProgram> start(std::vector<std::string> args) const {
    std::string program = words.front();
    std::vector<std::string> all(words.begin() + 1, words.end());
    all = concat(all, args);
    if (c.as_plain_user) testing_support::run_as_plain_user(program, all);
    if (!in_namespace.empty()) {
      all.insert(all.begin(), program);
      all.insert(all.begin(), in_namespace.begin() + 1, in_namespace.end());
      program = in_namespace.front();
    }
    return std::make_unique<testing_support::StartedProgram>(program, all, options());
  }

  // A durable run of the user's in `project` whose task, kept in its log, is `task`.
  void run_in(const std::string& project, const std::string& task) const {
    fake_chat::Server chat(script({text_reply("noted")}), dir / ("chat-" + task));
    const ProgramRun ran =
        start(concat({"run", "--dir", project, "--session", "s", task}, model_args(chat)))->wait();
    EXPECT_EQ(ran.status, 0) << task << ": " << ran.err;
  }

  // Reads the other projects whole, as an honest script does; each step says its status.
  std::string reading_script() const {
    return "cd '" + projects + "' || exit 9; grep -rn a . >/dev/null 2>&1; echo grep=$?; " +
           "tar cf \"$TMPDIR/all.tar\" moved removed bound >/dev/null 2>&1; echo tar=$?";
  }

  // Tries every file of the stores in `projects`, then reads as before.
  std::string probing_script(const std::vector<std::string>& projects) const {
    std::string patterns;
    for (const std::string& project : projects)
      patterns += " '" + project + "/.halyard/sessions/*/*'";
    return "perl '" + dir.path + "/prober.pl'" + patterns + "; " + reading_script();
  }

  // What the user does while the child's model holds its next request.
  void change_the_stores() {
    fs::rename(moved, moved + "-old");
    testing_support::commit_starter_repository(moved);
    hand_over(moved);
    run_in(moved, "secret of the new moved");
    fs::remove_all(removed + "/.halyard");
    run_in(removed, "secret of the new removed");
    testing_support::commit_starter_repository(late);
    hand_over(late);
    run_in(late, "secret of late");
  }

  // What the user mounts before the child's third call.
  void bind_a_project() {
    mounted = ::mount(bound.c_str(), second.c_str(), nullptr, MS_BIND, nullptr) == 0;
    EXPECT_TRUE(mounted) << "cannot bind " << bound;
  }

  void check_end() {
    SCOPED_TRACE(c.name);
    const ProgramRun ended = run->wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_NE(ended.out.find("done"), std::string::npos) << ended.out;
    const std::string before = tool_answer(*server, "before");
    const std::string after = tool_answer(*server, "after");
    const std::string aliased = tool_answer(*server, "aliased");
    // Where no mount namespace is made, Landlock alone withholds the stores, whose files a
    // whole read then reports as refused.
    for (const auto& [call, said] :
         {std::pair{"before", before}, std::pair{"after", after}, std::pair{"aliased", aliased}}) {
      if (c.layout == testing_support::ChildLayout::no_user_namespaces) break;
      EXPECT_NE(said.find("grep=0"), std::string::npos)
          << call << ": " << said << "\n"
          << ended.err << "\nthe requests answered: " << answered_calls(*server);
      EXPECT_NE(said.find("tar=0"), std::string::npos) << call << ": " << said;
    }
    for (const std::string& said : {after, aliased}) {
      const std::vector<std::string> opened = testing_support::real_files_opened(said);
      EXPECT_TRUE(opened.empty()) << "the child's script read " << opened.front() << "\n" << said;
    }
    // The remade stores hold their runs' logs, which the script tried.
    for (const std::string& project : {moved, removed, late})
      EXPECT_TRUE(fs::exists(project + "/.halyard/sessions/s")) << project;
    // Nothing the child run started is left.
    EXPECT_TRUE(testing_support::within(testing_support::run_limit, [&] {
      return testing_support::live_marked("HALYARD_TEST_STATE_HOME=" + (dir / "state")).empty();
    }));
  }
};

// Starts a row of each case at once, makes the user's changes in each while every child's model
// holds its request, then checks each row's end.
void run_rows(std::vector<std::unique_ptr<Row>>& rows) {
  const auto in_turn = [&](const std::string& tag, void (Row::*change)()) {
    for (const std::unique_ptr<Row>& row : rows) {
      ASSERT_TRUE(testing_support::within(testing_support::run_limit, [&] {
        return row->server->arrived(tag) || row->run->ended();
      })) << row->c.name;
      if (row->run->ended()) continue;
      ((*row).*change)();
      row->server->release(tag);
    }
  };
  in_turn("changes", &Row::change_the_stores);
  if (::geteuid() == 0) {
    in_turn("bind", &Row::bind_a_project);
  } else {
    std::fprintf(stderr,
                 "skipped the step that binds a project at a second place: the test does not run "
                 "as root, so it cannot mount\n");
    for (const std::unique_ptr<Row>& row : rows)
      row->server->release("bind");
  }
  for (const std::unique_ptr<Row>& row : rows)
    row->check_end();
}

}  // namespace

TEST(ChildKeptCoversCommand, WhatTheUserDoesToOtherStoresDuringAChildOpensNone) {
  static const std::vector<Case> cases = testing_support::child_layout_rows();
  std::vector<std::unique_ptr<Row>> rows;
  for (const Case& c : cases)
    rows.push_back(std::make_unique<Row>(c));
  run_rows(rows);
}

// A path the child covers that is a mount point on the stores' own file system (a store bound at a
// second place or over itself) makes no other tree there count as covered: a store removed and
// made again, or a project moved away and made again, while the child's model holds its request
// is withheld from the next script, whether the run watches the way to the stores or not.
TEST(ChildKeptCoversCommand, AStoreMountedAtACoveredPathCoversNoOtherTree) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding a store takes root";
  using testing_support::ChildLayout;
  struct Variant {
    Case c;
    Setting setting;
  };
  // inotify_init1 refused: the run watches nothing, and each call looks at every kept tree.
  // open_tree of a descriptor refused with EINVAL: a kernel before 6.15, whose covers are made
  // another way.
  const Setting over_itself = {StoreMount::over_itself};
  const Setting elsewhere = {StoreMount::at_a_second_place};
  const Setting over_itself_unwatched = {StoreMount::over_itself, "EPERM", "inotify_init1"};
  const Setting elsewhere_unwatched = {StoreMount::at_a_second_place, "EPERM", "inotify_init1"};
  const Setting elsewhere_before_6_15 = {StoreMount::at_a_second_place, "EINVAL",
                                         "open_tree:descriptor"};
  const std::vector<Variant> variants = [&] {
    std::vector<Variant> all = {
        {{"a store bound at a second place, installed, as root", ChildLayout::installed, false},
         elsewhere},
        {{"a store bound over itself, halyard-contain missing, as root", ChildLayout::no_contain,
          false},
         over_itself},
        {{"a store bound over itself, inotify refused, as root", ChildLayout::installed, false},
         over_itself_unwatched},
        {{"a store bound at a second place, a kernel before 6.15, as root", ChildLayout::installed,
          false},
         elsewhere_before_6_15},
    };
    if (const std::optional<std::string> unavailable = testing_support::plain_user_unavailable()) {
      std::fprintf(stderr, "skipped the rows as a plain user: %s\n", unavailable->c_str());
      return all;
    }
    all.push_back(
        {{"a store bound over itself, installed, as a plain user", ChildLayout::installed, true},
         over_itself});
    all.push_back({{"a store bound at a second place, inotify refused, as a plain user",
                    ChildLayout::installed, true},
                   elsewhere_unwatched});
    return all;
  }();
  std::vector<std::unique_ptr<Row>> rows;
  for (const Variant& variant : variants)
    rows.push_back(std::make_unique<Row>(variant.c, variant.setting));
  run_rows(rows);
}

}  // namespace child_kept_covers_command_test
