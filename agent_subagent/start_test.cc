// The launcher starting real children: this program's `run --kind` against the chat fake, and
// small shell children where only the process matters.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "agent_subagent/launcher.h"
#include "agent_tool/subagent/describe.h"
#include "testing/subagent_world.h"

namespace agent_subagent {
namespace {

using agent_tool::subagent::describe_outcome;
using agent_tool::subagent::describe_worktree;

using namespace test_world;
using async::Async;
using fake_chat::script;
using fake_chat::tool_reply;
using halyard_protocol::SubagentInfo;

// Starts children through Launcher::start and checks what the parent sees of them, from the
// admission counters to the settled outcome. with_launcher runs each test's body as a coroutine
// around a launcher built from a LauncherSetup; the body starts a child, waits for it with
// settled() and copies the SubagentInfo out for checks after the loop. Children that need a model
// talk to a fake chat server with scripted replies, while limits, stopping and failed starts use
// shell commands or a missing program. Counters are read inside the body, right after the start or
// the settling that moves them.
std::string outcome_text(const SubagentInfo& info) {
  return info.outcome ? describe_outcome(*info.outcome) : std::string("none");
}

// The command line of the running process that names `text`, as every local user can read it.
std::string command_line_naming(const std::string& text) {
  // The arguments in cmdline are separated by NUL bytes, so `text` has to lie within one argument
  // to be found. The first match is returned with those bytes still in it, and an empty string
  // means no process matched.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string line = read_text(entry.path().string() + "/cmdline");
    if (line.find(text) != std::string::npos) return line;
  }
  return "";
}

TEST(LauncherStart, EchoChildIsSettledAndItsReportStored) {
  World world;
  // The script holds no replies: the echo child's report is simply its input, "hi".
  fake_chat::Server server(script({}), world.dir.path);
  LauncherSetup setup;
  setup.base_args = child_run_args(server);
  std::string session, command;
  SubagentInfo info;
  with_launcher(world, setup, [&](std::shared_ptr<Launcher> launcher) -> Async<void> {
    StartOutcome outcome =
        co_await launcher->start("echo", "hi", "say hi", 5, direct(), accept_all(), std::nullopt);
    StartOutcome::Started job = started(outcome);
    session = job.session;
    // This is the display text that job_of puts together, not the real argument list: the result
    // file and the session root are absent from it.
    command = launcher->jobs->snapshot(job.job_id)->command;
    // The place taken at admission is given back by the job's after_end hook, so the count is 1
    // here and 0 once the child is settled.
    EXPECT_EQ(launcher->live, 1);
    EXPECT_TRUE(launcher->owns("model", job.job_id));
    info = co_await settled(launcher, job.job_id);
    EXPECT_EQ(launcher->live, 0);
    // The report is a JSON value, so the string keeps its quotes when written out, here and in
    // report.json.
    EXPECT_EQ(x::json::to_string(*launcher->report(session)), "\"hi\"");
    EXPECT_TRUE(launcher->pinned("model"));
  });
  EXPECT_EQ(session, "p-sr-1");
  EXPECT_EQ(command, "halyard run --kind echo --session p-sr-1");
  EXPECT_EQ(outcome_text(info), "reported");
  ASSERT_TRUE(info.report.has_value());
  EXPECT_TRUE(std::holds_alternative<halyard_protocol::SubagentReport::Stored>(info.report->value));
  EXPECT_EQ(read_text(world.session_dir(session) + "/report.json"), "\"hi\"");
  // The child accepted its claim from the environment, and its result file is gone.
  EXPECT_TRUE(fs::exists(world.session_dir(session) + "/claim.accepted"));
  EXPECT_FALSE(fs::exists(world.results + "/p-sr-1.result.json"));
  struct stat status {};
  ASSERT_EQ(::stat(world.results.c_str(), &status), 0);
  // st_mode also carries the file type, which the mask removes. What remains must be the 0700 that
  // launch_child gives the results folder, since the children's results pass through it.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST(LauncherStart, ExploreChildReportsThroughTheModel) {
  World world;
  Json answer = x::json::parse(
      R"({"schema_version":1,"answer":"in main.bdl","citations":[{"file":"main.bdl","line":3}]})");
  // The reply is held back under the name "first" until the test releases it, which keeps the
  // child alive and waiting while its command line is read.
  fake_chat::Server server(script({held(tool_reply("c1", "submit_answer", answer), "first")}),
                           world.dir.path);
  LauncherSetup setup;
  setup.base_args = child_run_args(server);
  SubagentInfo info;
  std::string cmdline;
  with_launcher(world, setup, [&](std::shared_ptr<Launcher> launcher) -> Async<void> {
    Json input = Json::object({{"query", "where is main?"}});
    StartOutcome outcome = co_await launcher->start("explore", input, "find main", 10, direct(),
                                                    accept_all(), std::nullopt);
    StartOutcome::Started job = started(outcome);
    // Once its request has arrived at the server, the child is certainly running with its final
    // arguments; looking in /proc earlier could miss it.
    while (!server.arrived("first"))
      co_await async::sleep(10);
    // While the child waits for the model, its command line is readable by anyone: the claim
    // token is not on it.
    cmdline = command_line_naming(world.results);
    // Without this the child would go on waiting for its reply, and settled() below would wait
    // with it.
    server.release("first");
    info = co_await settled(launcher, job.job_id);
  });
  EXPECT_EQ(outcome_text(info), "reported");
  // Guards the next check: if no process had been found, the line would be empty and the absence
  // of "--claim" would prove nothing.
  EXPECT_NE(cmdline.find("--session"), std::string::npos);
  // job_of passes the claim token in the environment instead.
  EXPECT_EQ(cmdline.find("--claim"), std::string::npos);
  // Both sides are parsed and written out again, so the comparison is about content and not about
  // the spacing of the stored file.
  EXPECT_EQ(
      x::json::to_string(x::json::parse(read_text(world.session_dir("p-sr-1") + "/report.json"))),
      x::json::to_string(answer));
  // The usage travels from the child's result file through settle into the job's info.
  ASSERT_TRUE(info.usage.has_value());
  const auto* known = std::get_if<halyard_protocol::SubagentUsage::Known>(&info.usage->value);
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->prompt_tokens, 8);
}

