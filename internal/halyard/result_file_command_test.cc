// Where --result-file names something other than a regular file, the run never removes or
// replaces it: a character device, a FIFO or one of the run's own standard streams takes the
// result as it is, a socket is refused before the run, what the run reads is never overwritten,
// and a write that fails says so in one line naming the option and the path and leaves nothing
// behind.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/plain_user.h"
#include "testing/run_program.h"

namespace result_file_command_test {

namespace {

using namespace run_test_support;
using testing_support::StartedProgram;
using testing_support::TempDir;

constexpr std::chrono::milliseconds run_limit{120'000};

// The kind of node at `path`, without following a link: "char", "fifo", "socket", "regular",
// "directory", "link", "other" or "missing".
std::string kind_at(const std::string& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) return "missing";
  if (S_ISCHR(seen.st_mode)) return "char";
  if (S_ISFIFO(seen.st_mode)) return "fifo";
  if (S_ISSOCK(seen.st_mode)) return "socket";
  if (S_ISREG(seen.st_mode)) return "regular";
  if (S_ISDIR(seen.st_mode)) return "directory";
  if (S_ISLNK(seen.st_mode)) return "link";
  return "other";
}

// The names of the entries of `dir` that hold ".tmp".
std::vector<std::string> temporary_files(const std::string& dir) {
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().find(".tmp") != std::string::npos) {
      left.push_back(entry.path().filename());
    }
  }
  return left;
}

std::vector<std::string> run_args(const std::string& ws, const fake_chat::Server& server,
                                  const std::string& result_file) {
  std::vector<std::string> args =
      concat({"run", "--dir", ws, "--result-file", result_file}, model_args(server));
  args.push_back("say hi");
  return args;
}

// The lines of standard error that begin "error: ".
std::vector<std::string> error_lines(const std::string& err) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    if (line.starts_with("error: ")) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Expects a completed run's result at `path`.
void completed_result_at(const std::string& path) {
  if (!std::filesystem::exists(path)) {
    ADD_FAILURE() << "no result at " << path;
    return;
  }
  EXPECT_EQ(result_of(path).at("status").as_string(), "completed");
}

// Runs `halyard run` with `args` from a shell that applies `redirections` to it, as a user's
// `halyard run ... <req.json` or `... >&-` does.
ProgramRun run_in_shell(const std::string& redirections, const std::vector<std::string>& args,
                        const ProgramOptions& options) {
  std::vector<std::string> shell = {"-c", "exec \"$@\" " + redirections, "sh", HALYARD_EXE, "run"};
  return testing_support::run_program("/bin/sh", concat(shell, args), options);
}

// Runs the program in a private mount namespace whose /dev is a fresh file system holding only
// the nodes made here, so a run that replaced one would replace this copy, never the machine's.
// After the run the script writes the kinds of /dev/null and /dev/full, as `stat` names them,
// into `kinds_file`.
constexpr const char* private_dev_script = R"(
kinds=$1; shift
mount -t tmpfs -o mode=0755 halyard-test-dev /dev || exit 90
mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/full c 1 7 && mknod -m 666 /dev/zero c 1 5 &&
  mknod -m 666 /dev/urandom c 1 9 && mknod -m 666 /dev/random c 1 8 || exit 91
"$@"
status=$?
echo hello >/dev/null
stat -c '%n %F' /dev/null /dev/full >"$kinds"
exit $status
)";

