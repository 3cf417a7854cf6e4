// Prompt files are read once, before the session opens: text handed over through a pipe (a shell's
// `<(...)`, a named pipe with one writer) reaches the model whole in `run` and in `serve`, and a
// file that cannot serve as a prompt is refused with one line naming the option and the path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/run_program.h"

namespace prompt_files_command_test {

namespace {

using namespace run_test_support;
using testing_support::StartedProgram;
using testing_support::TempDir;

// Generous for a loaded machine under the sanitizers; a program that hangs on a prompt file, or
// reads one without end, is stopped here instead of holding the test.
constexpr std::chrono::milliseconds run_limit{120'000};

constexpr const char* prompt_text = "You are terse.";
constexpr const char* addendum_text = "Answer in French.";

// What the model must see first: the prompt file's text, the addendum's, then the environment.
std::string expected_prompt_start() {
  return std::string(prompt_text) + "\n\n" + addendum_text + "\n\n## Environment\n";
}

std::optional<ProgramRun> run_within(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const ProgramOptions& options) {
  StartedProgram started(program, args, options);
  return started.wait_within(run_limit);
}

TEST(PromptFilesCommand, ProcessSubstitutionReachesTheModelInRunAndServe) {
  struct Case {
    const char* name;
    // A shell line run by bash with $0 the program, $1 the workspace, $2 the model's URL and $3 a
    // file of serve commands; `exec` makes the program the process the test waits for.
    const char* line;
  };
  const std::vector<Case> cases = {
      {"run, durable session",
       R"(exec "$0" run --dir "$1" --api-url "$2" --api-key x )"
       R"(--system-prompt-file <(printf 'You are terse.') )"
       R"(--system-prompt-addendum-file <(printf 'Answer in French.') "say hi")"},
      {"serve, durable session",
       R"(exec "$0" serve --dir "$1" --session s1 --api-url "$2" --api-key x )"
       R"(--system-prompt-file <(printf 'You are terse.') )"
       R"(--system-prompt-addendum-file <(printf 'Answer in French.') <"$3")"},
      {"serve, no durable session",
       R"(exec "$0" serve --dir "$1" --api-url "$2" --api-key x )"
       R"(--system-prompt-file <(printf 'You are terse.') )"
       R"(--system-prompt-addendum-file <(printf 'Answer in French.') <"$3")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string ws = dir / "ws";
    ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
    std::string commands = dir / "commands.jsonl";
    testing_support::write_text(commands, R"({"command":"prompt","text":"say hi"})"
                                          "\n");
    fake_chat::Server server(script({text_reply("bonjour")}), dir.path);
    ProgramOptions options = base_options();
    options.set_env["TMPDIR"] = dir.path;
    std::optional<ProgramRun> run =
        run_within("/bin/bash", {"-c", c.line, HALYARD_EXE, ws, server.url(), commands}, options);
    ASSERT_TRUE(run) << "the program did not end";
    EXPECT_EQ(run->status, 0) << run->err;
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << run->err;
    std::string sent = fake_chat::system_prompt(requests[0]);
    EXPECT_TRUE(sent.starts_with(expected_prompt_start())) << sent.substr(0, 200);
  }
}

TEST(PromptFilesCommand, ANamedPipeWithOneWriterIsReadOnce) {
  TempDir dir;
  std::string ws = dir / "ws";
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  std::string pipe = dir / "prompt.fifo";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fake_chat::Server server(script({text_reply("ok")}), dir.path);
  ProgramOptions options = base_options();
  options.set_env["TMPDIR"] = dir.path;
  std::vector<std::string> args =
      concat({"run", "--dir", ws, "--system-prompt-file", pipe}, model_args(server));
  args.push_back("say hi");
  StartedProgram program(HALYARD_EXE, args, options);
  // One writer, as `printf ... > fifo` is: it opens once the program reads, writes and closes.
  int writer = -1;
  testing_support::within(run_limit, [&] {
    writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0 || program.ended();
  });
  ASSERT_GE(writer, 0) << "the program never opened the pipe";
  ASSERT_EQ(::write(writer, prompt_text, std::string(prompt_text).size()),
            ssize_t(std::string(prompt_text).size()));
  ::close(writer);
  std::optional<ProgramRun> run = program.wait_within(run_limit);
  ASSERT_TRUE(run) << "the program did not end";
  EXPECT_EQ(run->status, 0) << run->err;
  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u) << run->err;
  EXPECT_TRUE(fake_chat::system_prompt(requests[0]).starts_with(std::string(prompt_text) + "\n\n"))
      << fake_chat::system_prompt(requests[0]).substr(0, 200);
}

TEST(PromptFilesCommand, AnEndlessOrNonUtf8PromptFileIsRefusedInOneLine) {
  struct Case {
    const char* name;
    const char* command;  // "run" or "serve"
    const char* option;
    std::string path;  // "{dir}" is the test's directory
    std::string line;  // the whole standard error
  };
  const std::string too_large = " is larger than 1 MiB, the most a prompt file may hold\n";
  const std::string latin1 = " is not UTF-8 text: invalid UTF-8 at byte 3\n";
  const std::vector<Case> cases = {
      {"run, an endless prompt file", "run", "system-prompt-file", "/dev/zero",
       "error: --system-prompt-file /dev/zero" + too_large},
      {"run, a Latin-1 addendum", "run", "system-prompt-addendum-file", "{dir}/latin1.md",
       "error: --system-prompt-addendum-file {dir}/latin1.md" + latin1},
      {"serve, an endless addendum", "serve", "system-prompt-addendum-file", "/dev/zero",
       "error: --system-prompt-addendum-file /dev/zero" + too_large},
      {"serve, a Latin-1 prompt file", "serve", "system-prompt-file", "{dir}/latin1.md",
       "error: --system-prompt-file {dir}/latin1.md" + latin1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string ws = dir / "ws";
    ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
    testing_support::write_text(dir / "latin1.md", "caf\xe9 au lait\n");
    auto in_dir = [&dir](std::string text) {
      size_t at = text.find("{dir}");
      if (at != std::string::npos) text.replace(at, 5, dir.path);
      return text;
    };
    fake_chat::Server server(script({text_reply("never asked")}), dir.path);
    ProgramOptions options = base_options();
    options.set_env["TMPDIR"] = dir.path;
    std::vector<std::string> args = concat(
        {c.command, "--dir", ws, std::string("--") + c.option, in_dir(c.path)}, model_args(server));
    if (std::string(c.command) == "run") {
      args.push_back("say hi");
    } else {
      options.stdin_text = R"({"command":"prompt","text":"say hi"})"
                           "\n";
    }
    std::optional<ProgramRun> run = run_within(HALYARD_EXE, args, options);
    ASSERT_TRUE(run) << "the program did not end";
    EXPECT_EQ(run->status, 1);
    EXPECT_EQ(run->err, in_dir(c.line));
    EXPECT_EQ(run->out, "");
    EXPECT_TRUE(server.requests().empty());
  }
}

}  // namespace

}  // namespace prompt_files_command_test
