// The one line a user reads when a command cannot go on: the real program, exit status 1 and
// exactly that line on standard error, naming what the user gave rather than a system call.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/process_run.h"
#include "tests/fake_chat/fake_chat_server.h"

namespace error_lines_test {

namespace {

namespace fs = std::filesystem;
using testing_support::ProgramOptions;
using testing_support::ProgramRun;
using testing_support::TempDir;

// Every "{dir}" in `text` replaced by `dir`.
std::string with_dir(std::string text, const std::string& dir) {
  // The search resumes behind the inserted text, so a directory whose own name holds the
  // placeholder cannot make the loop endless. With dir "/t/a", "{dir}/ws" becomes "/t/a/ws" and
  // the search goes on at index 4.
  for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at)) {
    text.replace(at, 5, dir);
    at += dir.size();
  }
  return text;
}

const std::string session_header = R"({"version":1,"id":"s1","system_prompt":"p"})";
const std::string session_event =
    R"({"sequence":2,"ts":1,"item":{"type":"runtime_notice","content":"n"}})";

// A stored session s1 whose second line is cut short, with a valid event after it.
void torn_middle_line(const std::string& dir) {
  fs::create_directories(dir + "/ws/.halyard/sessions/s1");
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // program opens the log. The torn line is 17 bytes long, which is why the expected error places
  // the unterminated string at byte 17.
  std::ofstream(dir + "/ws/.halyard/sessions/s1/halyard_session-s1.jsonl")
      << session_header << "\n{\"sequence\":1,\"ts\n"
      << session_event << "\n";
}

// Table-driven: each case gets a directory of its own, an optional preparation, and one run of the
// program, whose standard error must equal the expected line exactly. A new refusal needs only a
// new row, with "{dir}" wherever the path appears.
TEST(ErrorLines, NameWhatTheUserGave) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "{dir}" is the case's own directory
    std::string line;               // the whole standard error, "{dir}" as above
    // Runs once the workspace exists and before the program starts; null when the case needs
    // nothing more on disk.
    std::function<void(const std::string&)> prepare = nullptr;
    std::map<std::string, std::string> env = {};
  };
  // The common start of the endpoint and key cases. No session is stored, and the backoff of 1 ms
  // keeps retries short should a case get as far as sending a request.
  std::vector<std::string> offline = {
      "run", "--dir", "{dir}/ws", "--no-session", "--retry-attempts", "3", "--retry-backoff-ms",
      "1"};
  // Works on a copy, so the shared list stays as it is for the next case; the task goes last,
  // behind the options.
  auto run_with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = offline;
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("task");
    return args;
  };
  // Shared by the line feed and the carriage return case. The line names the option but repeats no
  // part of the key; a key taken from DEEPSEEK is reported under its own option,
  // --deepseek-api-key.
  const std::string key_break =
      "error: --api-key must not contain a carriage return or line feed\n";
  std::vector<Case> cases = {
      {"a session that is not in the store",
       {"sessions", "show", "nosuch", "--dir", "{dir}/ws"},
       "error: no session nosuch in {dir}/ws/.halyard\n"},
      {"a fork of a session that is not in the store",
       {"sessions", "fork", "nosuch", "--dir", "{dir}/ws"},
       "error: no session nosuch in {dir}/ws/.halyard\n"},
      {"a result file that is a directory",
       {"run", "--dir", "{dir}/ws", "--result-file", "{dir}", "--api-key", "k", "task"},
       "error: --result-file is a directory: {dir}\n"},
      {"a result file named with an escape sequence and a line feed",
       {"run", "--dir", "{dir}/ws", "--result-file", "{dir}/d\x1b[2J\nerror: forged", "--api-key",
        "k", "task"},
       "error: --result-file is a directory: {dir}/d\\u001b[2J\\nerror: forged\n",
       [](const std::string& dir) { fs::create_directory(dir + "/d\x1b[2J\nerror: forged"); }},
      {"a result root that is not there",
       {"run", "--dir", "{dir}/ws", "--result-root", "{dir}/none", "--result-file",
        "{dir}/none/r.json", "--api-key", "k", "task"},
       "error: --result-root is not a directory: cannot resolve {dir}/none (No such file or "
       "directory)\n"},
      {"a session id too long for a file name",
       {"run", "--dir", "{dir}/ws", "--session", std::string(300, 'a'), "--api-key", "k",
        "--api-url", "http://127.0.0.1:9/x", "task"},
       "error: session id must be at most 229 bytes long, not 300\n"},
      {"a session log with a bad line in the middle",
       {"sessions", "show", "s1", "--dir", "{dir}/ws"},
       "error: line 2 of {dir}/ws/.halyard/sessions/s1/halyard_session-s1.jsonl is not a "
       "session event: invalid JSON at byte 17: unterminated string\n",
       torn_middle_line},
      {"an endpoint that is not a URL", run_with({"--api-key", "k", "--api-url", "localhost"}),
       "error: --api-url must be an http:// or https:// URL with a host, got: localhost\n"},
      {"an endpoint of another scheme",
       run_with({"--api-key", "k", "--api-url", "ftp://127.0.0.1/x"}),
       "error: --api-url must be an http:// or https:// URL with a host, got: "
       "ftp://127.0.0.1/x\n"},
      {"an endpoint without a host", run_with({"--api-key", "k", "--api-url", "http:///chat"}),
       "error: --api-url must be an http:// or https:// URL with a host, got: http:///chat\n"},
      {"a port above the range",
       run_with({"--api-key", "k", "--api-url", "http://127.0.0.1:99999/x"}),
       "error: --api-url must have a port from 1 to 65535, got: http://127.0.0.1:99999/x\n"},
      {"port 0", run_with({"--api-key", "k", "--api-url", "http://127.0.0.1:0/x"}),
       "error: --api-url must have a port from 1 to 65535, got: http://127.0.0.1:0/x\n"},
      {"a port that is not a number",
       run_with({"--api-key", "k", "--api-url", "http://localhost:http/x"}),
       "error: --api-url must have a port from 1 to 65535, got: http://localhost:http/x\n"},
      {"the endpoint from the environment",
       run_with({"--api-key", "k"}),
       "error: --api-url must have a port from 1 to 65535, got: https://[::1]:65536/x\n",
       nullptr,
       {{"HALYARD_API_URL", "https://[::1]:65536/x"}}},
      {"a key with a line feed",
       run_with({"--api-key", "sk-1\nHost: elsewhere", "--api-url", "http://127.0.0.1:9/x"}),
       key_break},
      {"a key with a carriage return",
       run_with({"--api-key", "sk-1\rX", "--api-url", "http://127.0.0.1:9/x"}), key_break},
      {"a provider key from the environment",
       run_with({"--api-url", "http://127.0.0.1:9/x"}),
       "error: --deepseek-api-key must not contain a carriage return or line feed\n",
       nullptr,
       {{"DEEPSEEK", "sk-1\nX"}}},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure, since all rows share the same checks.
    SCOPED_TRACE(c.name);
    TempDir temp;
    // Symbolic links are resolved first, so a path the program prints in resolved form still
    // equals the expected one where the temporary directory lies behind a link.
    std::string dir = fs::canonical(temp.path).string();
    // An existing workspace, so that its creation is not announced.
    fs::create_directory(dir + "/ws");
    if (c.prepare) c.prepare(dir);
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
      args.push_back(with_dir(arg, dir));
    ProgramOptions options;
    // Settings of the machine running the tests are dropped, and the case supplies its own;
    // otherwise a key or endpoint set there could change which error comes first.
    options.unset_env = testing_support::machine_settings;
    options.set_env = c.env;
    ProgramRun run = testing_support::run_program(HALYARD_EXE, args, options);
    EXPECT_EQ(run.status, 1);
    // Compared whole, so a second line, a warning or a progress message fails the case too.
    EXPECT_EQ(run.err, with_dir(c.line, dir));
    EXPECT_EQ(run.out, "");
  }
}