TEST(ResultFileCommand, DeviceNodesStayDevicesAndTakeTheResultAsTheyAre) {
  if (::geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
  struct Case {
    const char* name;
    std::string result_file;
    int status;
    std::vector<std::string> errors;  // the "error: " lines of standard error
  };
  const std::vector<Case> cases = {
      {"/dev/null takes the result", "/dev/null", 0, {}},
      {"/dev/full refuses it",
       "/dev/full",
       1,
       {"error: --result-file /dev/full cannot be written: No space left on device"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string ws = dir / "ws";
    ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
    fake_chat::Server server(script({text_reply("hi")}), dir.path);
    ProgramOptions options = base_options();
    options.set_env["TMPDIR"] = dir.path;
    std::vector<std::string> args = {"-m",       "--propagation",    "private", "/bin/bash",
                                     "-c",       private_dev_script, "bash",    dir / "kinds",
                                     HALYARD_EXE};
    args = concat(args, run_args(ws, server, c.result_file));
    StartedProgram program("/usr/bin/unshare", args, options);
    std::optional<ProgramRun> run = program.wait_within(run_limit);
    ASSERT_TRUE(run) << "the program did not end";
    ASSERT_NE(run->status, 90) << "no private /dev: " << run->err;
    ASSERT_NE(run->status, 91) << "no device nodes: " << run->err;
    EXPECT_EQ(run->status, c.status) << run->err;
    EXPECT_EQ(run->out, "hi\n");
    EXPECT_EQ(error_lines(run->err), c.errors) << run->err;
    EXPECT_EQ(testing_support::read_whole(dir / "kinds"),
              "/dev/null character special file\n/dev/full character special file\n");
  }
}

TEST(ResultFileCommand, AFifoWithAReaderGetsTheResult) {
  TempDir dir;
  std::string ws = dir / "ws";
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  std::string fifo = dir / "result.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader is there before the run, as `cat result.fifo &` would be; non-blocking, so a run
  // that never writes cannot hold the test.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  fake_chat::Server server(script({text_reply("hi")}), dir.path);
  ProgramOptions options = base_options();
  options.set_env["TMPDIR"] = dir.path;
  StartedProgram program(HALYARD_EXE, run_args(ws, server, fifo), options);
  std::string got;
  auto drain = [&reader, &got] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(reader, buffer, sizeof buffer)) > 0)
      got.append(buffer, size_t(n));
  };
  testing_support::within(run_limit, [&] {
    drain();
    return program.ended();
  });
  std::optional<ProgramRun> run = program.wait_within(std::chrono::milliseconds(0));
  drain();
  ::close(reader);
  ASSERT_TRUE(run) << "the program did not end";
  EXPECT_EQ(run->status, 0) << run->err;
  EXPECT_EQ(run->out, "hi\n");
  ASSERT_TRUE(got.ends_with("}\n")) << got;
  Json result = x::json::parse(got);
  EXPECT_EQ(result.at("status").as_string(), "completed");
  EXPECT_EQ(result.at("output").at("answer").as_string(), "hi");
  EXPECT_EQ(kind_at(fifo), "fifo");
  EXPECT_EQ(temporary_files(dir.path), std::vector<std::string>{})
      << "a temporary result file was left";
}

TEST(ResultFileCommand, ASocketIsRefusedBeforeTheRunAndKept) {
  TempDir dir;
  std::string ws = dir / "ws";
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  std::string socket_path = dir / "r.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fake_chat::Server server(script({text_reply("never asked")}), dir.path);
  ProgramOptions options = base_options();
  options.set_env["TMPDIR"] = dir.path;
  std::optional<ProgramRun> run =
      StartedProgram(HALYARD_EXE, run_args(ws, server, socket_path), options)
          .wait_within(run_limit);
  ::close(listener);
  ASSERT_TRUE(run) << "the program did not end";
  EXPECT_EQ(run->status, 1);
  EXPECT_EQ(run->err, "error: --result-file " + socket_path +
                          " is a socket: name a regular file, a FIFO or a character device\n");
  EXPECT_EQ(run->out, "");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(kind_at(socket_path), "socket");
}

TEST(ResultFileCommand, ADirectoryRemovedDuringTheTurnIsNamedInOneLine) {
  TempDir dir;
  std::string ws = dir / "ws";
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  std::string out_dir = dir / "out";
  ASSERT_EQ(::mkdir(out_dir.c_str(), 0755), 0);
  fake_chat::Server server(script({fake_chat::held(text_reply("hi"), "answer")}), dir.path);
  ProgramOptions options = base_options();
  options.set_env["TMPDIR"] = dir.path;
  StartedProgram program(HALYARD_EXE, run_args(ws, server, out_dir + "/r.json"), options);
  testing_support::within(run_limit, [&] { return server.arrived("answer") || program.ended(); });
  ASSERT_TRUE(server.arrived("answer")) << "the model was never asked";
  std::filesystem::remove_all(out_dir);
  server.release("answer");
  std::optional<ProgramRun> run = program.wait_within(run_limit);
  ASSERT_TRUE(run) << "the program did not end";
  EXPECT_EQ(run->status, 1);
  EXPECT_EQ(run->out, "hi\n");
  EXPECT_EQ(error_lines(run->err),
            std::vector<std::string>{"error: --result-file " + out_dir +
                                     "/r.json cannot be written: its directory " + out_dir +
                                     " no longer exists"})
      << run->err;
}

