// Settling a child from the result file it left, and the texts that describe the outcome.
#include "agent_subagent/settle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "agent_tool/bgjobs/bg_job_runtime.h"
#include "agent_tool/subagent/describe.h"
#include "halyard_protocol/result_file.h"
#include "testing/subagent_world.h"

namespace agent_subagent {
namespace {

using agent_tool::subagent::describe_outcome;
using agent_tool::subagent::describe_worktree;

using namespace test_world;
using agent_tool::bgjobs::JobEnd;
using async::Async;
using halyard_protocol::SubagentUsage;

// Puts a child's result file in place by hand, lets the parent's settling or reading code work on
// it inside an event loop, and compares the resulting texts. result() builds the JSON;
// settle_with() writes it, settles a fresh Child and flattens what settle left on that child into
// a Settled for the table tests. Tests about reading or wording alone call read_result or
// describe_worktree directly. The session id ties the pieces together: the request id in the file
// has to equal the child's session, or the result counts as another request's.
constexpr const char* kSession = "p-sr-1";

// `rest` is spliced in raw after the status, so it must be empty or begin with a comma: "failed"
// with `,"reason":"model gone"` ends in "status":"failed","reason":"model gone"}. Another `id`
// gives a well-formed result that belongs to a different request.
std::string result(const std::string& status, const std::string& rest = "",
                   const std::string& id = kSession) {
  return R"({"version":1,"request_id":")" + id + R"(","kind":"explore","status":")" + status +
         "\"" + rest + "}";
}

// Begins with a comma so it can follow other fields in `rest`. The steps sit beside the usage
// object, not in it; usage_text turns the whole into "known 2 7/3".
const std::string kUsage = R"(,"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10,)"
                           R"("prompt_cache_hit_tokens":0,"prompt_cache_miss_tokens":7},"steps":2)";

// Known usage is printed as steps, then prompt/completion tokens, with -1 where the child gave no
// steps. Otherwise the reason it is unavailable is the text.
std::string usage_text(const halyard_protocol::SubagentUsage& usage) {
  if (const auto* known = std::get_if<SubagentUsage::Known>(&usage.value)) {
    return "known " + std::to_string(known->steps.value_or(-1)) + " " +
           std::to_string(known->prompt_tokens) + "/" + std::to_string(known->completion_tokens);
  }
  return std::get<SubagentUsage::Unavailable>(usage.value).reason;
}

// Accepts an object holding "ok", rejects anything else.
ReportCheck ok_check() {
  return [](const Json& output) -> CheckedReport {
    if (output.is_object() && output.find("ok") != nullptr) return output;
    // This text ends up in the outcome: an output of {} settles as "failed: report rejected: no
    // ok".
    return Rejection{"no ok"};
  };
}

// A launcher that only settles: no job runtime, no children of its own.
std::shared_ptr<Launcher> settling_launcher(const World& world) {
  // With a null job runtime, settling has to work from the child, the job's end and the file
  // alone.
  return std::make_shared<Launcher>(Spawner{}, nullptr,
                                    agent_subrun::ChildSession{world.root, "p", 1}, "x",
                                    std::vector<std::string>{}, std::nullopt,
                                    std::map<std::string, std::string>{}, world.results);
}

// Plain copies of what the test compares, because the launcher and the child live only inside the
// loop's coroutine.
struct Settled {
  std::string outcome;
  std::string usage;
  bool stored = false;
  bool file_left = true;
};

Settled settle_with(const World& world, const std::optional<std::string>& file, JobEnd end,
                    bool request_failed = false) {
  const std::string path = world.dir / "result.json";
  // The cases share one path, so a file from before must go: for a case without a file, nothing
  // may be there to read.
  std::filesystem::remove(path);
  if (file) write_text(path, *file);
  Settled out;
  testing_support::run_in_loop([&]() -> Async<void> {
    auto launcher = settling_launcher(world);
    auto child = std::make_shared<Child>();
    child->session = kSession;
    child->request_failed = request_failed;
    co_await launcher->settle(child, end, path, ok_check());
    // Outcome and usage are dereferenced unchecked: settle has to fill both whatever the end was,
    // also when the child left no file.
    out.outcome = describe_outcome(*child->outcome);
    out.usage = usage_text(*child->usage);
    // Both halves must hold: the child's report says it was stored, and the launcher hands the
    // report out under the child's session.
    out.stored =
        child->report &&
        std::holds_alternative<halyard_protocol::SubagentReport::Stored>(child->report->value) &&
        launcher->report(kSession).has_value();
  });
  out.file_left = std::filesystem::exists(path);
  return out;
}

