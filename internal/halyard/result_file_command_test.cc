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
// links into /proc/self/fd, runs the program (the words after the first argument, each run given
// its own --dir, --result-file and task) as root and as nobody, once for each path that names a
// standard stream and each kind of stream: a file, then a pipe. Case n leaves n.case, n.status,
// n.stream (what the named stream carried), n.other (the other stream) and n.kinds (the kinds of
// /dev/stdout, /dev/stderr and /dev/fd after the run) in the directory of the first argument.
constexpr const char* streams_script = R"(
out=$1; shift
mount -t tmpfs -o mode=0755 halyard-test-dev /dev || exit 90
mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/zero c 1 5 && mknod -m 666 /dev/urandom c 1 9 &&
  mknod -m 666 /dev/random c 1 8 && ln -s /proc/self/fd /dev/fd &&
  ln -s /proc/self/fd/0 /dev/stdin && ln -s /proc/self/fd/1 /dev/stdout &&
  ln -s /proc/self/fd/2 /dev/stderr || exit 91
n=0
for user in root nobody; do
  as=()
  [ "$user" = nobody ] && as=(/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups)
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
  if (::geteuid() != 0) GTEST_SKIP() << "a private /dev and a drop to nobody need root";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "/usr/bin/setpriv is missing";
  constexpr int runs = 12;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  for (const char* made : {"ws-root", "ws-nobody", "home", "tmp"}) {
    ASSERT_EQ(::mkdir((dir / made).c_str(), 0755), 0);
  }
  for (const char* owned : {"ws-nobody", "home", "tmp"}) {
    ASSERT_EQ(::chown((dir / owned).c_str(), 65534, 65534), 0);
  }
  fake_chat::Server server(script(std::vector<std::string>(runs, text_reply("hi"))), dir.path);
  ProgramOptions options = base_options();
  options.set_env["TMPDIR"] = dir / "tmp";
  options.set_env["HOME"] = dir / "home";
  std::vector<std::string> args = {"-m",           "--propagation", "private", "/bin/bash", "-c",
                                   streams_script, "bash",          dir.path,  HALYARD_EXE, "run"};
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
    std::vector<std::string> args = {"-c", "exec \"$@\" <req.json", "sh", HALYARD_EXE, "run"};
    args = concat(concat(args, model_args(server)), c.args);
    ProgramRun run = testing_support::run_program("/bin/sh", args, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(error_lines(run.err), std::vector<std::string>{c.error}) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(testing_support::read_whole(ws + "/" + c.kept), c.content);
  }
  EXPECT_EQ(server.requests().size(), 1u) << "a refused run asked the model";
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