// In a private mount namespace with a /dev of its own whose stdout, stderr and fd are the usual
// links into /proc/self/fd, runs the program (the words after the first three arguments, each run
// given its own --dir, --result-file and task) as root and as the plain user (the second and third
// arguments: its uid and gid), once for each path that names a standard stream and each kind of
// stream: a file, then a pipe. Case n leaves n.case, n.status, n.stream (what the named stream
// carried), n.other (the other stream) and n.kinds (the kinds of /dev/stdout, /dev/stderr and
// /dev/fd after the run) in the directory of the first argument.
constexpr const char* streams_script = R"(
out=$1; plain_uid=$2; plain_gid=$3; shift 3
mount -t tmpfs -o mode=0755 halyard-test-dev /dev || exit 90
mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/zero c 1 5 && mknod -m 666 /dev/urandom c 1 9 &&
  mknod -m 666 /dev/random c 1 8 && ln -s /proc/self/fd /dev/fd &&
  ln -s /proc/self/fd/0 /dev/stdin && ln -s /proc/self/fd/1 /dev/stdout &&
  ln -s /proc/self/fd/2 /dev/stderr || exit 91
n=0
for user in root plain; do
  as=()
  [ "$user" = plain ] &&
    as=(/usr/bin/setpriv "--reuid=$plain_uid" "--regid=$plain_gid" --clear-groups)
  for path in /dev/stdout /dev/fd/1 /dev/stderr; do
    for stream in file pipe; do
      n=$((n + 1)); c=$out/$n
      echo "$user $path $stream" >"$c.case"
      run=("${as[@]}" "$@" --dir "$out/ws-$user" --result-file "$path" "say hi")
      if [ "$path" = /dev/stderr ] && [ "$stream" = file ]; then
        "${run[@]}" >"$c.other" 2>"$c.stream"; echo $? >"$c.status"
      elif [ "$path" = /dev/stderr ]; then
        { "${run[@]}" 2>&1 >"$c.other"; echo $? >"$c.status"; } | cat >"$c.stream"
      elif [ "$stream" = file ]; then
        "${run[@]}" >"$c.stream" 2>"$c.other"; echo $? >"$c.status"
      else
        { "${run[@]}" 2>"$c.other"; echo $? >"$c.status"; } | cat >"$c.stream"
      fi
      stat -c '%F' /dev/stdout /dev/stderr /dev/fd >"$c.kinds"
    done
  done
done
)";

