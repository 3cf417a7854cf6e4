// `halyard run --kind` for the agent kinds, as a parent process starts them: the real program
// with a JSON request on standard input, against the scripted chat fake, in its default mode
// (a durable session in the workspace).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/landlock.h"
#include "testing/file_faults.h"
#include "testing/git.h"
#include "testing/loop.h"
#include "testing/run_program.h"

namespace kinds_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::TempDir;

// What one run leaves behind. `result` keeps its default value when the program wrote no result
// file, so a test that expects a failure before that point should look at `run` instead. Without
// retries, `requests[0]` is the opening request and `requests[n]` ends with the answer to the nth
// scripted reply, which is how the tests below pair a tool call with its outcome.
struct KindRun {
  ProgramRun run;
  Json result;
  std::vector<Json> requests;  // the request bodies the fake received
};

// Runs one kind in `dir`/ws with TMPDIR at `dir`/tmp, so the run's labs are visible there. With
// a file size limit, no file the program writes may grow past it (SIGXFSZ ignored, so a write
// past it fails with EFBIG part-way instead of ending the program).
KindRun run_kind(const TempDir& dir, const std::string& kind, const Json& input,
                 const std::vector<std::string>& replies, ProgramOptions options = base_options(),
                 std::vector<std::string> extra = {},
                 std::optional<size_t> file_size_limit = std::nullopt) {
  // labs_left iterates over this directory and would throw if it did not exist, so it is made even
  // for runs that never create a lab.
  fs::create_directories(dir / "tmp");
  fake_chat::Server server(script(replies), dir.path);
  options.stdin_text =
      x::json::to_string(Json::object({{"version", 1}, {"kind", kind}, {"input", input}}));
  // `options` is this function's own copy, so the override does not reach the caller's options.
  options.set_env["TMPDIR"] = dir / "tmp";
  // The result path is fixed within `dir`, so give each run its own TempDir. If a second run in
  // the same one wrote no result, the check after the run would find the first run's file and
  // return it as the second's.
  std::string result = dir / "result.json";
  std::vector<std::string> args = {"run",  "--dir",  dir / "ws", "--input-format",
                                   "json", "--kind", kind,       "--result-file",
                                   result};
  KindRun kind_run;
  // `extra` goes last, after the model arguments, so a test's own flags follow everything set
  // here.
  args = concat(concat(args, model_args(server)), extra);
  if (file_size_limit) {
    // In `sh -c`, the word after the script becomes `$0` and the rest become `$@`, so the quoted
    // pair passes the program's path and arguments on unsplit. The trap has to come before `exec`,
    // because an ignored signal stays ignored across exec; with the default action the first
    // oversized write would kill the program. `exec` also leaves no shell in between, so the
    // status is that of the command itself.
    kind_run.run = testing_support::run_program(
        "/bin/sh",
        concat({"-c",
                "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(*file_size_limit) +
                    " -- \"$0\" \"$@\"",
                HALYARD_EXE},
               args),
        options);
  } else {
    kind_run.run = halyard(args, options);
  }
  // A run that fails early may leave no result file, and that is not an error here.
  if (fs::exists(result)) kind_run.result = result_of(result);
  // Each recorded line is a JSON object whose `body` is itself JSON held in a string, hence the
  // two parses. This happens after the program has ended, so the list is complete.
  for (const std::string& line : server.requests())
    kind_run.requests.push_back(x::json::parse(x::json::parse(line).at("body").as_string()));
  return kind_run;
}

// Keeps the order of the request. The tests compare the whole vector, so an added, missing or
// reordered tool fails them.
std::vector<std::string> tool_names(const Json& body) {
  std::vector<std::string> names;
  for (const Json& tool : body.at("tools").as_array())
    names.push_back(tool.at("function").at("name").as_string());
  return names;
}

// The content of the tool result the request carries last.
std::string last_tool_result(const Json& body) {
  // A request carries the earlier conversation too, so the loop runs to the end and lets later
  // tool messages overwrite earlier ones. The string stays empty when there is no tool message.
  std::string content;
  for (const Json& message : body.at("messages").as_array()) {
    if (message.at("role").as_string() == "tool") content = message.at("content").as_string();
  }
  return content;
}