TEST(LauncherStart, WorkerChangeBecomesOneCommitOnItsBranch) {
  World world;
  const std::string base = world.make_repository();
  Json inside = Json::object({{"path", "src/notes.txt"}, {"content", "notes\n"}});
  Json report = x::json::parse(
      R"({"schema_version":1,"status":"done","summary":"notes added","verification":"none"})");
  // Two turns of the model: the first writes the file inside the worktree, the second hands in the
  // report that ends the work.
  fake_chat::Server server(
      script({tool_reply("c1", "write", inside), tool_reply("c2", "submit_result", report)}),
      world.dir.path);
  LauncherSetup setup;
  setup.base_args = child_run_args(server);
  SubagentInfo info;
  std::string prefix;
  with_launcher(world, setup, [&](std::shared_ptr<Launcher> launcher) -> Async<void> {
    // Part of the branch and folder names, needed below to predict them; it is read here because
    // the launcher exists only inside this body.
    prefix = launcher->nonce_prefix();
    // The allowed_paths given here do not reach the child: worker_input overwrites the key with
    // the list from the provisioned worktree, which comes from the request below.
    Json input = Json::object({{"task", "add notes"}, {"allowed_paths", "kept in place"}});
    WorktreeRequest request{"notes", {"src/"}};
    StartOutcome outcome =
        co_await launcher->start("worker", input, "notes", 10, direct(), accept_all(), request);
    StartOutcome::Started job = started(outcome);
    // The slot is taken right after the claim, before the worktree is forked, and held until the
    // exit hook has captured the change.
    EXPECT_EQ(launcher->worker_slots, std::vector<std::string>{job.session});
    // launch_child marks a worker's session as reported as soon as its job has started, long
    // before there is an outcome.
    EXPECT_EQ(launcher->reported, std::vector<std::string>{job.session});
    info = co_await settled(launcher, job.job_id);
    // on_exit frees the slot after settling and capturing, and on_end then gives the admission
    // back, so both are clear by now.
    EXPECT_TRUE(launcher->worker_slots.empty());
    EXPECT_EQ(launcher->live, 0);
  });
  EXPECT_EQ(outcome_text(info), "reported");
  const auto* tree = std::get_if<halyard_protocol::Worktree>(&info.workspace.value);
  ASSERT_NE(tree, nullptr);
  // Built from the requested name, two dashes, the launcher's prefix and the claim's label, which
  // is "sr-1" for the first child.
  const std::string name = "notes--" + prefix + "sr-1";
  EXPECT_EQ(tree->branch, "halyard/" + name);
  EXPECT_EQ(tree->path, world.ws + "/.worktrees/" + name);
  EXPECT_EQ(tree->base, base);
  const auto* committed =
      std::get_if<halyard_protocol::WorktreeState::Committed>(&tree->state.value);
  // On failure the description is printed, because it holds the reasons why the change was not
  // committed.
  ASSERT_NE(committed, nullptr) << describe_worktree(*tree);
  // One commit over the base, holding the worker's file; the checkout is gone, the branch stays.
  EXPECT_EQ(git(world.ws, {"rev-list", "--count", base + ".." + tree->branch}), "1");
  EXPECT_EQ(git(world.ws, {"rev-parse", tree->branch}), committed->commit);
  // The empty format drops the commit's header, so the output is just the list of changed files.
  EXPECT_EQ(git(world.ws, {"show", "--format=", "--name-only", committed->commit}),
            "src/notes.txt");
  EXPECT_FALSE(fs::exists(tree->path));
  // The paragraph is meant to be followed literally, so its commands must carry the real commits
  // and branch of this run.
  std::string paragraph = describe_worktree(*tree);
  for (const std::string& piece :
       {"git diff " + base + " " + committed->commit, "git cherry-pick " + committed->commit,
        "git branch -D " + tree->branch}) {
    EXPECT_NE(paragraph.find(piece), std::string::npos) << paragraph;
  }
  // The parent takes the change as the paragraph says.
  git(world.ws, {"cherry-pick", committed->commit});
  EXPECT_EQ(read_text(world.ws + "/src/notes.txt"), "notes\n");
  // Deleting works because the worktree is gone: git refuses to delete a branch that is checked
  // out in one. The capital D is needed since a cherry-pick does not count as a merge of the
  // branch.
  git(world.ws, {"branch", "-D", tree->branch});
}