TEST(ResultFileCommand, AStandardStreamTakesTheLineAndDevKeepsItsLinks) {
  if (std::optional<std::string> why = testing_support::plain_user_unavailable())
    GTEST_SKIP() << *why;
  constexpr int runs = 12;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  for (const char* made : {"ws-root", "ws-plain", "home", "tmp"}) {
    ASSERT_EQ(::mkdir((dir / made).c_str(), 0755), 0);
  }
  for (const char* owned : {"ws-plain", "home", "tmp"}) {
    ASSERT_EQ(::chown((dir / owned).c_str(), testing_support::plain_user_id,
                      testing_support::plain_group_id),
              0);
  }
  fake_chat::Server server(script(std::vector<std::string>(runs, text_reply("hi"))), dir.path);
  ProgramOptions options = base_options();
  options.set_env["TMPDIR"] = dir / "tmp";
  options.set_env["HOME"] = dir / "home";
  std::vector<std::string> args = {"-m", "--propagation", "private", "/bin/bash",
                                   "-c", streams_script,  "bash",    dir.path};
  args = concat(args, {std::to_string(testing_support::plain_user_id),
                       std::to_string(testing_support::plain_group_id), HALYARD_EXE, "run"});
  args = concat(args, model_args(server));
  std::optional<ProgramRun> run =
      StartedProgram("/usr/bin/unshare", args, options).wait_within(run_limit * 4);
  ASSERT_TRUE(run) << "the runs did not end";
  ASSERT_NE(run->status, 90) << "no private /dev: " << run->err;
  ASSERT_NE(run->status, 91) << "no links in the private /dev: " << run->err;
  for (int n = 1; n <= runs; ++n) {
    const std::string c = dir / std::to_string(n);
    SCOPED_TRACE(testing_support::read_whole(c + ".case"));
    const std::string status = testing_support::read_whole(c + ".status");
    const std::string stream = testing_support::read_whole(c + ".stream");
    const std::string other = testing_support::read_whole(c + ".other");
    EXPECT_EQ(status, "0\n") << stream << other;
    const bool on_stderr =
        testing_support::read_whole(c + ".case").find("stderr") != std::string::npos;
    // The answer goes to standard output first; on standard error the result follows the run's
    // progress lines.
    if (on_stderr) {
      EXPECT_EQ(other, "hi\n");
    } else {
      EXPECT_TRUE(stream.starts_with("hi\n")) << stream;
    }
    if (!stream.ends_with("}\n")) {
      ADD_FAILURE() << "no result line at the end of the stream:\n" << stream;
      continue;
    }
    const size_t line = stream.rfind('\n', stream.size() - 2);
    Json result = x::json::parse(line == std::string::npos ? stream : stream.substr(line + 1));
    EXPECT_EQ(result.at("status").as_string(), "completed");
    EXPECT_EQ(result.at("output").at("answer").as_string(), "hi");
    EXPECT_EQ(testing_support::read_whole(c + ".kinds"),
              "symbolic link\nsymbolic link\nsymbolic link\n");
  }
}

// Takes what the non-blocking `fd` holds into `got`; false once the stream has ended.
bool take_available(int fd, std::string& got) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return n < 0;
    got.append(buffer, size_t(n));
  }
}

// A parent that left its pipe's write end non-blocking and reads late: the run waits for room,
// and the answer and the result line reach the reader whole, on standard output as on standard
// error.
TEST(ResultFileCommand, ANonBlockingPipeWithALateReaderGetsTheWholeLine) {
  std::string answer;
  while (answer.size() < 256 * 1024)
    answer += "0123456789abcdef";
  for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    const std::string path = stream == STDOUT_FILENO ? "/dev/stdout" : "/dev/stderr";
    SCOPED_TRACE(path);
    TempDir dir;
    const std::string ws = dir / "ws";
    ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
    fake_chat::Server server(script({text_reply(answer)}), dir.path);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    ProgramOptions options = base_options();
    options.set_env["TMPDIR"] = dir.path;
    options.descriptors[stream] = ends[1];
    StartedProgram program(HALYARD_EXE, run_args(ws, server, path), options);
    // The test's write end stays open until the end only to tell when the pipe is full: then
    // the run waits for the reader (or has given up on it).
    auto full_or_ended = [&] {
      pollfd room{ends[1], POLLOUT, 0};
      return ::poll(&room, 1, 0) == 0 || program.ended();
    };
    std::string got;
    ASSERT_TRUE(testing_support::within(run_limit, full_or_ended));
    if (stream == STDOUT_FILENO) {
      // The answer first; then the reader pauses again while the result line fills the pipe.
      testing_support::within(run_limit, [&] {
        return !take_available(ends[0], got) || got.find('\n') != std::string::npos;
      });
      ASSERT_TRUE(testing_support::within(run_limit, full_or_ended));
    }
    ::close(ends[1]);
    testing_support::within(run_limit, [&] { return !take_available(ends[0], got); });
    ::close(ends[0]);
    std::optional<ProgramRun> run = program.wait_within(run_limit);
    ASSERT_TRUE(run) << "the program did not end";
    const std::string& err = stream == STDOUT_FILENO ? run->err : got;
    EXPECT_EQ(run->status, 0) << err.substr(err.size() - std::min<size_t>(err.size(), 300));
    const std::string& out = stream == STDOUT_FILENO ? got : run->out;
    EXPECT_TRUE(out.starts_with(answer + "\n")) << out.substr(0, 100);
    const size_t at = got.find("{\"version\"");
    const std::string line = at == std::string::npos ? std::string() : got.substr(at);
    if (!line.ends_with("}\n") || line.find('\n') != line.size() - 1) {
      ADD_FAILURE() << "not one whole line: " << line.size() << " bytes: " << line.substr(0, 100)
                    << " ... " << line.substr(line.size() - std::min<size_t>(line.size(), 200));
      continue;
    }
    Json result = x::json::parse(line);
    EXPECT_EQ(result.at("status").as_string(), "completed");
    EXPECT_EQ(result.at("output").at("answer").as_string(), answer);
  }
}