// A non-empty last line is appended to the failure text: code 71 with "contain: cannot map" gives
// "failed: exited with code 71 without a result: contain: cannot map". An empty one adds nothing.
JobEnd exited(int32_t code, std::string last_line = {}) {
  return JobEnd{JobEnd::Exited{code, std::move(last_line)}};
}

// The rows fix an order of precedence. An accepted report wins over a stop, a failed request and a
// non-zero exit code. A rejected report does not win over a stop, which settles as "stopped".
// Without a file, a failed request is named before the plain exit.
TEST(Settle, OutcomeTable) {
  World world;
  std::filesystem::create_directories(world.session_dir(kSession));
  struct Case {
    const char* name;
    // nullopt means the child left no file at all, which has its own usage text; a file without
    // usage reads "the child never reached its turn" instead.
    std::optional<std::string> file;
    JobEnd end;
    // The flag write_request sets on the child when the request could not be written and no stop
    // was under way.
    bool request_failed;
    std::string outcome;
    std::string usage;
  } cases[] = {
      {"accepted report", result("completed", R"(,"output":{"ok":1})" + kUsage), exited(1), false,
       "reported", "known 2 7/3"},
      {"accepted beats a failed request", result("completed", R"(,"output":{"ok":1})"), exited(0),
       true, "reported", "the child never reached its turn"},
      {"stopped after a valid report", result("completed", R"(,"output":{"ok":1})"),
       JobEnd{JobEnd::Stopped{}}, false, "reported", "the child never reached its turn"},
      {"request not delivered", std::nullopt, exited(0), true, "failed: request not delivered",
       "the child left no result"},
      {"stopped with a rejected report", result("completed", R"(,"output":{})"),
       JobEnd{JobEnd::Stopped{}}, false, "stopped", "the child never reached its turn"},
      {"output limit", std::nullopt, JobEnd{JobEnd::OutputLimit{}}, false,
       "failed: output limit exceeded", "the child left no result"},
      {"time limit", std::nullopt, JobEnd{JobEnd::TimeLimit{}}, false, "timed out without a report",
       "the child left no result"},
      {"capture failed", std::nullopt, JobEnd{JobEnd::CaptureFailed{"disk full"}}, false,
       "failed: output not captured: disk full", "the child left no result"},
      {"rejected report", result("completed", R"(,"output":{})" + kUsage), exited(0), false,
       "failed: report rejected: no ok", "known 2 7/3"},
      {"no result", std::nullopt, exited(0), false, "failed: exited with code 0 without a result",
       "the child left no result"},
      {"no result, the child's last line", std::nullopt, exited(71, "contain: cannot map"), false,
       "failed: exited with code 71 without a result: contain: cannot map",
       "the child left no result"},
      {"request not delivered, the child's last line", std::nullopt,
       exited(71, "contain: cannot map"), true,
       "failed: request not delivered: the child exited with code 71: contain: cannot map",
       "the child left no result"},
      {"a valid report beats the last line", result("completed", R"(,"output":{"ok":1})"),
       exited(1, "warning: slow"), false, "reported", "the child never reached its turn"},
      {"another request", result("completed", R"(,"output":{"ok":1})", "p-sr-9"), exited(3), false,
       "failed: exited with code 3 with a result for another request",
       "the child's result was for another request"},
      {"no request id", R"({"version":1,"status":"no_report"})", exited(0), false,
       "failed: exited with code 0 with a result for another request",
       "the child's result was for another request"},
      {"no report", result("no_report", kUsage), exited(0), false, "finished without a report",
       "known 2 7/3"},
      {"context yield", result("context_yield", R"(,"reason":"full")"), exited(0), false,
       "filled its context window without a report", "the child never reached its turn"},
      {"max steps", result("max_steps_exhausted"), exited(0), false,
       "ran out of steps without a report", "the child never reached its turn"},
      {"failed", result("failed", R"(,"reason":"model gone")"), exited(1), false,
       "failed: model gone", "the child never reached its turn"},
      {"interrupted", result("interrupted", R"(,"reason":"cancelled")"), exited(1), false,
       "failed: cancelled", "the child never reached its turn"},
  };
  for (const Case& c : cases) {
    Settled settled = settle_with(world, c.file, c.end, c.request_failed);
    EXPECT_EQ(settled.outcome, c.outcome) << c.name;
    EXPECT_EQ(settled.usage, c.usage) << c.name;
    // Stored exactly when reported: a rejected report, or one for another request, must not become
    // available through the launcher.
    EXPECT_EQ(settled.stored, c.outcome == "reported") << c.name;
    // The result file is consumed in every row, also when its content was rejected or meant for
    // another request.
    EXPECT_FALSE(settled.file_left) << c.name;
  }
  // The accepting rows save the same output under the same session, and the later failing rows
  // must leave it alone; the {} of the rejected rows must not show up here.
  EXPECT_EQ(read_text(world.session_dir(kSession) + "/report.json"), R"({"ok":1})");
}