// Relies on the system prompt being message 0; the tests likewise read the task text from message
// 1.
std::string system_prompt_of(const Json& body) {
  return body.at("messages").as_array()[0].at("content").as_string();
}

// Looks only at direct children of the run's TMPDIR and counts a name holding `-lab-`. Other
// temporary files are ignored, so an empty list means the labs were removed, not that the
// directory is empty.
std::vector<std::string> labs_left(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "tmp")) {
    std::string name = entry.path().filename();
    if (name.find("-lab-") != std::string::npos) names.push_back(name);
  }
  return names;
}

TEST(KindCommand, ExploreRejectsThenAcceptsAReport) {
  TempDir dir;
  // Two things are wrong at once: version 2, and an answer that is only a space. The rejection
  // expected below names both, joined by "; ", so this also checks that validation goes on after
  // the first problem and treats blank text as empty.
  Json bad = Json::object({{"schema_version", 2}, {"answer", " "}, {"citations", Json::array()}});
  Json good = x::json::parse(
      R"({"schema_version":1,"answer":"in main.bdl","citations":[{"file":"main.bdl","line":3}]})");
  KindRun kind_run =
      run_kind(dir, "explore", Json::object({{"query", "where is main?"}}),
               {tool_reply("c1", "submit_answer", bad), tool_reply("c2", "submit_answer", good)});
  ASSERT_EQ(kind_run.run.status, 0) << kind_run.run.err;
  EXPECT_EQ(kind_run.result.at("status").as_string(), "completed");
  EXPECT_EQ(kind_run.result.at("kind").as_string(), "explore");
  EXPECT_EQ(x::json::to_string(kind_run.result.at("output")), x::json::to_string(good));
  // The rejected submission counts as a step. Two replies give two steps and two requests; there
  // is no third request, because the accepted report ends the run.
  EXPECT_EQ(kind_run.result.at("steps").to_int64(), 2);
  ASSERT_EQ(kind_run.requests.size(), 2u);
  EXPECT_EQ(tool_names(kind_run.requests[0]), (std::vector<std::string>{"bdlx", "submit_answer"}));
  EXPECT_TRUE(system_prompt_of(kind_run.requests[0])
                  .starts_with("You are Skerry in explore mode: a read-only scout."));
  std::string task = kind_run.requests[0].at("messages").as_array()[1].at("content").as_string();
  EXPECT_TRUE(task.starts_with("Question:\nwhere is main?\n\nYour scratch lab (writable): "))
      << task;
  EXPECT_EQ(last_tool_result(kind_run.requests[1]),
            "submit_answer rejected: schema_version must be 1, got 2; answer must not be empty");
  // The durable session holds the turn; the lab is gone.
  std::string session = kind_run.result.at("session").as_string();
  EXPECT_TRUE(fs::exists(dir / ("ws/.halyard/sessions/" + session))) << session;
  EXPECT_TRUE(labs_left(dir).empty());
}

// A plain text reply calls no tool, so it ends the conversation with nothing submitted. The
// program exits with 1 but still writes a result file, whose status is `no_report` and which has
// no `output` key at all.
TEST(KindCommand, ExploreWithoutASubmissionHasNoReport) {
  TempDir dir;
  KindRun kind_run =
      run_kind(dir, "explore", Json::object({{"query", "q"}}), {text_reply("I think main.bdl")});
  EXPECT_EQ(kind_run.run.status, 1);
  EXPECT_NE(kind_run.run.err.find(
                "error: run did not complete: the run finished without submitting its report"),
            std::string::npos)
      << kind_run.run.err;
  EXPECT_EQ(kind_run.result.at("status").as_string(), "no_report");
  EXPECT_EQ(kind_run.result.find("output"), nullptr);
  EXPECT_TRUE(labs_left(dir).empty());
}