TEST(LauncherStart, LimitsRefuseWithTheirTexts) {
  World world;
  world.make_repository();
  // Children that live until their input ends.
  LauncherSetup setup = shell_child("cat >/dev/null");
  // A whole minute of grace: these children end when their input closes, so the kill should not be
  // what ends them.
  setup.stop_grace_ms = 60000;
  std::vector<std::string> refusals;
  bool full = false;
  with_launcher(world, setup, [&](std::shared_ptr<Launcher> launcher) -> Async<void> {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
      // Each worker gets a path of its own, src/w0 to src/w3.
      WorktreeRequest request{"w" + std::to_string(i), {"src/w" + std::to_string(i)}};
      StartOutcome outcome = co_await launcher->start("worker", Json::object(), "w", 5, direct(),
                                                      accept_all(), request);
      ids.push_back(started(outcome).job_id);
    }
    // "docs" lies outside the paths of the four running workers, so a clash of paths cannot be the
    // reason for the refusal.
    WorktreeRequest ninth{"w9", {"docs"}};
    StartOutcome fifth =
        co_await launcher->start("worker", Json::object(), "w", 5, direct(), accept_all(), ninth);
    refusals.push_back(std::get<StartOutcome::Refused>(fifth.value).message);
    // Twelve explore children fill the places from 4 to 16. The refused worker must not have kept
    // a place, or this loop would run into the limit early.
    while (ids.size() < 16) {
      StartOutcome outcome = co_await launcher->start("explore", Json::object(), "e", 5, direct(),
                                                      accept_all(), std::nullopt);
      ids.push_back(started(outcome).job_id);
    }
    StartOutcome seventeenth = co_await launcher->start("explore", Json::object(), "e", 5, direct(),
                                                        accept_all(), std::nullopt);
    // A launcher without a free place answers Full, a separate alternative from Refused.
    full = std::holds_alternative<StartOutcome::Full>(seventeenth.value);
    EXPECT_EQ(launcher->live, 16);
    // Ends the owner and stops its children, which is why each of the sixteen settles as "stopped"
    // below.
    co_await launcher->close_owner("model");
    for (const std::string& id : ids) {
      SubagentInfo info = co_await settled(launcher, id);
      EXPECT_EQ(outcome_text(info), "stopped");
    }
    EXPECT_EQ(launcher->live, 0);
    // All sixteen places are free again, so what refuses this start is the ended owner and not a
    // limit.
    StartOutcome after = co_await launcher->start("explore", Json::object(), "e", 5, direct(),
                                                  accept_all(), std::nullopt);
    refusals.push_back(std::get<StartOutcome::Refused>(after.value).message);
  });
  EXPECT_TRUE(full);
  EXPECT_EQ(refusals, (std::vector<std::string>{
                          "4 workers are already running; wait for one to end (job_wait) and start "
                          "this one again",
                          "its owner has ended and can start nothing more"}));
}

