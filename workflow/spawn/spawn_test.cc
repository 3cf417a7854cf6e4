// The synchronous spawn contract with real children: small shell scripts that read the request
// line and write (or do not write) a result file.
#include "workflow/spawn/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/loop.h"
#include "testing/scoped_env.h"

namespace workflow::spawn {
namespace {

namespace fs = std::filesystem;
using async::Async;
using testing_support::TempDir;
using x::json::Json;

// Stream buffer iterators keep whitespace and newlines, so comparisons are exact. A file that
// cannot be opened reads as an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "completed <output>", or "stopped <reason>", then " | note" when there is one.
std::string summary(const ContractRun& run) {
  std::string text;
  if (const auto* done = std::get_if<AgentOutcome::Completed>(&run.outcome.value)) {
    text = "completed " + x::json::to_string(done->output);
  } else {
    const StopReason& reason = std::get<AgentOutcome::Stopped>(run.outcome.value).reason;
    // Indexed by the variant's index, so the order must match the alternatives of StopReason:
    // TimedOut is 0 and Failed is 5. Reordering them there changes the names printed here.
    static constexpr const char* names[] = {"timed out",     "no report", "max steps",
                                            "context yield", "skipped",   "failed"};
    text = std::string("stopped ") + names[reason.value.index()];
    if (const auto* failed = std::get_if<StopReason::Failed>(&reason.value)) {
      text += ": " + failed->text;
    }
  }
  const AgentAttempt* attempt = run.outcome.attempt();
  // A stop may have no attempt and an attempt may have no note; neither adds anything to the text.
  if (attempt && attempt->note) text += " | " + *attempt->note;
  return text;
}

// The child is `sh -c <script> sh {result_file}`: the result path is $1.
ContractRun run_script(const std::string& script, int32_t deadline_ms = 600000,
                       std::vector<std::string> argv = {}, Json input = Json::object({{"q", 1}})) {
  // A given argv replaces the default entirely, and the script argument is then ignored.
  if (argv.empty()) argv = {"-c", script, "sh", "{result_file}"};
  // Only fills the variable until the coroutine assigns the real run; ContractRun needs some
  // outcome to be built.
  ContractRun run{AgentOutcome{AgentOutcome::Stopped{}}, std::nullopt};
  testing_support::run_in_loop([&]() -> Async<void> {
    // The grace of 600000 ms leaves a script ample time to answer after its deadline. With no env
    // given, the child inherits this process's environment.
    run = co_await contract_run("/bin/sh", argv, input, "review", "sr-1", std::nullopt,
                                std::nullopt, deadline_ms, 600000, std::nullopt, std::nullopt);
  });
  return run;
}

// The script takes the request line before it answers. The JSON stands in single shell quotes, so
// it must not contain a single quote itself.
std::string writes(const std::string& json) {
  return "read -r request; printf '%s' '" + json + "' > \"$1\"";
}

// Points TMPDIR at a fresh directory so that leftovers can be counted there. The member order
// matters: dir is built first because tmpdir uses its path, and it is destroyed last, after the
// variable's guard.
struct Tmp {
  TempDir dir;
  testing_support::ScopedEnv tmpdir{"TMPDIR", dir.path};
  // Result directories left behind.
  int leftovers() const {
    int count = 0;
    // Adds 1 for a name with the prefix and 0 otherwise, so helper files such as "seen" or "pid"
    // do not count.
    for (const auto& entry : fs::directory_iterator(dir.path))
      count += entry.path().filename().string().starts_with("workflow-result-");
    return count;
  }
};

// Shows that the file decides the outcome and the exit status is only passed on: a completed
// result followed by "exit 1" is still completed, with code 1. A malformed file gives a failure
// even though the child exited with 0.
TEST(ContractRun, JudgesTheResultFile) {
  Tmp tmp;
  // The total of -1 is deliberate: only prompt and completion counts must not be negative, so this
  // usage is accepted and no note appears.
  const std::string usage = R"("usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":-1,)"
                            R"("prompt_cache_hit_tokens":0,"prompt_cache_miss_tokens":7})";
  struct Case {
    const char* name;
    std::string script;
    std::string summary;
    std::optional<int32_t> exit_code;
  } cases[] = {
      {"exits at once without a file", "exit 2",
       "stopped failed: the child exited 2 without writing a result | the child left no result", 2},
      {"completed, then a failing exit",
       writes(R"({"version":1,"request_id":"sr-1","status":"completed","output":{"a":1},)" + usage +
              "}") +
           "; exit 1",
       R"(completed {"a":1})", 1},
      {"version 1.0 without usage",
       writes(R"({"version":1.0,"request_id":"sr-1","status":"completed","output":null})"),
       "completed null | the child's result carries no usage", 0},
      {"another request",
       writes(R"({"version":1,"request_id":"sr-9","status":"completed","output":1})"),
       "stopped failed: malformed result file: answers request sr-9, not sr-1 | the result "
       "file is malformed",
       0},
      {"version as a string", writes(R"({"version":"1","request_id":"sr-1","status":"no_report"})"),
       "stopped failed: malformed result file: not a version 1 result | the result file is "
       "malformed",
       0},
      {"fractional steps",
       writes(R"({"version":1,"request_id":"sr-1","status":"no_report","steps":3.5})"),
       "stopped failed: malformed result file: malformed steps | the result file is malformed", 0},
      {"negative prompt tokens",
       writes(R"({"version":1,"request_id":"sr-1","status":"no_report","usage":{)"
              R"("prompt_tokens":-1,"completion_tokens":0,"total_tokens":0,)"
              R"("prompt_cache_hit_tokens":0,"prompt_cache_miss_tokens":0}})"),
       "stopped failed: malformed result file: malformed usage | the result file is malformed", 0},
      {"interrupted without a reason",
       writes(R"({"version":1,"request_id":"sr-1","status":"interrupted"})"),
       "stopped failed: malformed result file: a interrupted result without a reason | the "
       "result file is malformed",
       0},
      {"aborted",
       writes(R"({"version":1,"request_id":"sr-1","status":"aborted","reason":"r",)" + usage + "}"),
       "stopped failed: aborted: r", 0},
      {"not JSON", writes("{"),
       "stopped failed: malformed result file: not JSON: invalid JSON at byte 1: unexpected end "
       "of input | the result file is malformed",
       0},
  };
  for (const Case& c : cases) {
    ContractRun run = run_script(c.script);
    EXPECT_EQ(summary(run), c.summary) << c.name;
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name;
  }
  // Checked after all the cases, so it covers completed, missing and malformed results alike.
  EXPECT_EQ(tmp.leftovers(), 0);
}

// A request larger than the pipe holds meets a child that ended without reading it: the write
// fails with a broken pipe, as a small one does when the child is quick enough to end first.
TEST(ContractRun, AChildThatTakesNoInputIsJudgedByItsExit) {
  Tmp tmp;
  // The input holds 1 << 20 = 1048576 letters, and the script exits without reading any of them.
  ContractRun run =
      run_script("exit 2", 600000, {}, Json::object({{"q", std::string(1 << 20, 'x')}}));
  // The text names the exit and not a stream failure, which shows that the broken pipe was ignored
  // and the run went on to the exit wait.
  EXPECT_EQ(summary(run),
            "stopped failed: the child exited 2 without writing a result | the child left no "
            "result");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(tmp.leftovers(), 0);
}

TEST(ContractRun, TheChildGetsOneRequestLine) {
  Tmp tmp;
  // Kept beside the result directory, not in it, because that directory is gone by the time the
  // test reads the file.
  const std::string seen = tmp.dir / "seen";
  // The placeholder inside a longer argument is replaced too.
  ContractRun placed = run_script("", 600000,
                                  {"-c",
                                   "read -r request; printf '%s' \"$request\" > " + seen +
                                       "; printf '%s' "
                                       "'{\"version\":1,\"request_id\":\"sr-1\",\"status\":\"no_"
                                       "report\"}' > \"${1#--out=}\"",
                                   "sh", "--out={result_file}"});
  EXPECT_EQ(summary(placed), "stopped no report | the child's result carries no usage");
  // The exact match also shows that "limits" and "schema" are left out when not given, instead of
  // being sent as null. The shell's read has already taken off the final newline.
  EXPECT_EQ(read_text(seen),
            R"({"version":1,"request_id":"sr-1","kind":"review","input":{"q":1}})");
  EXPECT_EQ(tmp.leftovers(), 0);
}

// Two children answer late in the same way but end differently: "interrupted" turns into a
// timeout, while "completed" keeps its output.
TEST(ContractRun, DeadlineClosesTheInput) {
  Tmp tmp;
  struct Case {
    const char* name;
    std::string status;
    std::string summary;
  } cases[] = {
      {"interrupted after the deadline", R"("status":"interrupted","reason":"eof")",
       "stopped timed out | the child's result carries no usage"},
      {"completed after the deadline", R"("status":"completed","output":2)",
       "completed 2 | the child's result carries no usage"},
  };
  for (const Case& c : cases) {
    // The child answers only once its input has ended, which only the deadline does.
    ContractRun run =
        run_script("cat >/dev/null; printf '%s' '{\"version\":1,\"request_id\":\"sr-1\"," +
                       c.status + "}' > \"$1\"",
                   100);
    EXPECT_EQ(summary(run), c.summary) << c.name;
    // A code of 0 shows that the child ended by itself within the grace time and was not stopped
    // by force.
    EXPECT_EQ(run.exit_code, 0) << c.name;
  }
  EXPECT_EQ(tmp.leftovers(), 0);
}

// The child writes its result where the parent reads it: the parent reads only a plain file of a
// sane size, never through a link, and a FIFO in its place does not hold it.
TEST(ContractRun, TheResultFileMustBeAPlainFile) {
  Tmp tmp;
  // Holds a result that would be accepted, so following the link would show up as "completed 1".
  const std::string elsewhere = tmp.dir / "elsewhere.json";
  std::ofstream(elsewhere)
      << R"({"version":1,"request_id":"sr-1","status":"completed","output":1})";
  // The last case is one byte over the limit: 16777216 + 1 = 16777217. The link case gives only
  // the start of its message, because a temporary path follows.
  struct Case {
    const char* name;
    std::string script;
    std::string summary;
  } cases[] = {
      {"a link", "ln -s " + elsewhere + " \"$1\"",
       "stopped failed: the result file is unreadable: /"},
      {"a FIFO", "mkfifo \"$1\"",
       "stopped failed: the result file is unreadable: the result is not a regular file | the "
       "result file is unreadable"},
      {"too large", "truncate -s 16777217 \"$1\"",
       "stopped failed: the result file is unreadable: the result is larger than 16777216 bytes "
       "| the result file is unreadable"},
  };
  for (const Case& c : cases) {
    ContractRun run = run_script("read -r request; " + c.script);
    // Compares the beginning only, since the rest of the link message depends on the path and the
    // system's error text.
    EXPECT_TRUE(summary(run).starts_with(c.summary)) << c.name << ": " << summary(run);
    // The message should carry the readable error text, without the name of the exception type
    // around it.
    EXPECT_EQ(summary(run).find("OSError("), std::string::npos) << c.name << ": " << summary(run);
    EXPECT_EQ(run.exit_code, 0) << c.name;
  }
  EXPECT_EQ(tmp.leftovers(), 0);
}

// A child that lives on after its output ended, or past the deadline and its end of input, and
// ignores the termination signal too, is stopped all the same: the call returns once the child
// is gone, and the child is not there any more.
TEST(ContractRun, AChildThatKeepsRunningIsStopped) {
  Tmp tmp;
  const std::string pid_file = tmp.dir / "pid";
  // The shell ignores TERM and writes its own process id before it reads the request, so the id is
  // on disk before either case starts its endless loop.
  const std::string stubborn = "trap '' TERM; echo $$ > " + pid_file + "; read -r request; ";
  // The cases reach different waits. Closing the output ends the drain long before the deadline,
  // so exit_wait_ms applies; the other child holds its output open, so the 100 ms deadline passes
  // and then the 100 ms grace.
  struct Case {
    const char* name;
    std::string script;
    int32_t deadline_ms;
    std::string summary;
  } cases[] = {
      {"closes its output and lives on", stubborn + "exec >&-; while :; do sleep 1; done", 600000,
       "stopped failed: the child did not exit in time without writing a result | the child left "
       "no result"},
      {"ignores the end of its input", stubborn + "while :; do sleep 1; done", 100,
       "stopped timed out | the child left no result"},
  };
  for (const Case& c : cases) {
    // Removes the id left by the previous case, so that a child that never wrote its own cannot
    // pass on an old one.
    std::filesystem::remove(pid_file);
    ContractRun run{AgentOutcome{AgentOutcome::Stopped{}}, std::nullopt};
    std::vector<std::string> argv{"-c", c.script, "sh", "{result_file}"};
    const Json input = Json::object({{"q", 1}});
    // Calls contract_run directly because run_script fixes the grace at 600000 ms, which the
    // second case would have to sit out in full.
    testing_support::run_in_loop([&]() -> Async<void> {
      run = co_await contract_run("/bin/sh", argv, input, "review", "sr-1", std::nullopt,
                                  std::nullopt, c.deadline_ms, 100, std::nullopt, std::nullopt);
    });
    EXPECT_EQ(summary(run), c.summary) << c.name;
    // Both waits ran out before the child was cancelled, so no exit status was recorded.
    EXPECT_EQ(run.exit_code, std::nullopt) << c.name;
    const int pid = std::stoi(read_text(pid_file));
    // Signal 0 delivers nothing and only asks whether the process exists. A child that had ended
    // but was not yet reaped would still be found, so -1 shows that it was reaped as well.
    EXPECT_EQ(::kill(pid, 0), -1) << c.name;
  }
  EXPECT_EQ(tmp.leftovers(), 0);
}

TEST(ContractRun, RefusalsBeforeAnyChild) {
  Tmp tmp;
  // Without the placeholder the call returns before it makes a directory or starts the shell.
  ContractRun unnamed = run_script("exit 0", 600000, {"-c", "exit 0"});
  EXPECT_EQ(summary(unnamed),
            "stopped failed: the argv must name {result_file}, where the child writes its result");
  EXPECT_EQ(unnamed.exit_code, std::nullopt);
  ContractRun missing{AgentOutcome{AgentOutcome::Stopped{}}, std::nullopt};
  // The placeholder is here only to pass the first check, so that the run gets as far as the
  // failing spawn.
  std::vector<std::string> argv{"{result_file}"};
  testing_support::run_in_loop([&]() -> Async<void> {
    missing =
        co_await contract_run(tmp.dir / "no-such-program", argv, Json(), "k", "sr-1", std::nullopt,
                              std::nullopt, 1000, std::nullopt, std::nullopt, std::nullopt);
  });
  // Only the prefix is fixed; the system's own error text follows it.
  EXPECT_TRUE(summary(missing).starts_with("stopped failed: child spawn failed: "))
      << summary(missing);
  // The failed spawn happens after the directory was made, so this also covers its removal on that
  // path.
  EXPECT_EQ(tmp.leftovers(), 0);
}

// The first five documents each get one check further than the one before, which pins the order of
// the checks as well as their messages.
TEST(DecodeResult, ChecksInOrder) {
  struct Case {
    const char* document;
    std::string message;
  } cases[] = {
      {"[]", "not a JSON object"},
      {R"({"version":2})", "not a version 1 result"},
      {R"({"version":1})", "no request_id"},
      {R"({"version":1,"request_id":"sr-1"})", "no status"},
      {R"({"version":1,"request_id":"sr-1","status":"done"})", "unknown status done"},
      {R"({"version":1,"request_id":"sr-1","status":"completed"})",
       "a completed result without output"},
      {R"({"version":1,"request_id":"sr-1","status":"failed","reason":3})",
       "a failed result without a reason"},
      {R"({"version":1,"request_id":"sr-1","status":"no_report","steps":-1})", "malformed steps"},
      {R"({"version":1,"request_id":"sr-1","status":"no_report","usage":{"prompt_tokens":1}})",
       "malformed usage"},
      {R"({"version":1,"request_id":"sr-1","status":"no_report","usage":{"prompt_tokens":1,)"
       R"("completion_tokens":1,"total_tokens":2,"prompt_cache_hit_tokens":0,)"
       R"("prompt_cache_miss_tokens":1,"cost_usd":-0.5}})",
       "malformed usage"},
      {R"({"version":1,"request_id":"sr-1","status":"no_report","steps":3})", ""},
  };
  for (const Case& c : cases) {
    auto decoded = decode_result(x::json::parse(c.document), "sr-1");
    const auto* message = std::get_if<std::string>(&decoded);
    // An empty expected message stands for an accepted document, as in the last case.
    EXPECT_EQ(message ? *message : std::string(), c.message) << c.document;
  }
  // 2147483648 is one more than the largest int32_t, so there is no integer for it.
  EXPECT_EQ(integral(2147483648.0), std::nullopt);
  EXPECT_EQ(integral(-3.0), -3);
  // An empty schema object is still written, because being given is what counts and not having
  // content; a null input is written as null.
  EXPECT_EQ(x::json::to_string(request_line("r", "k", Json(), 5, Json::object())),
            R"({"version":1,"request_id":"r","kind":"k","input":null,"limits":{"max_steps":5},)"
            R"("schema":{}})");
}

}  // namespace
}  // namespace workflow::spawn
