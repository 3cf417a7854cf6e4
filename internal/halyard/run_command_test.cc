// `halyard run` as a user and a parent process meet it: the real program against the scripted
// chat-completions fake, with its standard streams, exit status and result file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_session/store.h"
#include "agent_subrun/child_session.h"
#include "testing/git.h"
#include "testing/loop.h"
#include "testing/run_program.h"
#include "testing/signals_at_start.h"
#include "x/json.h"

namespace run_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::ProgramOptions;
using testing_support::ProgramRun;
using testing_support::TempDir;
using x::json::Json;

TEST(RunCommand, OneStepAnswerGoesToStandardOutputEndTrimmed) {
  TempDir dir;
  fake_chat::Server server(script({text_reply("  hi \n\n")}), dir.path);
  std::string result = dir / "result.json";
  ProgramRun run =
      halyard(concat({"run", "--dir", dir / "ws", "--no-session", "--result-file", result},
                     concat(model_args(server), {"say", "hi"})),
              base_options());
  EXPECT_EQ(run.status, 0) << run.err;
  // The leading blanks stay, the trailing ` \n\n` is cut and a single newline is added, so `  hi
  // \n\n` is printed as `  hi\n`.
  EXPECT_EQ(run.out, "  hi\n");
  // The comparison is byte for byte, so the key order, the compact form and the final newline are
  // all part of what a parent process can rely on. The answer is kept here untrimmed, unlike on
  // standard output.
  EXPECT_EQ(read_file(result),
            "{\"version\":1,\"status\":\"completed\",\"output\":{\"answer\":\"  hi \\n\\n\"},"
            "\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2,\"total_tokens\":7,"
            "\"prompt_cache_hit_tokens\":0,\"prompt_cache_miss_tokens\":0},\"steps\":1}\n");
  // The task reached the model as the user's message; the one-shot run made no session.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("say hi"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "ws/.halyard"));
}

TEST(RunCommand, MultiStepRunWithPlanAndFinish) {
  TempDir dir;
  // The plan's step is still in progress when `finish` arrives in the next reply; the run
  // completes all the same.
  Json plan = Json::object(
      {{"steps", Json::array({Json::object({{"title", "look"}, {"status", "in_progress"}})})}});
  fake_chat::Server server(
      script({tool_reply("c1", "plan", plan),
              tool_reply("c2", "finish", Json::object({{"answer", "done it"}}))}),
      dir.path);
  std::string result = dir / "result.json";
  ProgramRun run =
      halyard(concat({"run", "--dir", dir / "ws", "--session", "s1", "--result-file", result},
                     concat(model_args(server), {"work"})),
              base_options());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "done it\n");
  Json value = result_of(result);
  EXPECT_EQ(value.at("status").as_string(), "completed");
  EXPECT_EQ(value.at("output").at("answer").as_string(), "done it");
  EXPECT_EQ(value.at("session").as_string(), "s1");
  EXPECT_EQ(value.at("steps").as_int64(), 2);
  // The usage covers both model requests together: 16 prompt tokens out of 22 leave 6 for the
  // completions.
  EXPECT_EQ(value.at("usage").at("total_tokens").as_int64(), 22);
  EXPECT_EQ(value.at("usage").at("prompt_tokens").as_int64(), 16);
  // The session id occurs twice in the path, as the directory's name and inside the log's file
  // name.
  EXPECT_TRUE(fs::exists(dir / "ws/.halyard/sessions/s1/halyard_session-s1.jsonl"));
  // A `finish` call ends the run by itself: two scripted replies, two requests, and no third one
  // to ask for a closing text.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(RunCommand, StepLimitEndsWithRunDidNotComplete) {
  TempDir dir;
  Json plan = Json::object({{"steps", Json::array()}});
  // One scripted reply is enough, because a limit of 1 must stop the run before it asks the model
  // again.
  fake_chat::Server server(script({tool_reply("c1", "plan", plan)}), dir.path);
  std::string result = dir / "result.json";
  ProgramRun run = halyard(concat({"run", "--dir", dir / "ws", "--no-session", "--max-steps", "1",
                                   "--result-file", result},
                                  concat(model_args(server), {"work"})),
                           base_options());
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.ends_with("error: run did not complete: max steps exhausted\n")) << run.err;
  // Running out of steps still writes a result file. The status says everything here, so there is
  // no `reason`, unlike in a failed or interrupted result.
  Json value = result_of(result);
  EXPECT_EQ(value.at("status").as_string(), "max_steps_exhausted");
  EXPECT_EQ(value.find("reason"), nullptr);
  EXPECT_EQ(value.at("steps").as_int64(), 1);
}

TEST(RunCommand, ResumedSessionCountsOnlyItsOwnTurn) {
  TempDir dir;
  fake_chat::Server server(script({text_reply("first"), text_reply("second")}), dir.path);
  // The list ends with `--result-file` on purpose: each run appends its own path first, and that
  // path must come directly after the flag.
  std::vector<std::string> args{"run", "--dir", dir / "ws", "--session", "s1", "--result-file"};
  ProgramRun one = halyard(
      concat(concat(args, {dir / "r1.json"}), concat(model_args(server), {"a"})), base_options());
  ASSERT_EQ(one.status, 0) << one.err;
  ProgramRun two = halyard(
      concat(concat(args, {dir / "r2.json"}), concat(model_args(server), {"b"})), base_options());
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(two.out, "second\n");
  Json value = result_of(dir / "r2.json");
  // The counters start afresh on resume: one step and 5 + 2 = 7 tokens for this turn, not the 2
  // steps and 14 tokens of both turns together.
  EXPECT_EQ(value.at("steps").as_int64(), 1);
  EXPECT_EQ(value.at("usage").at("total_tokens").as_int64(), 7);
  // The second request carried the first turn.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_NE(server.requests()[1].find("first"), std::string::npos);
  std::string log = read_file(dir / "ws/.halyard/sessions/s1/halyard_session-s1.jsonl");
  // Both turns share one log of 1 + 6 = 7 lines. A resume that wrote the first turn again, or
  // replaced the file, would change the count.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1 + 6) << log;
}

