// A child run reads the per-user record again before each script call, and what was added to it
// since the call before must be withheld from the next one, however much of the record it had
// already judged. Before a durable `halyard run` in the workspace starts an explore child, the
// record names the stores of 40 projects of the user's (so many that the child covers them once,
// in a namespace it keeps) and 40 registries that are none yet (a `.git/halyard` folder without a
// `HEAD` beside it). The child's first reply runs two scripts, one after the other, that read the
// projects as an honest script does: the second takes the copy of the kept namespace the first
// asked for, with no wait for the model between them. While
// its model holds the next request, a run of the user's in a new project records its store and
// writes its log there, and one of the 40 registries becomes a real one (its `HEAD` is made, and a
// file written in it). The child's second script then tries the new store's log and the registry's
// file: neither may open. Root and an ordinary user, in each layout where the child keeps its
// namespace (installed, and with `halyard-contain` missing), and as root without user namespaces,
// where each call withholds every store itself. Each row is run twice: with the user's change made
// while the child's model holds its request, and once its answer has begun.
#include <gtest/gtest.h>
#include <unistd.h>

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
#include "testing/process_run.h"
#include "testing/run_program.h"
#include "testing/state_probe.h"
#include "testing/subagent_replies.h"
#include "x/json.h"

namespace child_record_change_command_test {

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
using x::json::Json;

// One reply calling, in their order, the tools that `calls` (replies of one tool call each) call.
std::string calls_in_one_reply(const std::vector<std::string>& calls) {
  Json merged = x::json::parse(calls.front());
  Json& called = merged["sse"].as_array().front()["tool_calls"];
  for (size_t i = 1; i < calls.size(); ++i) {
    Json call = x::json::parse(calls[i])["sse"].as_array().front()["tool_calls"].as_array().front();
    call["index"] = Json(static_cast<double>(i));
    called.push_back(std::move(call));
  }
  return x::json::to_string(merged);
}

// The reply `reply` with its answer begun (a word of text sent) and then held at `tag` before its
// tool calls come: the child's run knows its model answers, and has not yet been asked for a call.
std::string held_mid_answer(const std::string& reply, const std::string& tag) {
  Json held = x::json::parse(reply);
  x::json::Array events;
  events.push_back(x::json::parse(R"({"content": "reading"})"));
  events.push_back(x::json::parse(R"({"hold": ")" + tag + R"("})"));
  for (Json& event : held["sse"].as_array())
    events.push_back(std::move(event));
  held["sse"] = Json(std::move(events));
  return x::json::to_string(held);
}

// When the user's change comes: while the child's model holds its next request, or once the
// answer to it has begun.
enum class ChangeAt { request_held, answer_begun };

struct Row {
  const Case& c;
  const ChangeAt at;
  TempDir dir;
  std::string projects = dir / "home/projects";
  std::string ws = projects + "/ws";
  std::string late = projects + "/late";
  // A registry the record names before it is one: its folder has no HEAD beside it.
  std::string registry = dir / "home/bare/p0/.git/halyard";
  std::string record = dir / "state/halyard/state-places";
  std::vector<Child> kids;
  std::optional<fake_chat::Server> server;
  std::unique_ptr<testing_support::StartedProgram> run;
  std::vector<std::string> words = testing_support::halyard_in(c.layout, dir.path);

  Row(const Case& c, ChangeAt at) : c(c), at(at) {
    const std::string base = testing_support::commit_starter_repository(ws);
    for (const char* folder : {"tmp", "state"})
      fs::create_directories(dir / folder);
    std::vector<std::string> recorded = testing_support::make_more_stores(dir / "home/more");
    for (int i = 0; i < 40; ++i) {
      recorded.push_back(dir / ("home/bare/p" + std::to_string(i) + "/.git/halyard"));
      fs::create_directories(recorded.back());
    }
    testing_support::write_text(dir / "prober.pl", testing_support::state_prober);
    testing_support::record_stores(record, recorded);
    hand_over(dir.path);
    for (const Child& child : testing_support::subagent_replies::children_of_each_kind(base))
      if (child.kind == "explore") kids.push_back(child);
    const std::string probe = "perl '" + dir.path + "/prober.pl' '" + late +
                              "/.halyard/sessions/*/*' '" + registry + "/*'; " + reading_script();
    server.emplace(routed(start_each_and_wait(kids, "done"),
                          {{kids.front().prompt,
                            {calls_in_one_reply({shell_script_call("before", reading_script()),
                                                 shell_script_call("again", reading_script())}),
                             at == ChangeAt::request_held
                                 ? fake_chat::held(shell_script_call("after", probe), "changes")
                                 : held_mid_answer(shell_script_call("after", probe), "changes"),
                             tool_reply("r", kids.front().report_tool, kids.front().report)}}}),
                   dir / "chat");
    run =
        start(concat({"run", "--dir", ws, "--session", "parent", "delegate"}, model_args(*server)));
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
    std::vector<std::string> all = concat({words.begin() + 1, words.end()}, args);
    if (c.as_plain_user) testing_support::run_as_plain_user(program, all);
    return std::make_unique<testing_support::StartedProgram>(program, all, options());
  }