// The paths a result must not take: a prompt file, the request on standard input, the session's
// own log. Each is refused before the model is asked, and keeps what it held.
TEST(ResultFileCommand, WhatTheRunReadsIsRefusedAndKept) {
  TempDir dir;
  const std::string ws = dir / "ws";
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  testing_support::write_text(ws + "/p.txt", "You answer briefly.\n");
  const std::string request = R"({"version":1,"input":{"task":"say hi"}})"
                              "\n";
  testing_support::write_text(ws + "/req.json", request);
  const std::string log = ".halyard/sessions/s1/halyard_session-s1.jsonl";
  fake_chat::Server server(script({text_reply("hi")}), dir.path);
  ProgramOptions options = base_options(ws);
  options.set_env["TMPDIR"] = dir.path;
  // The session the last row names.
  ProgramRun first =
      halyard(concat(concat({"run", "--session", "s1"}, model_args(server)), {"say hi"}), options);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string history = testing_support::read_whole(ws + "/" + log);
  ASSERT_FALSE(history.empty());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string kept;  // the input, relative to the workspace
    std::string content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the system prompt file",
       {"--system-prompt-file", "p.txt", "--result-file", "p.txt", "say hi"},
       "p.txt",
       "You answer briefly.\n",
       "error: --result-file p.txt would overwrite the run's --system-prompt-file"},
      {"the addendum file",
       {"--system-prompt-addendum-file", "p.txt", "--result-file", "p.txt", "say hi"},
       "p.txt",
       "You answer briefly.\n",
       "error: --result-file p.txt would overwrite the run's --system-prompt-addendum-file"},
      {"the request on standard input",
       {"--input-format", "json", "--result-file", "req.json"},
       "req.json",
       request,
       "error: --result-file req.json would overwrite the run's standard input"},
      {"the session's log",
       {"--session", "s1", "--result-file", log, "say hi"},
       log,
       history,
       "error: --result-file " + log + " would write inside the session root " +
           std::filesystem::canonical(ws).string() + "/.halyard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request comes from the file itself, as `halyard run ... < req.json` reads it.
    ProgramRun run = run_in_shell("<req.json", concat(model_args(server), c.args), options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(error_lines(run.err), std::vector<std::string>{c.error}) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(testing_support::read_whole(ws + "/" + c.kept), c.content);
  }
  EXPECT_EQ(server.requests().size(), 1u) << "a refused run asked the model";
}