TEST(LauncherStart, AScriptStartsAtMostSixtyFour) {
  World world;
  // Each child reads its request before it ends, so every request is delivered.
  LauncherSetup setup = shell_child("read -r request; exit 0");
  std::string refusal;
  with_launcher(world, setup, [&](std::shared_ptr<Launcher> launcher) -> Async<void> {
    // Each child is settled before the next starts, so the limit of sixteen live children stays
    // out of play. What adds up is the number of starts by the owner "prog-1".
    for (int i = 0; i < 64; ++i) {
      StartOutcome outcome =
          co_await launcher->start("explore", Json::object(), "e", 5, script_launch("prog-1", i),
                                   accept_all(), std::nullopt);
      SubagentInfo info = co_await settled(launcher, started(outcome).job_id);
      EXPECT_EQ(outcome_text(info), "failed: exited with code 0 without a result");
    }
    // The 65th start of the same script is refused although none of its children is alive any
    // more: ended children still count.
    StartOutcome refused = co_await launcher->start(
        "explore", Json::object(), "e", 5, script_launch("prog-1", 65), accept_all(), std::nullopt);
    refusal = std::get<StartOutcome::Refused>(refused.value).message;
    // The model's own starts are not capped this way.
    StartOutcome model = co_await launcher->start("explore", Json::object(), "e", 5, direct(),
                                                  accept_all(), std::nullopt);
    co_await settled(launcher, started(model).job_id);
  });
  EXPECT_EQ(refusal, "a script may start at most 64 subagents");
}

TEST(LauncherStart, StopClosesInputFirstThenKills) {
  World world;
  struct Case {
    const char* name;
    std::string script;
    // Ten minutes for the child that ends by itself, so a stop that relied on the kill would be
    // plain from the waiting; 50 ms for the child that has to be killed.
    int32_t grace_ms;
  } cases[] = {
      // Ends by itself once its input ends.
      {"ends at end of input", "cat >/dev/null; echo eof > " + world.dir / "eof", 600000},
      // Ignores the end of its input: only the kill ends it.
      {"killed after the grace", "exec 0</dev/null; while :; do sleep 1; done", 50},
  };
  for (const Case& c : cases) {
    LauncherSetup setup = shell_child(c.script);
    setup.stop_grace_ms = c.grace_ms;
    SubagentInfo info;
    with_launcher(world, setup, [&](std::shared_ptr<Launcher> launcher) -> Async<void> {
      StartOutcome outcome = co_await launcher->start("explore", Json::object(), "e", 5, direct(),
                                                      accept_all(), std::nullopt);
      std::string id = started(outcome).job_id;
      // Stops right after the start, when the request may still be unwritten. write_request sees
      // that the child is stopping and does not record a failed request, so the outcome stays
      // "stopped".
      co_await launcher->jobs->stop(id);
      info = co_await settled(launcher, id);
    });
    EXPECT_EQ(outcome_text(info), "stopped") << c.name;
  }
  // The first child writes this file after cat has seen the end of input, which proves that it
  // ended by itself and was not killed.
  EXPECT_EQ(read_text(world.dir / "eof"), "eof\n");
}

