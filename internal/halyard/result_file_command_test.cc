// Where --result-file names something other than a regular file, the run never removes or
// replaces it: a character device or a FIFO takes the result as it is, a socket is refused
// before the run, and a write that fails says so in one line naming the option and the path.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    if (entry.path().filename().string().find(".tmp") != std::string::npos) {
      left.push_back(entry.path().filename());
    }
  }
  EXPECT_EQ(left, std::vector<std::string>{}) << "a temporary result file was left";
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

}  // namespace

}  // namespace result_file_command_test