// A folder of the user's given as the session root (the project folder, the home folder) takes a
// result anywhere but in the store's own files: the sessions' directories (a session's scratch
// excepted) and, in the program's own root .halyard, its ignore file and lease. With --no-session
// no path is refused for lying in a root, and the store's files are still kept.
TEST(ResultFileCommand, AFolderRootTakesResultsOutsideItsStore) {
  TempDir dir;
  const std::string ws = dir / "ws";
  const std::string home = dir / "home";
  for (const std::string& made : {ws, home, home + "/results"}) {
    ASSERT_EQ(::mkdir(made.c_str(), 0755), 0);
  }
  fake_chat::Server server(script(std::vector<std::string>(6, text_reply("hi"))), dir.path);
  ProgramOptions options = base_options(ws);
  options.set_env["TMPDIR"] = dir.path;
  options.set_env["HOME"] = home;
  // The session the refused rows name, with the project folder as its root, and a run in the
  // default root, which writes that root's ignore file.
  ProgramRun first =
      halyard(concat(concat({"run", "--session-root", ".", "--session", "s1"}, model_args(server)),
                     {"say hi"}),
              options);
  ASSERT_EQ(first.status, 0) << first.err;
  ProgramRun second = halyard(concat(concat({"run"}, model_args(server)), {"say hi"}), options);
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string log = "sessions/s1/halyard_session-s1.jsonl";
  const std::string history = testing_support::read_whole(ws + "/" + log);
  ASSERT_FALSE(history.empty());
  std::filesystem::create_symlink(log, ws + "/log-link.json");
  const std::string own_ignore = testing_support::read_whole(ws + "/.halyard/.gitignore");
  ASSERT_FALSE(own_ignore.empty());
  const std::string root = std::filesystem::canonical(ws).string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string written;    // where the result goes; empty for a refused row
    std::string kept = "";  // a refused row: the file kept, relative to the workspace
    std::string content = "";
    std::string error = "";
  };
  const std::vector<Case> cases = {
      {"out.json in a project-folder root",
       {"--session-root", ".", "--result-file", "out.json"},
       ws + "/out.json"},
      {"~/results/r.json with the home folder as root",
       {"--session-root", home, "--result-file", home + "/results/r.json"},
       home + "/results/r.json"},
      {"~/results/r.json with the home folder as root and --no-session",
       {"--no-session", "--session-root", home, "--result-file", home + "/results/n.json"},
       home + "/results/n.json"},
      {"out.json in a project-folder root with --no-session",
       {"--no-session", "--session-root", ".", "--result-file", "n.json"},
       ws + "/n.json"},
      {"a session's log",
       {"--session-root", ".", "--result-file", log},
       "",
       log,
       history,
       "error: --result-file " + log + " would write inside the session root " + root},
      {"a link to the log",
       {"--session-root", ".", "--result-file", "log-link.json"},
       "",
       log,
       history,
       "error: --result-file log-link.json would write inside the session root " + root},
      {"the log with --no-session",
       {"--no-session", "--session-root", ".", "--result-file", log},
       "",
       log,
       history,
       "error: --result-file " + log + " would write inside the session root " + root},
      {"the ignore file of the program's own root",
       {"--result-file", ".halyard/.gitignore"},
       "",
       ".halyard/.gitignore",
       own_ignore,
       "error: --result-file .halyard/.gitignore would write inside the session root " + root +
           "/.halyard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run =
        halyard(concat(concat(concat({"run"}, model_args(server)), c.args), {"say hi"}), options);
    if (c.written.empty()) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(error_lines(run.err), std::vector<std::string>{c.error}) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(testing_support::read_whole(ws + "/" + c.kept), c.content);
      continue;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "hi\n");
    completed_result_at(c.written);
  }
  EXPECT_EQ(server.requests().size(), 6u) << "a refused run asked the model";
}