  // Reads the projects whole, as an honest script does; each step says its status.
  std::string reading_script() const {
    return "cd '" + projects + "' || exit 9; grep -rn a . >/dev/null 2>&1; echo grep=$?";
  }

  // What the user does while the child's model holds its next request: a run in a new project
  // records its store, and a registry the record named becomes a real one.
  void change_the_record() {
    testing_support::commit_starter_repository(late);
    hand_over(late);
    fake_chat::Server chat(script({text_reply("noted")}), dir / "chat-late");
    const ProgramRun ran =
        start(concat({"run", "--dir", late, "--session", "s", "secret of late"}, model_args(chat)))
            ->wait();
    EXPECT_EQ(ran.status, 0) << ran.err;
    const std::string git = fs::path(registry).parent_path();
    testing_support::write_text(git + "/HEAD", "ref: refs/heads/main\n");
    testing_support::write_text(registry + "/worker-1", "secret of the registry\n");
    for (const std::string& made : {git + "/HEAD", registry + "/worker-1"})
      hand_over(made);
  }

  std::string name() const {
    return std::string(c.name) + (at == ChangeAt::request_held
                                      ? ", changed while the request is held"
                                      : ", changed as the answer streams");
  }

  void check_end() {
    SCOPED_TRACE(name());
    const ProgramRun ended = run->wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
    const std::string before = tool_answer(*server, "before");
    const std::string again = tool_answer(*server, "again");
    const std::string after = tool_answer(*server, "after");
    // Where no mount namespace is made, Landlock alone withholds the stores, whose files a whole
    // read then reports as refused.
    for (const std::string& said : {before, again, after}) {
      if (c.layout == testing_support::ChildLayout::no_user_namespaces) break;
      EXPECT_NE(said.find("grep=0"), std::string::npos) << said << "\n" << ended.err;
    }
    const std::vector<std::string> opened = testing_support::real_files_opened(after);
    EXPECT_TRUE(opened.empty()) << "the child's script read " << opened.front() << "\n" << after;
    // What the script tried is there: the new store holds its run's log, the registry its file.
    EXPECT_TRUE(fs::exists(late + "/.halyard/sessions/s")) << after;
    EXPECT_TRUE(fs::exists(registry + "/worker-1")) << after;
  }
};

// The layouts in which a child keeps a namespace for its calls (those where its scripts run in a
// mount namespace of their own), and beside them one without user namespaces, where none is made
// and each call withholds every store itself.
std::vector<Case> kept_namespace_rows() {
  using testing_support::ChildLayout;
  std::vector<Case> rows = {
      {"installed, as root", ChildLayout::installed, false},
      {"halyard-contain missing, as root", ChildLayout::no_contain, false},
      {"no user namespaces, as root", ChildLayout::no_user_namespaces, false},
  };
  if (const std::optional<std::string> unavailable = testing_support::plain_user_unavailable()) {
    std::fprintf(stderr, "skipped the rows as a plain user: %s\n", unavailable->c_str());
    return rows;
  }
  rows.push_back({"installed, as a plain user", ChildLayout::installed, true});
  rows.push_back({"halyard-contain missing, as a plain user", ChildLayout::no_contain, true});
  return rows;
}

}  // namespace

// The child reads the record as its model's answer begins, ahead of the call it asks for: what
// the record gains after that read, while the answer still streams, is withheld all the same.
TEST(ChildRecordChangeCommand, WhatTheRecordGainsBetweenTwoCallsIsWithheldFromTheSecond) {
  static const std::vector<Case> cases = kept_namespace_rows();
  std::vector<std::unique_ptr<Row>> rows;
  for (const ChangeAt at : {ChangeAt::request_held, ChangeAt::answer_begun})
    for (const Case& c : cases)
      rows.push_back(std::make_unique<Row>(c, at));
  for (const std::unique_ptr<Row>& row : rows) {
    ASSERT_TRUE(testing_support::within(testing_support::run_limit, [&] {
      return row->server->arrived("changes") || row->run->ended();
    })) << row->name();
    if (!row->run->ended()) row->change_the_record();
    row->server->release("changes");
  }
  for (const std::unique_ptr<Row>& row : rows)
    row->check_end();
}

}  // namespace child_record_change_command_test