TEST(Settle, UnreadableResults) {
  World world;
  // The brackets are never closed, so this is broken JSON as well as deep nesting. That is why its
  // row expects just the common prefix and no particular reason.
  std::string deep(1100, '[');
  struct Case {
    const char* name;
    std::string file;
    std::string prefix;
  } cases[] = {
      {"invalid UTF-8", "{\"version\":1,\xff}", "its result could not be read: invalid UTF-8"},
      {"not JSON", "{", "its result could not be read: invalid JSON"},
      {"nested too deep", deep, "its result could not be read: "},
      {"version 2", R"({"version":2,"request_id":"p-sr-1","status":"no_report"})",
       "its result could not be read: its version 2 is not one this halyard reads"},
      {"no status", R"({"version":1,"request_id":"p-sr-1"})",
       "its result could not be read: its status is missing or not valid"},
  };
  for (const Case& c : cases) {
    // The child exits with code 0, yet the outcome names the reading error and not the exit code.
    Settled settled = settle_with(world, c.file, exited(0));
    // Only the start is compared, which leaves room for details after it, such as those of the
    // JSON parser.
    EXPECT_TRUE(settled.outcome.starts_with("failed: " + c.prefix)) << c.name << settled.outcome;
    // For usage, a file that cannot be read counts the same as no file.
    EXPECT_EQ(settled.usage, "the child left no result") << c.name;
  }
}