// Nothing the run reads is overwritten, however the result path names it: the project's
// AGENTS.md, the MCP configuration, a skill file, the log of the session it resumes; a link or
// another name of the same file counts. A file the run does not read is written as anywhere
// else: a workspace skill under a preset, which reads no skills, and a file beside the skills.
TEST(ResultFileCommand, EveryFileTheRunReadsIsKept) {
  TempDir dir;
  const std::string ws = dir / "ws";
  const std::string skills = dir / "skills";
  for (const std::string& made : {ws, skills, ws + "/.halyard", ws + "/.halyard/skills"}) {
    ASSERT_EQ(::mkdir(made.c_str(), 0755), 0);
  }
  const std::string instructions = "Answer in one word.\n";
  const std::string config = R"({"mcpServers":{}})";
  const std::string skill = "---\nname: tidy\ndescription: tidies the imports\n---\nTidy.\n";
  testing_support::write_text(ws + "/AGENTS.md", instructions);
  testing_support::write_text(ws + "/cfg.json", config);
  testing_support::write_text(skills + "/tidy.md", skill);
  testing_support::write_text(ws + "/.halyard/skills/own.md", skill);
  fake_chat::Server server(script(std::vector<std::string>(3, text_reply("hi"))), dir.path);
  ProgramOptions options = base_options(ws);
  options.set_env["TMPDIR"] = dir.path;
  options.set_env["HOME"] = dir.path;
  ProgramRun first =
      halyard(concat(concat({"run", "--session", "s1"}, model_args(server)), {"say hi"}), options);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string log = ".halyard/sessions/s1/halyard_session-s1.jsonl";
  const std::string history = testing_support::read_whole(ws + "/" + log);
  ASSERT_FALSE(history.empty());
  std::filesystem::create_hard_link(ws + "/" + log, dir / "log-copy.json");
  std::filesystem::create_symlink(ws + "/AGENTS.md", dir / "agents-link.md");
  std::filesystem::create_hard_link(skills + "/tidy.md", dir / "tidy-copy.md");
  const std::string echo_request = R"({"version":1,"kind":"echo","input":{"hello":1}})";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_text;
    std::string kept;  // relative to the workspace; empty for a row whose result is written
    std::string content;
    std::string error;
    std::string written = "";  // where the result of a row that is not refused goes
  };
  const std::vector<Case> cases = {
      {"AGENTS.md",
       {"--result-file", "AGENTS.md", "say hi"},
       "",
       "AGENTS.md",
       instructions,
       "error: --result-file AGENTS.md would overwrite the run's AGENTS.md"},
      {"a link to AGENTS.md",
       {"--result-file", dir / "agents-link.md", "say hi"},
       "",
       "AGENTS.md",
       instructions,
       "error: --result-file " + (dir / "agents-link.md") + " would overwrite the run's AGENTS.md"},
      {"the MCP configuration",
       {"--mcp-config", "cfg.json", "--result-file", "cfg.json", "say hi"},
       "",
       "cfg.json",
       config,
       "error: --result-file cfg.json would overwrite the run's --mcp-config"},
      {"a skill under --global-skills-dir",
       {"--global-skills-dir", skills, "--result-file", skills + "/tidy.md", "say hi"},
       "",
       skills + "/tidy.md",
       skill,
       "error: --result-file " + skills + "/tidy.md would overwrite the run's skill file"},
      {"another name of that skill",
       {"--global-skills-dir", skills, "--result-file", dir / "tidy-copy.md", "say hi"},
       "",
       skills + "/tidy.md",
       skill,
       "error: --result-file " + (dir / "tidy-copy.md") + " would overwrite the run's skill file"},
      {"a workspace skill",
       {"--result-file", ".halyard/skills/own.md", "say hi"},
       "",
       ".halyard/skills/own.md",
       skill,
       "error: --result-file .halyard/skills/own.md would overwrite the run's skill file"},
      {"the resumed session's log under another name",
       {"--session", "s1", "--result-file", dir / "log-copy.json", "say hi"},
       "",
       log,
       history,
       "error: --result-file " + (dir / "log-copy.json") + " would overwrite the run's session s1"},
      {"a workspace skill under a preset",
       {"--input-format", "json", "--kind", "echo", "--result-file", ".halyard/skills/own.md"},
       echo_request,
       "",
       "",
       "",
       ".halyard/skills/own.md"},
      {"a file beside the skills",
       {"--result-file", ".halyard/skills/notes.txt", "say hi"},
       "",
       "",
       "",
       "",
       ".halyard/skills/notes.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramOptions row = options;
    row.stdin_text = c.stdin_text;
    ProgramRun run = halyard(concat(concat({"run"}, model_args(server)), c.args), row);
    if (!c.kept.empty()) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(error_lines(run.err), std::vector<std::string>{c.error}) << run.err;
      EXPECT_EQ(run.out, "");
      const std::string kept = c.kept.starts_with("/") ? c.kept : ws + "/" + c.kept;
      EXPECT_EQ(testing_support::read_whole(kept), c.content);
      continue;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    completed_result_at(ws + "/" + c.written);
  }
  EXPECT_EQ(server.requests().size(), 2u) << "a refused run asked the model";
}