TEST(RunCommand, TheSessionRootStaysOutOfTheProjectsGit) {
  struct Case {
    const char* name;
    // The root's .gitignore before the run; none: the root does not exist yet.
    std::optional<std::string> ignore_before;
    std::string ignore_after;
  };
  const std::vector<Case> cases = {
      {"a root the run makes ignores what the run keeps there", std::nullopt,
       agent_session::store::session_root_ignore_text()},
      {"the user's own ignore file is kept", "# mine\n*\n", "# mine\n*\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fake_chat::Server server(script({text_reply("done")}), dir.path);
    std::string ws = dir / "ws";
    fs::create_directories(ws);
    testing_support::git(ws, {"init", "-q"});
    // With a file committed and nothing else in the tree, git's status is empty before the run, so
    // whatever it lists afterwards comes from the run.
    std::ofstream(ws + "/main.bd") << "fn main() {}\n";
    testing_support::git(ws, {"add", "-A"});
    testing_support::git(ws, {"commit", "-q", "-m", "start"});
    if (c.ignore_before) {
      fs::create_directories(ws + "/.halyard");
      std::ofstream(ws + "/.halyard/.gitignore") << *c.ignore_before;
    }
    ProgramRun run =
        halyard(concat({"run", "--dir", ws}, concat(model_args(server), {"go"})), base_options());
    ASSERT_EQ(run.status, 0) << run.err;
    // Without this check an empty git status would prove nothing, since a run that stored no
    // session would pass as well.
    ASSERT_TRUE(fs::exists(ws + "/.halyard/sessions"));
    // `--untracked-files=all` lists single files instead of folding them into their directory. The
    // empty answer therefore covers the sessions and the root's `.gitignore` as well.
    EXPECT_EQ(testing_support::git(ws, {"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_EQ(read_file(ws + "/.halyard/.gitignore"), c.ignore_after);
  }
}

TEST(RunCommand, EchoPresetAnswersItsInputWithoutASession) {
  TempDir dir;
  ProgramOptions options = base_options();
  // The request travels on standard input and no model arguments are given: the echo preset copies
  // `input` to `output` without a model, so the test starts no fake server.
  options.stdin_text = R"({"version":1,"request_id":"r7","kind":"echo","input":{"a":[1,2]}})";
  std::string result = dir / "result.json";
  ProgramRun run = halyard(
      {"run", "--dir", dir / "ws", "--input-format", "json", "--result-file", result}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  // A preset's answer goes to the result file alone; standard output stays empty even on success.
  EXPECT_EQ(run.out, "");
  // The request's `request_id` and `kind` come back so that the caller can match the answer to its
  // request. No steps or usage appear, as no model was asked.
  EXPECT_EQ(read_file(result),
            "{\"version\":1,\"request_id\":\"r7\",\"kind\":\"echo\",\"status\":\"completed\","
            "\"output\":{\"a\":[1,2]}}\n");
  EXPECT_FALSE(fs::exists(dir / "ws/.halyard/sessions"));
}

TEST(RunCommand, RequestAndFlagErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    // This is the start of the message, not all of it: standard error must contain it after
    // `error: `, and the result's `reason` must begin with it. That lets a row stop at `not JSON:
    // ` and leave the parser's own words open.
    std::string error;
    std::string request_id;  // expected in the result file, "" for none
  };
  // The rows also fix which complaint comes first. A flag conflict is reported even when the
  // request is a bare `{}`, and a blank explore query is refused before the missing API key, which
  // a query of `q` does reach. Blank words such as ` ` and an empty argument do not count as a
  // task on the command line, so that row gets as far as parsing standard input.
  const Case cases[] = {
      {{"--input-format", "JSON"}, "", "--input-format must be text or json, not JSON", ""},
      {{"--cancel-on-stdin-eof"}, "", "--cancel-on-stdin-eof needs --input-format json", ""},
      {{"--no-session", "--session", "s"},
       "",
       "--no-session contradicts --session; pick one behavior",
       ""},
      {{"--inspect", "--no-session", "--input-format", "json"},
       "{}",
       "--inspect shows the run's session; it cannot be combined with --no-session",
       ""},
      {{"--approval", "ask", "t"},
       "",
       "--approval ask needs a controller to ask: this command reads no commands, so use never "
       "(refuse escalation) or always (grant it unasked)",
       ""},
      {{"--review-deadline", "0", "t"},
       "",
       "--review-deadline must be a positive integer, got: 0",
       ""},
      {{"--kind", "echo", "t"},
       "",
       "--kind needs --input-format json: a preset reads a JSON request",
       ""},
      {{}, "", "task description is required for agent runs", ""},
      {{"--input-format", "json", "task"},
       "{}",
       "a task on the command line cannot be combined with --input-format json",
       ""},
      {{"--input-format", "json", " ", ""}, "not json", "the request on stdin is not JSON: ", ""},
      {{"--input-format", "json"},
       R"({"version":2,"request_id":"q2","input":{}})",
       "unsupported request version 2",
       "q2"},
      {{"--input-format", "json"},
       R"({"version":1,"schema":1,"input":{}})",
       "this engine does not support the request's `schema`",
       ""},
      {{"--input-format", "json"}, R"({"version":1})", "malformed request: `input`", ""},
      {{"--input-format", "json", "--kind", "explore"},
       R"({"version":1,"kind":"review","input":{}})",
       "--kind explore does not match the request's kind review",
       ""},
      {{"--input-format", "json"},
       R"({"version":1,"kind":"Explore","input":{}})",
       "unknown kind: Explore",
       ""},
      {{"--input-format", "json"},
       R"({"version":1,"input":{"task":"  "}})",
       "a general request's input needs a non-empty `task`",
       ""},
      {{"--input-format", "json"},
       R"({"version":1,"kind":"explore","input":{"query":" "}})",
       "explore requires a non-empty query",
       ""},
      {{"--input-format", "json", "--review-gate"},
       R"({"version":1,"kind":"echo","input":1})",
       "--review-gate applies to general runs, not presets",
       ""},
      {{"--input-format", "json"},
       R"({"version":1,"kind":"explore","input":{"query":"q"}})",
       "an API key is required for deepseek-flash: pass --api-key",
       ""},
      {{"--input-format", "json", "--no-session", "--claim", ""},
       R"({"version":1,"kind":"echo","input":1})",
       "--claim names a claimed session, so it needs --session",
       ""},
      {{"--claim", "tok", "t"},
       "",
       "--claim is for a --kind run: the general agent starts its own session",
       ""},
      {{"t"}, "", "an API key is required for deepseek-flash: pass --api-key", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ProgramOptions options = base_options();
    options.stdin_text = c.stdin_text;
    std::string result = dir / "result.json";
    ProgramRun run =
        halyard(concat({"run", "--dir", dir / "ws", "--result-file", result}, c.args), options);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("error: " + c.error), std::string::npos) << run.err;
    // These are refusals before any run begins, so the wording kept for a run that started and
    // then ended early must not appear.
    EXPECT_EQ(run.err.find("run did not complete"), std::string::npos) << run.err;
    // A result file is written even when the flags or the request are refused, so a parent can
    // read the reason there instead of parsing standard error.
    Json value = result_of(result);
    EXPECT_EQ(value.at("status").as_string(), "failed");
    EXPECT_TRUE(value.at("reason").as_string().starts_with(c.error)) << c.error;
    // The unsupported-version row is the one whose request carries an id, and that id must come
    // back although the request itself is refused.
    if (c.request_id.empty()) {
      EXPECT_EQ(value.find("request_id"), nullptr);
    } else {
      EXPECT_EQ(value.at("request_id").as_string(), c.request_id);
    }
  }
}

TEST(RunCommand, ResultFileAndRootRules) {
  TempDir dir;
  fs::create_directories(dir / "root/sub");
  fs::create_directories(dir / "rootx");
  // The link gives `root` a second name outside itself, to show that paths are compared after
  // symbolic links are resolved.
  fs::create_directory_symlink(dir / "root", dir / "link");
  std::ofstream(dir / "root/taken.json") << "old";
  ProgramOptions options = base_options();
  options.stdin_text = R"({"version":1,"kind":"echo","input":1})";
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" for success
  };
  // The message names the resolved root, so the expected text has to be resolved too; the
  // temporary directory may itself lie behind a link.
  std::string root = fs::canonical(dir / "root").string();
  // `rootx/a.json` begins with the same characters as `root` but lies beside it, so a plain
  // string-prefix test would wrongly let it in. `link/d.json` looks as if it were outside and is
  // accepted, because it resolves into `root`. With a result root set, an existing file is refused
  // rather than replaced. A result root without a result file is allowed.
  const Case cases[] = {
      {{"--result-file", "  "}, "--result-file needs a path"},
      {{"--result-file", dir / "root/a.json", "--result-root", " "},
       "--result-root needs a directory"},
      {{"--result-file", dir / "root/a.json", "--result-root", dir / "none"},
       "--result-root is not a directory: "},
      {{"--result-file", dir / "none/a.json", "--result-root", dir / "root"},
       "--result-file's directory does not exist: "},
      {{"--result-file", dir / "rootx/a.json", "--result-root", dir / "root"},
       "--result-file must be inside --result-root " + root},
      {{"--result-file", dir / "root/taken.json", "--result-root", dir / "root"},
       "--result-file must name a new file: " + (dir / "root/taken.json") + " already exists"},
      {{"--result-file", dir / "root/b.json", "--result-root", dir / "root"}, ""},
      {{"--result-file", dir / "root/sub/c.json", "--result-root", dir / "root"}, ""},
      {{"--result-file", dir / "link/d.json", "--result-root", dir / "root"}, ""},
      {{"--result-root", dir / "root"}, ""},
  };
  // All rows share one directory tree, so each accepted row names a file of its own; a repeated
  // name would be refused as already existing.
  for (const Case& c : cases) {
    ProgramRun run =
        halyard(concat({"run", "--dir", dir / "ws", "--input-format", "json"}, c.args), options);
    if (c.error.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find("error: " + c.error), std::string::npos) << run.err << c.error;
    }
  }
  EXPECT_EQ(read_file(dir / "root/taken.json"), "old");
  EXPECT_EQ(result_of(dir / "root/sub/c.json").at("output").as_int64(), 1);
  // The file asked for as `link/d.json` is found under its real name in `root`.
  EXPECT_EQ(result_of(dir / "root/d.json").at("output").as_int64(), 1);
  // Neither the accepted nor the refused rows may leave a temporary file behind anywhere under the
  // root.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir / "root"))
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
}

TEST(RunCommand, StaleResultFileIsRemovedButNeverADirectory) {
  TempDir dir;
  std::ofstream(dir / "stale.json") << "stale";
  // A check that fails before the run starts leaves the file alone.
  ProgramRun early = halyard(
      {"run", "--result-file", dir / "stale.json", "--result-root", " ", "t"}, base_options());
  // The blank `--result-root` is refused while the paths are still being checked, before the old
  // file is touched.
  EXPECT_EQ(early.status, 1);
  EXPECT_EQ(read_file(dir / "stale.json"), "stale");
  // A failing run replaces it with its own result.
  ProgramRun run = halyard({"run", "--dir", dir / "ws", "--result-file", dir / "stale.json", "t"},
                           base_options());
  EXPECT_EQ(run.status, 1);
  // This command has no model arguments, so the run fails for want of an API key, and the old text
  // has to give way to that failure.
  EXPECT_EQ(result_of(dir / "stale.json").at("status").as_string(), "failed");
  fs::create_directory(dir / "dir.json");
  ProgramRun on_dir =
      halyard({"run", "--dir", dir / "ws", "--result-file", dir / "dir.json", "t"}, base_options());
  EXPECT_EQ(on_dir.status, 1);
  // The whole of standard error is compared: one line and nothing after it. The directory is
  // neither removed nor replaced.
  EXPECT_EQ(on_dir.err, "error: --result-file is a directory: " + dir / "dir.json" + "\n");
  EXPECT_TRUE(fs::is_directory(dir / "dir.json"));
}

// A child started as a parent starts a delegated run: its standard input stays open until the
// test closes it. SIGINT, SIGTERM and SIGHUP start at their default action whatever the test
// runner ignores, except those in `ignored`, which start ignored (as under nohup, or for a
// background start from a non-interactive shell).
struct Child {
  // Holds -1 again once `wait` has reaped the process, which keeps the destructor from signalling
  // a number that the system may have given to another process.
  pid_t pid = -1;
  // The write end of the pipe that is the child's standard input, owned here, and -1 once closed.
  int input = -1;
  std::string out_path, err_path;

  Child(const std::vector<std::string>& args, const std::string& dir, const std::string& name,
        const std::vector<int>& ignored = {}) {
    int pipe_fds[2];
    // O_CLOEXEC keeps the pipe's ends out of every program started later. If another child
    // inherited this write end, closing it here would not give the reader its end of input. The
    // `dup2` below makes descriptor 0 without that flag, so the child still gets its standard
    // input.
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    out_path = dir + "/" + name + ".out";
    err_path = dir + "/" + name + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    // Output goes to files rather than pipes, so a child that prints a lot cannot block while the
    // test is busy elsewhere and reads nothing.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> words{HALYARD_EXE};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers refer into the strings of `words`, so that list must be complete before the
    // first one is taken: a later insertion could move the strings. `envp` depends on `env_text`
    // in the same way.
    std::vector<char*> argv;
    for (std::string& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string line(*entry);
      // Settings from the shell that runs the tests must not steer the child. `DEEPSEEK=` with its
      // equals sign matches just that one variable, while `HALYARD_` drops every variable whose
      // name begins so.
      if (line.starts_with("DEEPSEEK=") || line.starts_with("HALYARD_")) continue;
      env_text.push_back(line);
    }
    std::vector<char*> envp;
    for (std::string& line : env_text)
      envp.push_back(line.data());
    envp.push_back(nullptr);
    {
      // The signal setup has to exist while `posix_spawn` reads its attributes and is wanted for
      // nothing else, so the block ends it right after the start.
      testing_support::SignalsAtStart signals(ignored);
      EXPECT_EQ(
          posix_spawn(&pid, HALYARD_EXE, &actions, signals.attributes(), argv.data(), envp.data()),
          0);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    input = pipe_fds[1];
  }
  // Cleans up after a test that stops early at a failed ASSERT: the child is killed and reaped, so
  // that it neither keeps running nor stays a zombie. After `wait` only the input is left to
  // close.
  ~Child() {
    close_input();
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The text must go into the pipe in a single write, so a short write counts as a failure. The
  // ASSERT leaves this method but not the test that called it. The caller supplies the newline
  // that ends a request.
  void write(const std::string& text) {
    ASSERT_EQ(::write(input, text.data(), text.size()), ssize_t(text.size()));
  }
  // May be called repeatedly: the descriptor is set to -1, so the destructor does not close a
  // number that has been reused since.
  void close_input() {
    if (input >= 0) ::close(input);
    input = -1;
  }
  // Exit status, or 128 + signal.
  int wait() {
    // Blocks until the child ends and leaves its input open, so a child that waits for the end of
    // input needs `close_input` first. A child ended by SIGINT, number 2, gives 128 + 2 = 130.
    // Send signals through `pid` before this call: afterwards it is -1, which `kill` takes to mean
    // every process the caller may signal.
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    pid = -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  // Reads the file as it stands at this moment; the text is complete only once `wait` has
  // returned.
  std::string err() const { return read_file(err_path); }
  std::string out() const { return read_file(out_path); }
};

// Whether `ready` comes to hold; false only after two minutes, far beyond what the slowest
// machine needs.
template <class Ready>
bool eventually(Ready ready) {
  // 12000 rounds of 10 ms make the 120 seconds. The condition is tried before the first sleep, so
  // one that already holds costs no delay.
  for (int i = 0; i < 12000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Makes a reply that the fake keeps back under `tag`. Tests wait for `arrived(tag)` to know that
// the run is in the middle of a model request, act on it there, and then call `release(tag)`.
std::string held_reply(const std::string& tag, const std::string& content) {
  return fake_chat::held(text_reply(content), tag);
}

TEST(RunCommand, DelegatedRunReadsOneRequestLineAndKeepsItsInputOpen) {
  TempDir dir;
  fake_chat::Server server(script({text_reply("child answer")}), dir.path);
  Child child(concat({"run", "--input-format", "json", "--cancel-on-stdin-eof", "--dir", dir / "ws",
                      "--result-file", dir / "r.json", "--session", "c1"},
                     model_args(server)),
              dir.path, "child");
  // The input is not closed after this line. That the child still finishes shows that it takes the
  // request at the newline and does not wait for the end of input.
  child.write(R"({"version":1,"request_id":"d1","input":{"task":"  do it  "}})"
              "\n");
  EXPECT_EQ(child.wait(), 0) << child.err();
  EXPECT_EQ(child.out(), "child answer\n");
  Json value = result_of(dir / "r.json");
  EXPECT_EQ(value.at("request_id").as_string(), "d1");
  EXPECT_EQ(value.at("session").as_string(), "c1");
  // The task reaches the model trimmed: `  do it  ` arrives as `do it`, so the form with two
  // leading blanks must not be found.
  EXPECT_NE(server.requests()[0].find("do it"), std::string::npos);
  EXPECT_EQ(server.requests()[0].find("  do it"), std::string::npos);
  // A delegated run starts a new session: the same id again is refused.
  Child again(concat({"run", "--input-format", "json", "--cancel-on-stdin-eof", "--dir", dir / "ws",
                      "--session", "c1"},
                     model_args(server)),
              dir.path, "again");
  again.write(R"({"version":1,"input":{"task":"x"}})"
              "\n");
  // The refusal concerns delegated runs; without delegation a second run with the same `--session`
  // resumes it.
  EXPECT_EQ(again.wait(), 1);
  EXPECT_EQ(again.err(), "error: a delegated run starts a new session, and c1 already exists\n");
}

TEST(RunCommand, ClosingADelegatedRunsInputInterruptsIt) {
  TempDir dir;
  fake_chat::Server server(script({held_reply("h1", "late")}), dir.path);
  Child child(concat({"run", "--input-format", "json", "--cancel-on-stdin-eof", "--dir", dir / "ws",
                      "--no-session", "--result-file", dir / "r.json"},
                     model_args(server)),
              dir.path, "child");
  child.write(R"({"version":1,"input":{"task":"slow"}})"
              "\n");
  // The input may be closed only once the request has reached the model. Closed earlier, it could
  // end before the run had read its request, which is a different error.
  ASSERT_TRUE(eventually([&] { return server.arrived("h1"); }));
  child.close_input();
  EXPECT_EQ(child.wait(), 1);
  Json value = result_of(dir / "r.json");
  // An interruption through the input is an orderly end: the result file is written, with a reason
  // that the last line on standard error repeats. A run ended by a signal leaves no result file.
  EXPECT_EQ(value.at("status").as_string(), "interrupted");
  EXPECT_TRUE(child.err().ends_with(
      "error: run did not complete: interrupted: " + value.at("reason").as_string() + "\n"))
      << child.err();
  // Released after the child has exited, so the reply `late` cannot have completed the run before
  // the interruption took effect.
  server.release("h1");
}

TEST(RunCommand, SecondDelegatedGeneralRunInOneWorkspaceIsRefused) {
  TempDir dir;
  fake_chat::Server server(script({held_reply("h1", "one")}), dir.path);
  fs::create_directories(dir / "ws");
  // The refusal names the resolved workspace path, so the expected text is built from the
  // canonical form.
  std::string ws = fs::canonical(dir / "ws").string();
  // Both runs use the same arguments without a session, so the workspace is the one thing they can
  // clash over.
  std::vector<std::string> args = concat(
      {"run", "--input-format", "json", "--cancel-on-stdin-eof", "--dir", ws, "--no-session"},
      model_args(server));
  Child first(args, dir.path, "first");
  first.write(R"({"version":1,"input":{"task":"a"}})"
              "\n");
  // The first run is known to be at work in the workspace once its model request has arrived.
  // Started sooner, the second could get there first and the roles would swap.
  ASSERT_TRUE(eventually([&] { return server.arrived("h1"); }));
  Child second(args, dir.path, "second");
  second.write(R"({"version":1,"input":{"task":"b"}})"
               "\n");
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.err(), "error: another delegated general run is already working in " + ws +
                              "; run a worker for parallel writes\n");
  // Presets take no lease.
  Child echo(concat({"run", "--input-format", "json", "--cancel-on-stdin-eof", "--dir", ws}, {}),
             dir.path, "echo");
  echo.write(R"({"version":1,"kind":"echo","input":2})"
             "\n");
  EXPECT_EQ(echo.wait(), 0) << echo.err();
  server.release("h1");
  // The refused second run and the echo must leave the first one undisturbed, so it still delivers
  // its held answer.
  EXPECT_EQ(first.wait(), 0) << first.err();
  EXPECT_EQ(first.out(), "one\n");
}

TEST(RunCommand, TwoDelegatedEchoRunsSideBySide) {
  TempDir dir;
  std::vector<std::string> base{"run",   "--input-format", "json", "--cancel-on-stdin-eof",
                                "--dir", dir / "ws"};
  // Both processes exist before either gets its request, so they share the workspace at the same
  // time; separate result files show that neither takes the other's input.
  Child a(concat(base, {"--result-file", dir / "a.json"}), dir.path, "a");
  Child b(concat(base, {"--result-file", dir / "b.json"}), dir.path, "b");
  a.write(R"({"version":1,"kind":"echo","input":"A"})"
          "\n");
  b.write(R"({"version":1,"kind":"echo","input":"B"})"
          "\n");
  EXPECT_EQ(a.wait(), 0) << a.err();
  EXPECT_EQ(b.wait(), 0) << b.err();
  EXPECT_EQ(result_of(dir / "a.json").at("output").as_string(), "A");
  EXPECT_EQ(result_of(dir / "b.json").at("output").as_string(), "B");
}

TEST(RunCommand, DelegatedRunRefusesOptionsItsParentDidNotGrant) {
  TempDir dir;
  for (std::string option :
       {"--review-gate", "--inspect", "--deepseek-api-key=k", "--mcp-config=m"}) {
    // No request is ever sent, yet the error is about the option and not about the closed input,
    // so the options are checked before standard input is read.
    Child child({"run", "--input-format", "json", "--cancel-on-stdin-eof", option}, dir.path, "c");
    child.close_input();
    EXPECT_EQ(child.wait(), 1);
    // Cuts the bare name out of the option. For `--deepseek-api-key=k` the equals sign is at 18,
    // so 16 characters from position 2 give `deepseek-api-key`. Without an equals sign the length
    // becomes huge and `substr` stops at the end of the text, giving `inspect` for `--inspect`.
    // The expected message therefore names the option without its value.
    std::string name = option.substr(2, option.find('=') - 2);
    EXPECT_EQ(child.err(), "error: a delegated run (--cancel-on-stdin-eof) does not take --" +
                               name + ": it gets only what its parent's launch grants\n");
  }
  // The counterpart with permitted options: now the end of input is what the run complains about.
  Child empty({"run", "--input-format", "json", "--cancel-on-stdin-eof", "--dir", dir / "ws"},
              dir.path, "empty");
  empty.close_input();
  EXPECT_EQ(empty.wait(), 1);
  EXPECT_EQ(empty.err(), "error: stdin closed before a request arrived\n");
}

TEST(RunCommand, InterruptDuringARunKillsItBySigintWithoutAResultFile) {
  TempDir dir;
  fake_chat::Server server(script({held_reply("h1", "never")}), dir.path);
  Child child(concat({"run", "--dir", dir / "ws", "--no-session", "--result-file", dir / "r.json"},
                     concat(model_args(server), {"t"})),
              dir.path, "child");
  // The signal has to hit a run that is waiting for its model, not one that is still starting up.
  ASSERT_TRUE(eventually([&] { return server.arrived("h1"); }));
  ::kill(child.pid, SIGINT);
  // The status is 128 + 2 = 130. Unlike closing a delegated run's input, the signal leaves neither
  // a result file nor the closing message about an incomplete run.
  EXPECT_EQ(child.wait(), 128 + SIGINT);
  EXPECT_FALSE(fs::exists(dir / "r.json"));
  EXPECT_EQ(child.err().find("run did not complete"), std::string::npos) << child.err();
  server.release("h1");
}

// A run started with a signal ignored (SIGHUP under nohup, SIGINT for a background start from a
// non-interactive shell) is not ended by that signal: it goes on to its answer. The other signal,
// not ignored, ends it by that signal, without a result file.
TEST(RunCommand, SignalIgnoredAtTheStartDoesNotEndTheRun) {
  // The two signals swap roles in the second round, so each is seen once as the ignored one and
  // once as the one that ends the run.
  for (auto [ignored, other] : {std::pair{SIGHUP, SIGINT}, std::pair{SIGINT, SIGHUP}}) {
    SCOPED_TRACE(ignored);
    TempDir dir;
    fake_chat::Server server(script({held_reply("h1", "went on")}), dir.path);
    Child child(
        concat({"run", "--dir", dir / "ws", "--no-session", "--result-file", dir / "r.json"},
               concat(model_args(server), {"t"})),
        dir.path, "child", {ignored});
    ASSERT_TRUE(eventually([&] { return server.arrived("h1"); }));
    ::kill(child.pid, ignored);
    // The reply is held until the signal has been sent, so the run cannot have finished before it.
    server.release("h1");
    EXPECT_EQ(child.wait(), 0) << child.err();
    EXPECT_EQ(child.out(), "went on\n");
    EXPECT_EQ(result_of(dir / "r.json").at("status").as_string(), "completed");

    // The second half needs a run that would not end by itself, so it gets its own server and a
    // reply that stays held until the child is gone.
    fake_chat::Server held(script({held_reply("h2", "never")}), dir.path);
    Child ended(
        concat({"run", "--dir", dir / "ws2", "--no-session", "--result-file", dir / "e.json"},
               concat(model_args(held), {"t"})),
        dir.path, "ended", {ignored});
    ASSERT_TRUE(eventually([&] { return held.arrived("h2"); }));
    ::kill(ended.pid, ignored);
    ::kill(ended.pid, other);
    // The ignored signal is sent first and the other one second; the status tells which of them
    // took effect. It is 128 + 2 = 130 when SIGHUP is ignored and 128 + 1 = 129 when SIGINT is.
    EXPECT_EQ(ended.wait(), 128 + other);
    EXPECT_FALSE(fs::exists(dir / "e.json"));
    EXPECT_EQ(ended.err().find("run did not complete"), std::string::npos) << ended.err();
    held.release("h2");
  }
}

}  // namespace

namespace {

// Writes a shell script to stand in for a real tool. The interpreter's path is absolute, so the
// script also runs when PATH has no system directories.
void write_program(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

TEST(RunCommand, InspectShowsTheSessionInTheViewerAndOpensTheBrowser) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  write_program(dir / "bin/tarnx", "echo \"$@\" > '" + dir / "tarnx.args" + "'\n/usr/bin/env > '" +
                                       dir / "tarnx.env" +
                                       "'\necho starting\necho 'halyard viz: open "
                                       "http://127.0.0.1:1/ now'\n");
  write_program(dir / "browser", "echo \"$@\" > '" + dir / "browser.args" + "'\n");
  fake_chat::Server server(script({text_reply("seen"), text_reply("seen again")}), dir.path);
  for (std::string path : {dir / "bin:/usr/bin:/bin", dir / "bin"}) {
    ProgramOptions options = base_options();
    options.set_env["PATH"] = path;
    options.set_env["BROWSER"] = dir / "browser";
    // The providers' keys stay with halyard; the viewer is started without them.
    options.set_env["DEEPSEEK"] = "sk-deepseek-secret";
    options.set_env["KIMI"] = "sk-kimi-secret";
    options.set_env["GLM"] = "sk-glm-secret";
    // Removes the first round's record; otherwise the last check of the second round could pass on
    // the old file.
    fs::remove(dir / "browser.args");
    ProgramRun run = halyard(concat({"run", "--dir", dir / "ws", "--session", "s 1", "--inspect"},
                                    concat(model_args(server), {"t"})),
                             options);
    EXPECT_EQ(run.status, 0) << run.err;
    // The link is the announced address followed by `#s=` and the encoded session id: `s 1`
    // becomes `s%201`.
    std::string link = "http://127.0.0.1:1/#s=s%201";
    EXPECT_NE(run.err.find("watch live: " + link + "\nopened it in your default browser\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(read_file(dir / "tarnx.args"),
              "wrenfold/inspect@0.1.0 --ensure --watch --session-root " +
                  fs::canonical(dir / "ws").string() + "/.halyard\n");
    // Finding `PATH=` proves that the environment was really recorded; with an empty record the
    // search for the keys would succeed for nothing.
    const std::string viewer_env = read_file(dir / "tarnx.env");
    EXPECT_NE(viewer_env.find("PATH="), std::string::npos) << viewer_env;
    for (const char* secret : {"sk-deepseek-secret", "sk-kimi-secret", "sk-glm-secret"})
      EXPECT_EQ(viewer_env.find(secret), std::string::npos) << secret << "\n" << viewer_env;
    // The browser is a separate process that may still be writing when the run has ended, so its
    // record is polled for instead of read once.
    EXPECT_TRUE(eventually([&] { return read_file(dir / "browser.args") == link + "\n"; }));
  }
}

TEST(RunCommand, AViewerThatFailsLeavesOneLineAndTheRunGoesOn) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  // The failing line comes before a valid announce, and the first one decides, so no link may be
  // shown.
  write_program(dir / "bin/tarnx",
                "echo 'error: no toolchain'\necho 'halyard viz: open http://h/'\n");
  fake_chat::Server server(script({text_reply("answer"), text_reply("answer")}), dir.path);
  ProgramOptions options = base_options();
  options.set_env["PATH"] = dir / "bin:/usr/bin:/bin";
  ProgramRun run =
      halyard(concat({"run", "--dir", dir / "ws", "--inspect"}, concat(model_args(server), {"t"})),
              options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "answer\n");
  EXPECT_NE(run.err.find("could not start the session viewer (Failure(internal/halyard/run/viewer "
                         "FAILED: error: no toolchain)); the run goes on\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("watch live"), std::string::npos);

  // Neither nohup nor tarnx on PATH: one line with the second attempt's error.
  fs::remove(dir / "bin/tarnx");
  // With `/usr/bin` gone from PATH as well, the start itself fails, not the viewer's output. That
  // is another path to the same single line.
  options.set_env["PATH"] = dir / "bin";
  ProgramRun missing =
      halyard(concat({"run", "--dir", dir / "ws", "--inspect"}, concat(model_args(server), {"t"})),
              options);
  EXPECT_EQ(missing.status, 0) << missing.err;
  EXPECT_NE(
      missing.err.find("could not start the session viewer (OSError(\"@process.spawn_orphan()"),
      std::string::npos)
      << missing.err;
  // Equal first and last positions mean that the text occurs once, so the failed first attempt
  // adds no line of its own.
  EXPECT_EQ(missing.err.find("could not start"), missing.err.rfind("could not start"));
}

}  // namespace

namespace {

TEST(RunCommand, StepLimitPrecedence) {
  Json plan = Json::object({{"steps", Json::array()}});
  // The request's limit of 1 is the same in both rows; what changes is the setting it competes
  // with.
  std::string request = R"({"version":1,"input":{"task":"t"},"limits":{"max_steps":1}})";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int64_t steps;
  };
  const Case cases[] = {
      {{}, {{"HALYARD_MAX_STEPS", "2"}}, 1},  // the request's limit beats the environment
      {{"--max-steps", "2"}, {}, 2},          // the command line beats the request
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Two replies are scripted although the first row needs one: if the environment's limit of 2
    // won by mistake, the run would make a second step and the count would show it.
    fake_chat::Server server(
        script({tool_reply("c1", "plan", plan), tool_reply("c2", "plan", plan)}), dir.path);
    ProgramOptions options = base_options();
    options.stdin_text = request;
    for (const auto& [name, value] : c.env)
      options.set_env[name] = value;
    ProgramRun run =
        halyard(concat(concat({"run", "--dir", dir / "ws", "--no-session", "--input-format", "json",
                               "--result-file", dir / "r.json"},
                              c.args),
                       model_args(server)),
                options);
    EXPECT_EQ(run.status, 1);
    Json value = result_of(dir / "r.json");
    EXPECT_EQ(value.at("status").as_string(), "max_steps_exhausted");
    EXPECT_EQ(value.at("steps").as_int64(), c.steps);
  }
}

TEST(RunCommand, DelegatedRunIgnoresInheritedPromptAndMcpSettings) {
  TempDir dir;
  fake_chat::Server server(script({text_reply("clean")}), dir.path);
  ProgramOptions options = base_options();
  // Both settings name files that do not exist, so a run that tried to read one would name it in
  // its error.
  options.set_env["HALYARD_SYSTEM_PROMPT_FILE"] = dir / "missing-prompt.md";
  options.set_env["HALYARD_MCP_CONFIG"] = dir / "missing-mcp.json";
  options.stdin_text = R"({"version":1,"input":{"task":"t"}})";
  ProgramRun run = halyard(concat({"run", "--input-format", "json", "--cancel-on-stdin-eof",
                                   "--dir", dir / "ws", "--no-session"},
                                  model_args(server)),
                           options);
  // Standard input ends at once, so the run may be interrupted; it must not fail on the files.
  EXPECT_EQ(run.err.find("missing-prompt"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("missing-mcp"), std::string::npos) << run.err;
  // The same settings break a run that is not delegated.
  ProgramOptions plain = base_options();
  // The control for the checks above: it shows that the setting is really read outside a delegated
  // run, so its absence there means that it was ignored.
  plain.set_env["HALYARD_SYSTEM_PROMPT_FILE"] = dir / "missing-prompt.md";
  ProgramRun broken = halyard(
      concat({"run", "--dir", dir / "ws", "--no-session"}, concat(model_args(server), {"t"})),
      plain);
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("missing-prompt"), std::string::npos) << broken.err;
}

}  // namespace

namespace {

std::string claim_session(const std::string& root, const std::string& id) {
  std::string token;
  // The coroutine writes to `token` by reference, so the loop has to run it to its end before this
  // function returns the value.
  testing_support::run_in_loop([&]() -> async::Async<void> {
    agent_session::store::SessionStore store(root);
    agent_session::store::SessionClaim claim = co_await store.claim(agent_session::SessionId(id));
    // `std::get` throws if the claim came back as anything other than `Claimed`, so a failed setup
    // stops the test here instead of handing on an empty token.
    token = std::get<agent_session::store::SessionClaim::Claimed>(claim.value).token;
  });
  return token;
}

TEST(RunCommand, PresetRunsInAClaimedSession) {
  TempDir dir;
  fs::create_directories(dir / "ws");
  std::string root = dir / "ws/.halyard";
  std::string token = claim_session(root, "p-sr-1");
  std::string other = claim_session(root, "p-sr-2");
  ProgramOptions options = base_options();
  options.stdin_text = R"({"version":1,"kind":"echo","input":"hi"})";
  std::vector<std::string> base{"run", "--dir", dir / "ws", "--input-format", "json"};
  // A claim already creates the session, so without its token the id counts as taken.
  ProgramRun refused = halyard(concat(base, {"--session", "p-sr-1"}), options);
  EXPECT_EQ(refused.err, "error: a --kind run starts a new session, and p-sr-1 already exists\n");
  // The token belongs to `p-sr-1` and is offered for `p-sr-2`. A token opens just the session it
  // was issued for, and this attempt must not use up the first session's claim, which the next run
  // needs.
  ProgramRun wrong = halyard(concat(base, {"--session", "p-sr-2", "--claim", token}), options);
  EXPECT_EQ(wrong.err, "error: session p-sr-2 was claimed for another run\n");
  ProgramRun claimed = halyard(
      concat(base, {"--session", "p-sr-1", "--claim", token, "--result-file", dir / "r.json"}),
      options);
  EXPECT_EQ(claimed.status, 0) << claimed.err;
  // Echo records nothing: the claim stays accepted and the result names no session.
  EXPECT_TRUE(fs::exists(root + "/sessions/p-sr-1/claim.accepted"));
  EXPECT_EQ(result_of(dir / "r.json").find("session"), nullptr);
  // A claim can be taken once: the same token that worked a moment ago is refused now.
  ProgramRun again = halyard(concat(base, {"--session", "p-sr-1", "--claim", token}), options);
  EXPECT_EQ(again.err, "error: session p-sr-1 holds no claim; it was accepted already\n");
  (void)other;
}

// A launcher hands the token over in the environment: the command line of a child is readable by
// every local user.
TEST(RunCommand, PresetTakesItsClaimFromTheEnvironment) {
  TempDir dir;
  fs::create_directories(dir / "ws");
  const std::string root = dir / "ws/.halyard";
  // The counter is shared by everything in this test program. Setting it to 0 makes the next two
  // ids `p-sr-1` and `p-sr-2`, whichever tests ran before.
  agent_subrun::subrun_ids = 0;
  agent_subrun::ChildSession children{root, "p", 1};
  agent_subrun::ChildClaim first, second;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    first = co_await children.claim();
    second = co_await children.claim();
  });
  ASSERT_EQ(first.session, "p-sr-1");
  ASSERT_EQ(second.session, "p-sr-2");
  // The session root is passed explicitly and must be the directory in which the claims were made,
  // or the run would not find them.
  std::vector<std::string> base{"run",  "--dir",  dir / "ws", "--input-format",
                                "json", "--kind", "echo",     "--session-root",
                                root};
  ProgramOptions options = base_options();
  options.stdin_text = R"({"version":1,"request_id":"p-sr-2","kind":"echo","input":"hi"})"
                       "\n";

  options.set_env[agent_subrun::claim_env] = first.token;
  ProgramRun wrong = halyard(concat(base, {"--session", "p-sr-2"}), options);
  EXPECT_EQ(wrong.err, "error: session p-sr-2 was claimed for another run\n");
  // A wrong token leaves the claim in place, so its rightful run can still take it.
  EXPECT_TRUE(fs::exists(root + "/sessions/p-sr-2/claim.json"));

  options.set_env[agent_subrun::claim_env] = second.token;
  ProgramRun claimed =
      halyard(concat(base, {"--session", "p-sr-2", "--result-file", dir / "r.json"}), options);
  EXPECT_EQ(claimed.status, 0) << claimed.err;
  EXPECT_TRUE(fs::exists(root + "/sessions/p-sr-2/claim.accepted"));
  // Acceptance shows in the files: `claim.json` is gone and `claim.accepted` is there.
  EXPECT_FALSE(fs::exists(root + "/sessions/p-sr-2/claim.json"));
  EXPECT_EQ(result_of(dir / "r.json").at("status").as_string(), "completed");

  // --claim still works for callers that pass it, and wins over the environment.
  options.set_env[agent_subrun::claim_env] = "0123";
  // The environment now holds a value that matches no claim, so success can only come from the
  // flag. The request still has the id `p-sr-2`, which need not match the session `p-sr-1`.
  ProgramRun given =
      halyard(concat(base, {"--session", "p-sr-1", "--claim", first.token}), options);
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_TRUE(fs::exists(root + "/sessions/p-sr-1/claim.accepted"));
}

}  // namespace

namespace {

TEST(RunCommand, McpServerToolsReachTheModelAndAnswerCalls) {
  TempDir dir;
  // The key `fake` names the server and returns as the middle part of the tool name
  // `mcp__fake__echo`. The script's path is built from the source directory, so the test does not
  // depend on where it is started.
  Json config = Json::object(
      {{"mcpServers",
        Json::object(
            {{"fake", Json::object({{"command", "python3"},
                                    {"args", Json::array({std::string(HALYARD_SOURCE_DIR) +
                                                              "/tests/fake_mcp/fake_mcp.py",
                                                          "stdio", "plain"})}})}})}});
  std::ofstream(dir / "mcp.json") << x::json::to_string(config);
  fake_chat::Server server(
      script({tool_reply("c1", "mcp__fake__echo", Json::object({{"text", "ping"}})),
              text_reply("echoed")}),
      dir.path);
  ProgramRun run =
      halyard(concat({"run", "--dir", dir / "ws", "--no-session", "--mcp-config", dir / "mcp.json"},
                     concat(model_args(server), {"t"})),
              base_options());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "echoed\n");
  std::vector<std::string> requests = server.requests();
  // An ASSERT, because the two lines below index into the list.
  ASSERT_EQ(requests.size(), 2u);
  // The first request has to offer the server's tool to the model; the second goes out after the
  // tool call and has to carry its text.
  EXPECT_NE(requests[0].find("mcp__fake__echo"), std::string::npos);
  EXPECT_NE(requests[1].find("ping"), std::string::npos);
}

}  // namespace

}  // namespace run_command_test