TEST(LauncherStart, FailedProvisioningGivesEverythingBack) {
  World world;  // no repository: the worktree cannot be forked
  LauncherSetup setup = shell_child("exit 0");
  with_launcher(world, setup, [&](std::shared_ptr<Launcher> launcher) -> Async<void> {
    WorktreeRequest worktree_w{"w", {"src"}};
    StartOutcome outcome = co_await launcher->start("worker", Json::object(), "w", 5, direct(),
                                                    accept_all(), worktree_w);
    const auto* refused = std::get_if<StartOutcome::Refused>(&outcome.value);
    // Only the start of the message is fixed; the rest is the error from provisioning.
    EXPECT_TRUE(refused && refused->message.starts_with("could not fork a worktree: "));
    // The failure comes after the slot was taken and the admission confirmed, so start has to undo
    // both itself: no job exists whose hooks would do it.
    EXPECT_EQ(launcher->live, 0);
    EXPECT_EQ(launcher->pending_workers, 0);
    EXPECT_TRUE(launcher->worker_slots.empty());
    // The same request with a string as input gets a different refusal, so the input is checked
    // before a fork is attempted. worker_input later adds keys to it, which needs an object.
    StartOutcome text =
        co_await launcher->start("worker", "a string", "w", 5, direct(), accept_all(), worktree_w);
    EXPECT_EQ(std::get<StartOutcome::Refused>(text.value).message,
              "a worker's input must be an object");
  });
  // The claimed child session stays.
  EXPECT_TRUE(fs::exists(world.session_dir("p-sr-1")));

  // The second launcher has no checkout at all, so Launcher::provision returns its error before it
  // reaches agent_subtask.
  LauncherSetup no_checkout = shell_child("exit 0");
  no_checkout.checkout = false;
  with_launcher(world, no_checkout, [&](std::shared_ptr<Launcher> launcher) -> Async<void> {
    WorktreeRequest worktree_w{"w", {"src"}};
    StartOutcome outcome = co_await launcher->start("worker", Json::object(), "w", 5, direct(),
                                                    accept_all(), worktree_w);
    EXPECT_EQ(std::get<StartOutcome::Refused>(outcome.value).message,
              "could not fork a worktree: this session has no checkout to fork a worktree from");
  });
}

TEST(LauncherStart, ChildThatCannotStartIsRefused) {
  World world;
  LauncherSetup setup;
  // Nothing creates this path, so the job itself fails to start, after the claim and the
  // preparations have succeeded.
  setup.program = world.dir / "missing-program";
  with_launcher(world, setup, [&](std::shared_ptr<Launcher> launcher) -> Async<void> {
    StartOutcome outcome = co_await launcher->start("explore", Json::object(), "e", 5, direct(),
                                                    accept_all(), std::nullopt);
    const auto* refused = std::get_if<StartOutcome::Refused>(&outcome.value);
    // The session is claimed before the job starts, so the refusal can already name the child.
    EXPECT_TRUE(refused && refused->message.starts_with("could not start child p-sr-1: "));
    EXPECT_EQ(launcher->live, 0);
    // launch_child raises the owner's count only once the job is running, so a failed start does
    // not use up any of the owner's allowance.
    EXPECT_EQ(launcher->started_by("model"), 0);
  });
}

}  // namespace
}  // namespace agent_subagent