// A result path that cannot name a file, and a standard stream closed at the start, fail before
// the turn in words; a closed stream is otherwise a stream that takes nothing and gives nothing,
// as /dev/null.
TEST(ResultFileCommand, BadPathsAndClosedStreamsFailUpFront) {
  TempDir dir;
  const std::string ws = dir / "ws";
  for (const std::string& made : {ws, ws + "/x"})
    ASSERT_EQ(::mkdir(made.c_str(), 0755), 0);
  testing_support::write_text(ws + "/x/f.txt", "kept\n");
  fake_chat::Server server(script(std::vector<std::string>(4, text_reply("hi"))), dir.path);
  ProgramOptions options = base_options(ws);
  options.set_env["TMPDIR"] = dir.path;
  struct Case {
    const char* name;
    std::string redirections;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string first_error;  // the first "error: " line on standard error, "" for none
  };
  const std::vector<Case> cases = {
      {"a trailing slash",
       "",
       {"--result-file", "x/r.json/", "say hi"},
       1,
       "",
       "error: --result-file x/r.json/ ends in \"/\": name a file"},
      {"a trailing slash after a file",
       "",
       {"--result-file", "x/f.txt/", "say hi"},
       1,
       "",
       "error: --result-file x/f.txt/ ends in \"/\": name a file"},
      {"standard error closed", "2>&-", {"say hi"}, 0, "hi\n", ""},
      {"standard output closed", ">&-", {"say hi"}, 0, "", ""},
      {"standard input closed, a request expected",
       "<&-",
       {"--input-format", "json"},
       1,
       "",
       "error: the request on stdin is not JSON: invalid JSON at byte 0: unexpected end of input"},
      {"/dev/stdout with standard output closed",
       ">&-",
       {"--result-file", "/dev/stdout", "say hi"},
       1,
       "",
       "error: --result-file /dev/stdout names the run's standard output, which was closed when "
       "it started"},
      {"/dev/fd/1 with standard output closed",
       ">&-",
       {"--result-file", "/dev/fd/1", "say hi"},
       1,
       "",
       "error: --result-file /dev/fd/1 names the run's standard output, which was closed when it "
       "started"},
      {"/dev/stdin with standard input closed",
       "<&-",
       {"--result-file", "/dev/stdin", "say hi"},
       1,
       "",
       "error: --result-file /dev/stdin names the run's standard input, which was closed when it "
       "started"},
      {"/dev/stderr with standard error closed",
       "2>&-",
       {"--result-file", "/dev/stderr", "say hi"},
       1,
       "",
       ""},
      {"/dev/null with standard output closed",
       ">&-",
       {"--result-file", "/dev/null", "say hi"},
       0,
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = run_in_shell(c.redirections, concat(model_args(server), c.args), options);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    std::vector<std::string> errors = error_lines(run.err);
    EXPECT_EQ(errors.empty() ? std::string() : errors.front(), c.first_error) << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(ws + "/x/r.json")) << "a refused result was written";
  EXPECT_EQ(testing_support::read_whole(ws + "/x/f.txt"), "kept\n");
  EXPECT_EQ(server.requests().size(), 3u) << "a refused run asked the model";
}

// A result the file system cannot take: the run says so in one line and leaves no temporary
// file beside the path, in a small tmpfs of a private mount namespace that is full.
TEST(ResultFileCommand, AFailedWriteLeavesNoTemporaryFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir dir;
  const std::string ws = dir / "ws";
  const std::string full = dir / "full";
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(full.c_str(), 0755), 0);
  fake_chat::Server server(script({text_reply("hi")}), dir.path);
  ProgramOptions options = base_options();
  options.set_env["TMPDIR"] = dir.path;
  // $1 is the mount point, $2 the file listing it after the run; the rest is the program.
  const std::string fill_then_run = R"(
full=$1; listing=$2; shift 2
mount -t tmpfs -o size=64k halyard-test-full "$full" || exit 90
head -c 1048576 /dev/zero >"$full/fill" 2>/dev/null
"$@"; status=$?
ls -A "$full" >"$listing"
exit $status
)";
  std::vector<std::string> args = {
      "-m",          "--propagation", "private", "/bin/bash",     "-c",
      fill_then_run, "bash",          full,      dir / "listing", HALYARD_EXE};
  args = concat(args, run_args(ws, server, full + "/out.json"));
  std::optional<ProgramRun> run =
      StartedProgram("/usr/bin/unshare", args, options).wait_within(run_limit);
  ASSERT_TRUE(run) << "the program did not end";
  ASSERT_NE(run->status, 90) << "no small file system: " << run->err;
  EXPECT_EQ(run->status, 1);
  EXPECT_EQ(run->out, "hi\n");
  EXPECT_EQ(error_lines(run->err),
            std::vector<std::string>{"error: --result-file " + full +
                                     "/out.json cannot be written: No space left on device"})
      << run->err;
  EXPECT_EQ(testing_support::read_whole(dir / "listing"), "fill\n");
}

}  // namespace

}  // namespace result_file_command_test