// An argument the parser does not know, holding an escape sequence: the usage error names it
// escaped, so it cannot clear the screen or forge a line, and the help follows as it is.
TEST(ErrorLines, AnUnknownArgumentIsNamedEscaped) {
  TempDir temp;
  ProgramOptions options;
  options.unset_env = testing_support::machine_settings;
  ProgramRun run = testing_support::run_program(
      HALYARD_EXE, {"run", "--bo\x1b[2J\nerror: forged", "task"}, options);
  EXPECT_EQ(run.status, 1) << run.err;
  // The prefix covers the blank line and the start of the help for run, which shows that escaping
  // applies to the argument and not to the line feeds of the message itself.
  EXPECT_TRUE(run.err.starts_with(
      "error: unexpected argument '--bo\\u001b[2J\\nerror: forged' found\n\nRun one task"))
      << run.err;
  // Covers the help as well: no raw escape byte may appear anywhere in the output.
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
}

// A key too short to be worth masking leaves the service's words alone: "--api-key x" once
// turned "expected" into "e[redacted]pected".
TEST(ErrorLines, ShortKeyLeavesTheServicesTextAlone) {
  TempDir temp;
  // The service's message contains the key "x" twice, inside "expected" and as a word, so masking
  // at either place would show.
  std::string reply = R"([{"status":400,"body":"{\"error\":{\"message\":\"expected x\"}}"}])";
  // Must be up before the program runs, because its address goes into --api-url.
  fake_chat::Server server(reply, temp.path);
  fs::create_directory(temp / "ws");
  ProgramOptions options;
  options.unset_env = testing_support::machine_settings;
  ProgramRun run =
      testing_support::run_program(HALYARD_EXE,
                                   {"run", "--dir", temp / "ws", "--no-session", "--api-key", "x",
                                    "--api-url", server.url(), "task"},
                                   options);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("error: Model request failed: ")) << run.err;
  EXPECT_NE(run.err.find("expected x"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("[redacted]"), std::string::npos) << run.err;
  // The first line feed is also the last character, so the output is exactly one line. Output
  // without a line feed fails too, as npos is not its last index.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
}

}  // namespace

}  // namespace error_lines_test