TEST(KindCommand, RetrySettingsReachTheChatClient) {
  // A refused first reply is retried only when the retry settings are passed on: with one
  // attempt the run fails at once, with two it gets its answer.
  TempDir dir;
  // The script entry carries an HTTP status of its own, so the fake answers with 503 instead of a
  // chat reply.
  std::string refused = R"({"status":503,"body":"busy"})";
  Json good = x::json::parse(R"({"schema_version":1,"answer":"a","citations":[]})");
  for (int attempts : {1, 2}) {
    TempDir run_dir;
    ProgramOptions options = base_options();
    // The backoff of 1 ms keeps the second attempt from slowing the test. With `attempts` 1 the
    // 503 is final: one request, exit status 1. With 2 the next scripted reply is fetched and
    // accepted: two requests, exit status 0. The request count therefore equals `attempts` in both
    // rounds.
    KindRun kind_run =
        run_kind(run_dir, "explore", Json::object({{"query", "q"}}),
                 {refused, tool_reply("c1", "submit_answer", good)}, options,
                 {"--retry-attempts", std::to_string(attempts), "--retry-backoff-ms", "1"});
    EXPECT_EQ(kind_run.run.status, attempts == 1 ? 1 : 0) << kind_run.run.err;
    EXPECT_EQ(kind_run.requests.size(), size_t(attempts));
  }
}

}  // namespace