// The child writes its result where the parent reads it: the parent reads only a plain file of a
// sane size, and never through a link.
TEST(Settle, ResultFileMustBeAPlainFile) {
  World world;
  const std::string path = world.dir / "result.json";
  // The link's target holds a perfectly valid result, so a reader that followed the link would
  // succeed and the case would fail.
  const std::string target = world.dir / "elsewhere.json";
  write_text(target, result("no_report"));
  struct Case {
    const char* name;
    // Puts the odd file at `path`. For the FIFO nobody opens the writing end, so a reader that
    // opened it in blocking mode would hang here instead of failing.
    std::function<void()> make;
    std::string text;
  } cases[] = {
      {"a link", [&] { std::filesystem::create_symlink(target, path); },
       path + " (Too many levels of symbolic links)"},
      {"a FIFO", [&] { ::mkfifo(path.c_str(), 0600); }, "the result is not a regular file"},
      {"too large",
       [&] {
         // resize_file needs an existing file, so the comma expression first writes an empty one
         // and then yields its path. The file grows to 16777217 bytes, one over the limit named in
         // the message.
         std::filesystem::resize_file(
             (write_text(path, ""), path),
             static_cast<uintmax_t>(halyard_protocol::max_result_file_bytes) + 1);
       },
       "the result is larger than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    // Creating a link or a FIFO fails where something already exists. Removing the link leaves its
    // target in place.
    std::filesystem::remove(path);
    c.make();
    std::optional<ChildResult> read;
    testing_support::run_in_loop(
        [&]() -> Async<void> { read = co_await read_result(path, kSession); });
    ASSERT_TRUE(read.has_value()) << c.name;
    // A file that is there but not acceptable must come back as Unreadable, which is distinct from
    // the nullopt of a missing file.
    const auto* unreadable = std::get_if<ChildResult::Unreadable>(&read->value);
    ASSERT_NE(unreadable, nullptr) << c.name;
    EXPECT_NE(unreadable->text.find(c.text), std::string::npos)
        << c.name << ": " << unreadable->text;
  }
  std::filesystem::remove(path);
  // Starts out holding a value, so that an empty optional afterwards can only have come from
  // read_result.
  std::optional<ChildResult> missing = ChildResult{};
  testing_support::run_in_loop(
      [&]() -> Async<void> { missing = co_await read_result(path, kSession); });
  EXPECT_FALSE(missing.has_value());
}

TEST(Settle, SaveFailureIsRecordedAndTheReportKept) {
  World world;
  // A file where the child's session directory would go: the save cannot make it.
  write_text(world.root + "/sessions/" + kSession, "in the way");
  const std::string path = world.dir / "result.json";
  write_text(path, result("completed", R"(,"output":{"ok":1})"));
  std::optional<halyard_protocol::SubagentReport> report;
  bool kept = false;
  testing_support::run_in_loop([&]() -> Async<void> {
    auto launcher = settling_launcher(world);
    auto child = std::make_shared<Child>();
    child->session = kSession;
    // The failed save must not surface as an exception from settle: the lines after it still have
    // to run.
    co_await launcher->settle(child, exited(0), path, ok_check());
    report = child->report;
    // The launcher still returns the report although nothing reached the disk, so the parent can
    // use it in this session.
    kept = launcher->report(kSession).has_value();
  });
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(std::holds_alternative<halyard_protocol::SubagentReport::StoreFailed>(report->value));
  EXPECT_TRUE(kept);
}

TEST(DescribeWorktree, EveryState) {
  using State = halyard_protocol::WorktreeState;
  // Everything but the state is fixed, so each expected text shows which of the name, path, branch
  // and base that state mentions.
  auto tree = [](State state) {
    return halyard_protocol::Worktree{"notes", "/ws/.worktrees/notes--n", "halyard/notes--n", "b0",
                                      {"src"}, std::move(state)};
  };
  struct Case {
    State state;
    std::string text;
  } cases[] = {
      {State{State::Working{}},
       "worktree notes at /ws/.worktrees/notes--n: its worker is still running"},
      {State{State::Committed{"c1"}},
       "worktree notes: its change is commit c1 on branch halyard/notes--n (forked from b0; the "
       "checkout was removed).\nReview it with `git diff b0 c1`, then take it with `git "
       "cherry-pick c1` (on a conflict, resolve the markers, `git add` them, then `git "
       "cherry-pick --continue`, or `--abort`), and delete the branch with `git branch -D "
       "halyard/notes--n`."},
      {State{State::NoChanges{}},
       "worktree notes: its worker changed nothing; its worktree and branch were removed"},
      {State{State::Unmergeable{{"a", "b"}}},
       "worktree notes: not mergeable (a; b); its files are kept at /ws/.worktrees/notes--n for "
       "inspection, on branch halyard/notes--n"},
      {State{State::CaptureFailed{{"x"}}},
       "worktree notes: git could not capture it (x); its files are kept at "
       "/ws/.worktrees/notes--n, on branch halyard/notes--n"},
  };
  // The texts are compared whole because they contain git commands for the reader to run, with the
  // commits and the branch filled in: base b0 and commit c1 give `git diff b0 c1`.
  for (const Case& c : cases)
    EXPECT_EQ(describe_worktree(tree(c.state)), c.text);
  // The reasons come back as a list, while describe_worktree joins them with "; ". A state that is
  // no failure gives an empty list.
  EXPECT_EQ(failure_reasons(State{State::Unmergeable{{"a"}}}), std::vector<std::string>{"a"});
  EXPECT_TRUE(failure_reasons(State{State::NoChanges{}}).empty());
}

}  // namespace
}  // namespace agent_subagent
