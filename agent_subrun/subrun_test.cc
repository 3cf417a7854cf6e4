// The review sub-run: this program's review child against the chat fake, and shell children
// where only the contract matters.
#include "agent_subrun/subrun.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/loop.h"
#include "testing/process_run.h"
#include "testing/scoped_env.h"
#include "tests/fake_chat/fake_chat_server.h"
#include "tests/fake_chat/replies.h"

namespace agent_subrun {
namespace {

namespace fs = std::filesystem;
using async::Async;
using halyard_protocol::Event;
using testing_support::TempDir;
using x::json::Json;

struct Ran {
  SubrunResult<Json> result;
  std::vector<Event> events;
};

// "started <id> <kind> <label>" and "finished <id> <status> <steps> <unaccounted>".
std::vector<std::string> event_lines(const std::vector<Event>& events) {
  std::vector<std::string> lines;
  // Other kinds of event are passed over, and a missing unaccounted text shows as "-".
  for (const Event& event : events) {
    if (const auto* start = std::get_if<Event::SubrunStarted>(&event.value)) {
      lines.push_back("started " + start->id + " " + start->kind + " " + start->label);
    } else if (const auto* end = std::get_if<Event::SubrunFinished>(&event.value)) {
      lines.push_back("finished " + end->id + " " + end->status + " " + std::to_string(end->steps) +
                      " " + end->unaccounted.value_or("-"));
    }
  }
  return lines;
}

// Accepts an object with "summary"; the message otherwise.
std::function<std::variant<Json, std::string>(const Json&)> summary_check() {
  // The accepted report is the whole output, not just its summary.
  return [](const Json& output) -> std::variant<Json, std::string> {
    if (output.is_object() && output.find("summary") != nullptr) return output;
    return std::string("no summary");
  };
}

// Runs one sub-run to its end and gathers its events in order. The sink holds a reference to ran,
// which is sound because the loop finishes before ran is returned. The env argument is left empty,
// so a child without a session gets no environment map of its own.
Ran run(std::string program, std::vector<std::string> argv, int32_t deadline_ms,
        std::optional<ChildSession> children, std::string label = "audit the goal") {
  Ran ran;
  Json input = Json::object({{"goal", "tests pass"}});
  EventSink sink = [&ran](Event event) { ran.events.push_back(std::move(event)); };
  testing_support::run_in_loop([&]() -> Async<void> {
    ran.result =
        co_await run_subrun<Json>(program, argv, input, summary_check(), deadline_ms, "review",
                                  label, std::nullopt, children, std::nullopt, sink);
  });
  return ran;
}

// The order of the members matters: root and tmpdir are built from dir, so dir must be declared
// first, and it is then destroyed last. The constructor also unsets the machine's own settings, so
// that they cannot change what a child does.
struct World {
  TempDir dir;
  std::string root = dir / "root";
  testing_support::ScopedEnv tmpdir{"TMPDIR", dir.path};
  World() {
    for (const std::string& name : testing_support::machine_settings)
      ::unsetenv(name.c_str());
  }
};

// "{result_file}" is passed on literally; the spawn contract puts the real path in its place when
// it starts the child.
std::vector<std::string> review_args(const fake_chat::Server& server) {
  return {"run",       "--input-format", "json",          "--cancel-on-stdin-eof",
          "--kind",    "review",         "--result-file", "{result_file}",
          "--api-url", server.url(),     "--api-key",     "x"};
}

// Has a "summary", so summary_check accepts it and it should come back unchanged.
const Json kReport = x::json::parse(
    R"({"schema_version":1,"scope":{"base":"abc","head":"WORKTREE","files":[]},"findings":[],)"
    R"("summary":"met","stats":{"files_reviewed":0,"findings":0,"build":"ok","tests":"ok"}})");

TEST(Subrun, ReviewChildInAClaimedSession) {
  World world;
  fake_chat::Server server(
      fake_chat::script({fake_chat::tool_reply("c1", "submit_review", kReport)}), world.dir.path);
  subrun_ids = 0;
  // The label has 80 characters and the started event allows 72, so the event line expected below
  // shows 72 of them and an ellipsis.
  Ran ran = run(HALYARD_EXE, review_args(server), 600000, ChildSession{world.root, "p", 1},
                std::string(80, 'x'));
  EXPECT_EQ(ran.result.terminal.to_repr(), "Captured");
  ASSERT_TRUE(ran.result.report.has_value());
  EXPECT_EQ(x::json::to_string(*ran.result.report), x::json::to_string(kReport));
  EXPECT_EQ(ran.result.id, "sr-1");
  EXPECT_EQ(ran.result.steps, 1);
  EXPECT_EQ(ran.result.prompt_tokens, 8);
  // The child recorded its run in the session claimed for it.
  EXPECT_TRUE(fs::exists(world.root + "/sessions/p-sr-1/halyard_session-p-sr-1.jsonl"));
  // The claim file must be gone by the end of the run, while the session's log stays.
  EXPECT_FALSE(fs::exists(world.root + "/sessions/p-sr-1/claim.json"));
  EXPECT_EQ(event_lines(ran.events),
            (std::vector<std::string>{"started sr-1 review " + std::string(72, 'x') + "\u2026",
                                      "finished sr-1 captured 1 -"}));
}

TEST(Subrun, ReviewChildThatTimesOut) {
  World world;
  fake_chat::Server server(
      fake_chat::script({R"({"status":200,"hold":"never","sse":[{"content":"x"}]})"}),
      world.dir.path);
  // The counter is shared by the whole process, so it is reset here; otherwise the id would depend
  // on which tests ran before.
  subrun_ids = 0;
  // The deadline of 300 ms passes while the reply is still held, so the run ends with no step
  // counted. No session is given, so the id comes from the counter.
  Ran ran = run(HALYARD_EXE, review_args(server), 300, std::nullopt);
  EXPECT_EQ(ran.result.terminal.to_repr(), "TimedOut");
  EXPECT_EQ(status_of(ran.result.terminal), "timed_out");
  EXPECT_FALSE(ran.result.report.has_value());
  EXPECT_EQ(ran.result.id, "sr-1");
  ASSERT_EQ(ran.events.size(), 2u);
  // Only the start is compared, as the unaccounted text that follows is not fixed by this test.
  EXPECT_TRUE(event_lines(ran.events)[1].starts_with("finished sr-1 timed_out 0 "))
      << event_lines(ran.events)[1];
}

TEST(Subrun, ShellChildrenWithoutASession) {
  World world;
  const std::string args_seen = world.dir / "args";
  // Answers the request it read, with the output given as $2, and records its arguments.
  const std::string script =
      "read -r request; id=$(printf '%s' \"$request\" | sed "
      "'s/.*\"request_id\":\"\\([^\"]*\\)\".*/\\1/');"
      " echo \"$@\" >> " +
      args_seen +
      "; printf '{\"version\":1,\"request_id\":\"%s\",\"status\":\"completed\",\"output\":%s}' "
      "\"$id\" \"$2\" > \"$1\"";
  subrun_ids = 0;
  // With sh -c the word after the script becomes $0, so $1 is the result file and $2 the output to
  // report.
  Ran accepted = run("/bin/sh", {"-c", script, "sh", "{result_file}", R"({"summary":"s"})"}, 600000,
                     std::nullopt);
  // The child itself completes here too; it is the parser that turns "{}" down, and that makes the
  // terminal Failed.
  Ran rejected = run("/bin/sh", {"-c", script, "sh", "{result_file}", "{}"}, 600000, std::nullopt);
  EXPECT_EQ(accepted.result.terminal.to_repr(), "Captured");
  EXPECT_EQ(accepted.result.id, "sr-1");
  // The script writes no usage into its result, which is why the note is set and the steps stay 0.
  EXPECT_EQ(accepted.result.note, "the child's result carries no usage");
  EXPECT_EQ(event_lines(accepted.events)[1],
            "finished sr-1 captured 0 the child's result carries no usage");
  EXPECT_EQ(rejected.result.id, "sr-2");
  EXPECT_EQ(rejected.result.terminal.to_repr(), "Failed(\"subrun report rejected: no summary\")");
  EXPECT_EQ(status_of(rejected.result.terminal), "failed");
  std::ifstream seen(args_seen);
  std::string line;
  // The script appends, so the first line belongs to the accepted run. It ends with --no-session
  // because a run without a claimed session adds that word last.
  std::getline(seen, line);
  EXPECT_TRUE(line.ends_with(R"({"summary":"s"} --no-session)")) << line;
}

TEST(Subrun, UnclaimableSessionStartsNothing) {
  World world;
  // A file where the sessions directory would go.
  fs::create_directories(world.root);
  // A plain file under this name keeps the sessions directory from being made, so the claim
  // throws. The sub-run then returns before its started event, which leaves no id and no events.
  std::ofstream(world.root + "/sessions") << "in the way";
  Ran ran = run("/bin/sh", {"-c", "exit 0", "sh", "{result_file}"}, 600000,
                ChildSession{world.root, "p", 1});
  const auto* failed = std::get_if<SubrunTerminal::Failed>(&ran.result.terminal.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->text.starts_with("could not claim a child session: ")) << failed->text;
  EXPECT_FALSE(ran.result.id.has_value());
  EXPECT_TRUE(ran.events.empty());
}

TEST(Subrun, TerminalTextsAndOrdinals) {
  // The quotes and the line feed must come out escaped, keeping the text on one line.
  EXPECT_EQ(SubrunTerminal{SubrunTerminal::Failed{"a \"b\"\n"}}.to_repr(),
            "Failed(\"a \\\"b\\\"\\n\")");
  EXPECT_EQ(status_of(SubrunTerminal{SubrunTerminal::ContextYield{}}), "context_yield");
  subrun_ids = 0;
  // The floor of 10 first lifts the counter from 0 to 9; three ordinals, 10 to 12, are then taken.
  EXPECT_EQ(reserve_subrun_ordinals(3, 10), 10);
  EXPECT_EQ(subrun_ids, 12);
  // A count of 0 still reserves one ordinal, and a floor below the counter never moves it back, so
  // the answer is 13.
  EXPECT_EQ(reserve_subrun_ordinals(0, 1), 13);
  EXPECT_EQ(subrun_ids, 13);
}

}  // namespace
}  // namespace agent_subrun