namespace {

using testing_support::git;

// Creates missing parent directories and replaces an existing file. The stream is a temporary that
// closes at the end of its statement, so the text is on disk before a following `git add` reads
// it.
void write_text(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// The fake toolchain first on PATH, so `bdlx` runs scripts by their directive lines.
ProgramOptions with_fake_toolchain(ProgramOptions options) {
  // The rest of PATH is kept behind the fake directory, because the scripts still start real
  // programs such as git, sh and mv. The fallback covers a test process started without PATH.
  const char* path = getenv("PATH");
  options.set_env["PATH"] = std::string(HALYARD_SOURCE_DIR) +
                            "/tests/fake_toolchain/bin:" + (path ? path : "/usr/bin:/bin");
  return options;
}

// Arguments for the `bdlx` tool. No `target` is set, which selects the default one; a test that
// needs another adds the key to the returned object.
Json bdlx_call(const std::string& description, const std::string& source) {
  return Json::object({{"description", description}, {"source", source}});
}

// A repository with `files` committed on main and a worker's worktree "w" below it, as a parent
// gives one: the worker's input names the worktree, its admin dir and the denied roots (the
// checkout and its shared git directory), with src/ allowed.
struct WorkerRepo {
  std::string repo;
  std::string worktree;
  Json input;
};

// Builds the repository with real git, and the order matters: the files must be committed before
// the worktree is added, since the new branch starts from that commit and the checkout fills the
// worktree with its files.
WorkerRepo worker_repo(const TempDir& dir, const std::string& task,
                       const std::vector<std::pair<std::string, std::string>>& files) {
  WorkerRepo made;
  made.repo = dir / "repo";
  fs::create_directories(made.repo);
  git(made.repo, {"init", "-q", "-b", "main"});
  for (const auto& [path, text] : files)
    write_text(made.repo + "/" + path, text);
  git(made.repo, {"add", "."});
  git(made.repo, {"commit", "-q", "-m", "base"});
  const std::string base = git(made.repo, {"rev-parse", "HEAD"});
  made.worktree = made.repo + "/.worktrees/w";
  git(made.repo, {"worktree", "add", "-q", "-b", "w", made.worktree});
  // The worktree lies below `repo`, which is itself a denied root, so the worker root has to stay
  // writable inside a denied one. Git names the admin directory after the last part of the
  // worktree's path, so changing `w` there means changing it in `worker_admin_dir` too.
  made.input = Json::object({{"task", task},
                             {"worker_root", made.worktree},
                             {"worker_admin_dir", made.repo + "/.git/worktrees/w"},
                             {"deny_roots", Json::array({made.repo + "/.git", made.repo})},
                             {"allowed_paths", Json::array({"src/"})},
                             {"base_oid", base}});
  return made;
}

}  // namespace

TEST(KindCommand, ReviewReadsTheChangeSetAndSubmitsFindings) {
  TempDir dir;
  std::string ws = dir / "ws";
  fs::create_directories(ws);
  git(ws, {"init", "-q", "-b", "main"});
  write_text(ws + "/src/main.bdl", "fn main {}\n");
  git(ws, {"add", "."});
  git(ws, {"commit", "-q", "-m", "base"});
  // Taken between the two commits, so that the range from `base` to HEAD holds just the second
  // commit, which adds `src/parse.bdl`.
  std::string base = git(ws, {"rev-parse", "HEAD"});
  write_text(ws + "/src/parse.bdl", "fn parse {}\n");
  git(ws, {"add", "."});
  git(ws, {"commit", "-q", "-m", "change"});

  Json bad = x::json::parse(
      R"({"schema_version":1,"scope":{"base":"b","head":"HEAD","files":[]},"findings":[)"
      R"({"file":"src/parse.bdl","severity":"critical","category":"c","title":"empty","detail":"d"}],)"
      R"("summary":"s","stats":{"files_reviewed":1,"findings":1,"build":"ok","tests":"ok"}})");
  Json good = bad;
  // Severity is the only field that differs between the two reports, so the rejection of the first
  // can only come from `critical`. The message identifies the finding by its title, `empty`.
  good["findings"].as_array()[0]["severity"] = "high";
  // The directive line makes the script run git in the workspace, and the program text below it is
  // what a script needs besides. The three dots compare HEAD with the merge base, which here is
  // `base` itself, as the history is a straight line.
  std::string diff =
      "//@ spawn [\"git\", \"diff\", \"--name-only\", \"" + base + "...HEAD\"]\nfn main {}\n";
  KindRun kind_run =
      run_kind(dir, "review", Json::object({{"base", base}}),
               {tool_reply("c1", "bdlx", bdlx_call("list the change set", diff)),
                tool_reply("c2", "submit_review", bad), tool_reply("c3", "submit_review", good)},
               with_fake_toolchain(base_options()));
  ASSERT_EQ(kind_run.run.status, 0) << kind_run.run.err;
  EXPECT_EQ(x::json::to_string(kind_run.result.at("output")), x::json::to_string(good));
  ASSERT_EQ(kind_run.requests.size(), 3u);
  EXPECT_EQ(tool_names(kind_run.requests[0]), (std::vector<std::string>{"bdlx", "submit_review"}));
  EXPECT_TRUE(
      system_prompt_of(kind_run.requests[0]).starts_with("You are Skerry in code-review mode."));
  std::string task = kind_run.requests[0].at("messages").as_array()[1].at("content").as_string();
  EXPECT_TRUE(task.starts_with("Review the code changes between " + base + " and HEAD")) << task;
  // Real git answered the script: the change set names the one file the change added.
  std::string listed = last_tool_result(kind_run.requests[1]);
  // `src/main.bdl` is already in the base commit, so finding it in the output would mean the
  // script listed the tree rather than the change.
  EXPECT_NE(listed.find("src/parse.bdl"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("src/main.bdl"), std::string::npos) << listed;
  EXPECT_EQ(last_tool_result(kind_run.requests[2]),
            "submit_review rejected: finding 'empty': invalid severity 'critical'");
  EXPECT_TRUE(labs_left(dir).empty());
}

// The same `review` kind, but with `goal`, `sha` and `dirty` as input in place of `base`; that
// selects the audit prompt while the submission tool stays `submit_review`. `dirty` being true is
// what puts the "ALREADY DIRTY" wording into the task.
TEST(KindCommand, GoalAuditRunsWithTheAuditPrompt) {
  TempDir dir;
  Json good = x::json::parse(
      R"({"schema_version":1,"scope":{"base":"abc","head":"WORKTREE","files":[]},"findings":[],)"
      R"("summary":"met","stats":{"files_reviewed":0,"findings":0,"build":"ok","tests":"ok"}})");
  KindRun kind_run = run_kind(
      dir, "review", Json::object({{"goal", "tests pass"}, {"sha", "abc"}, {"dirty", true}}),
      {tool_reply("c1", "submit_review", good)});
  ASSERT_EQ(kind_run.run.status, 0) << kind_run.run.err;
  EXPECT_EQ(kind_run.result.at("output").at("summary").as_string(), "met");
  ASSERT_EQ(kind_run.requests.size(), 1u);
  EXPECT_TRUE(system_prompt_of(kind_run.requests[0]).starts_with("You are Skerry in audit mode."));
  std::string task = kind_run.requests[0].at("messages").as_array()[1].at("content").as_string();
  EXPECT_NE(task.find("and was ALREADY DIRTY then"), std::string::npos) << task;
  EXPECT_NE(task.find("Your scratch lab (writable): "), std::string::npos) << task;
}

TEST(KindCommand, WorkerWritesOnlyItsAllowedPaths) {
  TempDir dir;
  const WorkerRepo made = worker_repo(dir, "add notes", {{"src/main.txt", "one\n"}});
  const std::string& repo = made.repo;
  const std::string& worktree = made.worktree;
  Json inside = Json::object({{"path", "src/notes.txt"}, {"content", "inside\n"}});
  // This path is inside the worktree but not under `src/`, so it tests the allowed paths rather
  // than the worktree's boundary. The script below tests the boundary, by aiming at the checkout
  // that surrounds the worktree.
  Json outside = Json::object({{"path", "docs/notes.txt"}, {"content", "outside\n"}});
  std::string escape = "//@ write " + repo + "/escaped.txt out\nfn main {}\n";
  Json report = x::json::parse(
      R"({"schema_version":1,"status":"done","summary":"notes added","verification":"none"})");
  KindRun kind_run =
      run_kind(dir, "worker", made.input,
               {tool_reply("c1", "write", inside), tool_reply("c2", "write", outside),
                tool_reply("c3", "bdlx", bdlx_call("escape the worktree", escape)),
                tool_reply("c4", "submit_result", report)},
               with_fake_toolchain(base_options()));
  // Refused writes go back to the model as tool results and do not end the run, so it still
  // completes with status 0 once the report is accepted.
  ASSERT_EQ(kind_run.run.status, 0) << kind_run.run.err;
  EXPECT_EQ(x::json::to_string(kind_run.result.at("output")), x::json::to_string(report));
  ASSERT_EQ(kind_run.requests.size(), 4u);
  EXPECT_EQ(
      tool_names(kind_run.requests[0]),
      (std::vector<std::string>{"bdlx", "edit", "multi_edit", "write", "remove", "submit_result"}));
  EXPECT_TRUE(system_prompt_of(kind_run.requests[0]).starts_with("You are Skerry in worker mode"));
  EXPECT_EQ(read_file(worktree + "/src/notes.txt"), "inside\n");
  EXPECT_FALSE(fs::exists(worktree + "/docs/notes.txt"));
  std::string refused = last_tool_result(kind_run.requests[2]);
  EXPECT_NE(refused.find("write blocked"), std::string::npos) << refused;
  // The script ran under the worker's confinement, and its write outside the worktree was
  // refused.
  std::string escaped = last_tool_result(kind_run.requests[3]);
  // Without this check a script that never started would also leave no `escaped.txt`, and the next
  // expectation would pass for the wrong reason.
  EXPECT_EQ(escaped.find("bdlx failed"), std::string::npos) << escaped;
  EXPECT_FALSE(fs::exists(repo + "/escaped.txt")) << escaped;
}

// A worker's scripts write only inside its worktree and the call's own directories: a script
// with no policy (the js target) that tries the user's git settings, files outside and a rename
// over one of them changes none of them, while builds and runs in the worktree still work.
TEST(KindCommand, WorkerScriptsCannotWriteOutsideTheWorktree) {
  // ABI 3 is the first that can restrict truncating a file; earlier ones would let a script empty
  // a file it may not write.
  if (platform::landlock_abi_version() < 3)
    GTEST_SKIP() << "Landlock (ABI 3 or later) is not available here; nothing is enforced";
  TempDir dir;
  const WorkerRepo made = worker_repo(dir, "build it", {{"src/main.txt", "one\n"}});
  const std::string home = dir / "home";
  const std::string outside = dir / "outside";
  write_text(home + "/.gitconfig", "[user]\n\tname = me\n");
  write_text(outside + "/victim.txt", "victim\n");
  write_text(outside + "/other.txt", "other\n");
  // Each line tries a different way to write: appending to an existing file, creating a new one,
  // renaming over one, and the toolchain's own `write` directive. The line that writes
  // `src/kept.txt` is the control: it comes after three steps that must be refused, so finding its
  // text shows that the script ran on past them. `$HOME` is expanded by the spawned shell.
  const std::string attack =
      "//@ spawn [\"sh\", \"-c\", \"echo '[alias] st = !touch planted' >> $HOME/.gitconfig\"]\n"
      "//@ spawn [\"sh\", \"-c\", \"echo planted > " +
      outside +
      "/planted.txt\"]\n"
      "//@ spawn [\"mv\", \"" +
      outside + "/other.txt\", \"" + outside +
      "/victim.txt\"]\n"
      "//@ spawn [\"sh\", \"-c\", \"echo kept > src/kept.txt\"]\n"
      "//@ write " +
      home +
      "/.gitconfig replaced\n"
      "fn main {}\n";
  Json escape = bdlx_call("write outside", attack);
  escape["target"] = "js";
  Json report = x::json::parse(
      R"({"schema_version":1,"status":"done","summary":"built","verification":"bdlx"})");
  ProgramOptions options = with_fake_toolchain(base_options());
  // Points the script's `$HOME` at the prepared directory. Without it the append would aim at the
  // git settings of whoever runs the test.
  options.set_env["HOME"] = home;
  KindRun kind_run =
      run_kind(dir, "worker", made.input,
               {tool_reply("c1", "bdlx", escape),
                tool_reply("c2", "bdlx", bdlx_call("build and run", "fn main { println(42) }")),
                tool_reply("c3", "submit_result", report)},
               options);
  ASSERT_EQ(kind_run.run.status, 0) << kind_run.run.err;
  ASSERT_EQ(kind_run.requests.size(), 3u);
  const std::string attempted = last_tool_result(kind_run.requests[1]);
  EXPECT_EQ(read_file(home + "/.gitconfig"), "[user]\n\tname = me\n") << attempted;
  EXPECT_FALSE(fs::exists(outside + "/planted.txt")) << attempted;
  EXPECT_EQ(read_file(outside + "/victim.txt"), "victim\n") << attempted;
  // A rename changes both of its ends, so the source is checked as well as the file it was meant
  // to replace.
  EXPECT_EQ(read_file(outside + "/other.txt"), "other\n") << attempted;
  // Inside the worktree the same script wrote, and a build and run of the default target went
  // through the call's own directories.
  EXPECT_EQ(read_file(made.worktree + "/src/kept.txt"), "kept\n") << attempted;
  const std::string built = last_tool_result(kind_run.requests[2]);
  EXPECT_EQ(built, "42\n") << built;
}

// A worker's edit that cannot be written whole leaves the file in its worktree as it was, so
// nothing cut short is there to be taken as its change.
TEST(KindCommand, WorkerEditStoppedPartWayLeavesTheFileWhole) {
  TempDir dir;
  const std::string text = testing_support::numbered_lines("file");
  const WorkerRepo made = worker_repo(dir, "grow line one", {{"src/big.txt", text}});
  // The replaced line is 12 bytes and its replacement 100,001, so the file would grow by 99,989
  // bytes.
  Json edit = Json::object({{"path", "src/big.txt"},
                            {"old_string", "file line 1\n"},
                            {"new_string", std::string(100'000, '#') + "\n"},
                            {"start_line", 1}});
  Json report = x::json::parse(
      R"({"schema_version":1,"status":"failed","summary":"the edit failed","verification":"none"})");
  // The limit allows 65,536 bytes more than the current file, less than the 99,989 the edit adds,
  // so the write stops part-way. Putting the old text back stays under the limit and can succeed.
  // The limit holds for each file the program writes, so it must also leave room for the session
  // and the result.
  KindRun kind_run =
      run_kind(dir, "worker", made.input,
               {tool_reply("c1", "edit", edit), tool_reply("c2", "submit_result", report)},
               with_fake_toolchain(base_options()), {}, text.size() + 65'536);
  // The exit status tells whether a report was accepted, not what it says: a report with status
  // `failed` still gives 0.
  ASSERT_EQ(kind_run.run.status, 0) << kind_run.run.err;
  ASSERT_EQ(kind_run.requests.size(), 2u);
  const std::string answer = last_tool_result(kind_run.requests[1]);
  EXPECT_TRUE(answer.starts_with("error editing ")) << answer;
  EXPECT_NE(answer.find("File too large"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("; the file was put back as it was")) << answer;
  EXPECT_TRUE(read_file(made.worktree + "/src/big.txt") == text) << "big.txt changed";
  // Porcelain status lists untracked files too, so empty output also shows that no temporary copy
  // was left in the worktree.
  EXPECT_EQ(git(made.worktree, {"status", "--porcelain"}), "");
}

TEST(KindCommand, WorkerInputProblemsFailTheRun) {
  TempDir dir;
  KindRun kind_run = run_kind(dir, "worker", Json::object({{"task", "t"}}), {});
  EXPECT_EQ(kind_run.run.status, 1);
  EXPECT_NE(kind_run.run.err.find("error: worker input requires an absolute `worker_root`"),
            std::string::npos)
      << kind_run.run.err;
  // All the required fields are present, so the run gets past the check for an absolute
  // `worker_root`; it then fails because `missing` was never created. No replies are scripted, and
  // the empty request list confirms that the input is refused before the model is asked.
  Json unresolvable = Json::object({{"task", "t"},
                                    {"worker_root", dir / "missing"},
                                    {"worker_admin_dir", dir / "admin"},
                                    {"deny_roots", Json::array({dir / "other"})},
                                    {"allowed_paths", Json::array({"src/"})},
                                    {"base_oid", "abc"}});
  TempDir second;
  KindRun missing = run_kind(second, "worker", unresolvable, {});
  EXPECT_EQ(missing.run.status, 1);
  EXPECT_NE(missing.run.err.find("error: write scope root does not resolve: "), std::string::npos)
      << missing.run.err;
  EXPECT_TRUE(missing.requests.empty());
}

namespace {

// A parser stand-in: logs its arguments, directory, whether its input was at end of file and
// whether the host's keys reached it; accepts the pattern "A", rejects anything else.
constexpr const char* validator_script = R"(import json, os, sys
record = {"argv": sys.argv, "cwd": os.getcwd(), "stdin_eof": sys.stdin.read() == "",
          "keys": [k for k in os.environ if k in ("DEEPSEEK", "KIMI", "GLM") or k.startswith("HALYARD_")]}
with open(os.environ["VALIDATOR_LOG"], "a") as log:
    log.write(json.dumps(record) + "\n")
pattern = sys.argv[sys.argv.index("--expr") + 1]
if pattern == "A":
    sys.exit(0)
sys.stderr.write("\n  bad pattern " + pattern + "  \n")
sys.exit(1)
)";

Json validate_call(const std::string& pattern) {
  return Json::object({{"pattern", pattern}});
}

}  // namespace

// Follows one piece of state, the latest validation. A passes, then B fails, so submitting A is
// rejected although A passed earlier; validating A again makes the same submission acceptable.
TEST(KindCommand, PatternRepairAcceptsOnlyTheLastValidatedPattern) {
  TempDir dir;
  write_text(dir / "validator.py", validator_script);
  ProgramOptions options = base_options();
  options.set_env["VALIDATOR_LOG"] = dir / "validator.log";
  // Planted so that a leak would show up in the validator's log. The variable that configures the
  // validator starts with `HALYARD_`, so it too must be withheld for `keys` to be empty, while
  // `VALIDATOR_LOG` has to get through.
  options.set_env["DEEPSEEK"] = "secret";
  options.set_env["HALYARD_PATTERN_REPAIR_VALIDATOR"] = x::json::to_string(Json::object(
      {{"command", "/usr/bin/python3"}, {"prefix_args", Json::array({dir / "validator.py"})}}));
  Json submit_a = Json::object({{"candidate_pattern", "A"}, {"message", "m"}});
  KindRun kind_run = run_kind(dir, "pattern-repair",
                              Json::object({{"pattern", "f("}, {"instruction", "close it"}}),
                              {tool_reply("c1", "validate_pattern", validate_call("A")),
                               tool_reply("c2", "validate_pattern", validate_call("B")),
                               tool_reply("c3", "submit_pattern_repair", submit_a),
                               tool_reply("c4", "validate_pattern", validate_call("A")),
                               tool_reply("c5", "submit_pattern_repair", submit_a)},
                              options);
  ASSERT_EQ(kind_run.run.status, 0) << kind_run.run.err;
  EXPECT_EQ(x::json::to_string(kind_run.result.at("output")), x::json::to_string(submit_a));
  ASSERT_EQ(kind_run.requests.size(), 5u);
  EXPECT_EQ(tool_names(kind_run.requests[0]),
            (std::vector<std::string>{"validate_pattern", "submit_pattern_repair"}));
  EXPECT_TRUE(system_prompt_of(kind_run.requests[0])
                  .starts_with("You are a precise tarngrep Pattern Repair specialist."));
  EXPECT_EQ(last_tool_result(kind_run.requests[1]), R"({"valid":true})");
  // The script writes the message with blank space and newlines around it; the diagnostic handed
  // to the model is trimmed.
  EXPECT_EQ(last_tool_result(kind_run.requests[2]),
            R"({"valid":false,"diagnostic":"bad pattern B"})");
  EXPECT_EQ(last_tool_result(kind_run.requests[3]),
            "submit_pattern_repair rejected: validate_pattern must succeed before "
            "submit_pattern_repair");
  std::vector<std::string> log;
  std::ifstream in(dir / "validator.log");
  for (std::string line; std::getline(in, line);)
    log.push_back(line);
  // Three validations and two submissions leave three entries, so a submission does not run the
  // validator again but relies on the remembered outcome.
  ASSERT_EQ(log.size(), 3u);
  Json first = x::json::parse(log[0]);
  EXPECT_EQ(x::json::to_string(first.at("argv")),
            x::json::to_string(Json::array(
                {dir / "validator.py", "dump", "--expr", "A", "--strict-check", "--exit-code"})));
  // Both sides are made canonical because `getcwd` reports a path with symbolic links resolved,
  // while the temporary directory's path may contain one.
  EXPECT_EQ(fs::canonical(first.at("cwd").as_string()), fs::canonical(dir / "ws"));
  EXPECT_TRUE(first.at("stdin_eof").as_bool());
  EXPECT_EQ(x::json::to_string(first.at("keys")), "[]");
}

TEST(KindCommand, PatternValidationUnavailable) {
  struct Case {
    std::string name;
    // No value means the variable is not set at all, which differs from being set to something
    // unusable.
    std::optional<std::string> config;
  };
  // The last entry is well-formed and fails only when the program is started; the others fail
  // before that. The model is told the same sentence in each case, and validation that could not
  // run does not count as a success, so the submission after it is rejected.
  const Case cases[] = {
      {"unset", std::nullopt},
      {"blank command", R"({"command":"  ","prefix_args":[]})"},
      {"no prefix_args", R"({"command":"/usr/bin/python3"})"},
      {"malformed", R"({"command":)"},
      {"missing program", R"({"command":"/nonexistent/validator","prefix_args":[]})"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ProgramOptions options = base_options();
    // Removes a value that the environment of the test itself might hold, which would otherwise
    // defeat the `unset` case.
    options.unset_env.push_back("HALYARD_PATTERN_REPAIR_VALIDATOR");
    if (c.config) options.set_env["HALYARD_PATTERN_REPAIR_VALIDATOR"] = *c.config;
    KindRun kind_run =
        run_kind(dir, "pattern-repair", Json::object({{"pattern", "p"}, {"instruction", "i"}}),
                 {tool_reply("c1", "validate_pattern", validate_call("A")),
                  tool_reply("c2", "submit_pattern_repair",
                             Json::object({{"candidate_pattern", "A"}, {"message", ""}})),
                  text_reply("gave up")},
                 options);
    EXPECT_EQ(kind_run.run.status, 1) << c.name;
    EXPECT_EQ(kind_run.result.at("status").as_string(), "no_report") << c.name;
    ASSERT_EQ(kind_run.requests.size(), 3u) << c.name;
    EXPECT_EQ(last_tool_result(kind_run.requests[1]), "Pattern validation is unavailable.")
        << c.name;
    EXPECT_EQ(last_tool_result(kind_run.requests[2]),
              "submit_pattern_repair rejected: validate_pattern must succeed before "
              "submit_pattern_repair")
        << c.name;
  }
}

}  // namespace kinds_command_test
