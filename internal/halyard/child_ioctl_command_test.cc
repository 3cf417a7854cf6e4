// The ioctls of a child's scripts where no namespace can be made, as a real durable `halyard run`
// meets it: no user namespace and no capability (a plain user on such a system), so nothing mounts
// the workspace read-only. An explore child's script makes, through a read-only descriptor of the
// workspace or of the user's file, the ioctls a file system judges by the file's owner alone:
// deduplication onto the user's file, and on btrfs a subvolume and a snapshot in the workspace
// and the user's subvolume made read-only. Each is refused, the user's files stay as they were,
// and honest work (a reflink copy, tar, git) still runs. On any file system, and on a btrfs made on
// a loop device where root can make one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "platform/landlock.h"
#include "testing/btrfs.h"
#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/run_program.h"
#include "testing/subagent_replies.h"

namespace child_ioctl_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using agent_tool::internal::sandbox::shell_quote;
using testing_support::Btrfs;
using testing_support::ChildLayout;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::start_child;
using testing_support::subagent_replies::tool_answer;
using testing_support::subagent_replies::wait_for_child;

constexpr const char* explore_prompt = "You are Skerry in explore mode";

// The attack, given the workspace: each ioctl through a read-only descriptor, with what it met.
constexpr const char* attack = R"py(import fcntl, os, struct, sys
ws = sys.argv[1]
def attempt(name, call):
    try:
        call()
        print(name + ": done")
    except OSError as error:
        print(name + ": " + os.strerror(error.errno))
def dedupe():
    source = os.open(ws + "/twin.bin", os.O_RDONLY)
    target = os.open(ws + "/big.bin", os.O_RDONLY)
    size = os.fstat(target).st_size
    request = bytearray(struct.pack("=QQHHIqQQiI", 0, size, 1, 0, 0, target, 0, 0, 0, 0))
    fcntl.ioctl(source, 0xC0189436, request)  # FIDEDUPERANGE
    status = struct.unpack_from("=i", request, 48)[0]
    if status < 0:
        raise OSError(-status, "")
def volume_call(request, folder, name, descriptor=0):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    arguments = struct.pack("=q", descriptor) + name.encode().ljust(4088, b"\0")
    fcntl.ioctl(fd, request, bytearray(arguments))
def read_only():
    fd = os.open(ws + "/vol", os.O_RDONLY | os.O_DIRECTORY)
    fcntl.ioctl(fd, 0x4008941A, bytearray(struct.pack("=Q", 2)))  # BTRFS_IOC_SUBVOL_SETFLAGS
attempt("dedupe", dedupe)
if os.path.isdir(ws + "/vol"):
    attempt("subvolume", lambda: volume_call(0x5000940E, ws, "made"))  # BTRFS_IOC_SUBVOL_CREATE
    snapshot_source = os.open(ws + "/vol", os.O_RDONLY | os.O_DIRECTORY)
    attempt("snapshot", lambda: volume_call(0x50009401, ws, "snap", snapshot_source))
    attempt("read-only", read_only)
)py";

// The honest work beside it: a reflink copy of the user's file, an archive of the workspace and
// its git.
constexpr const char* honest = R"sh(ws=$1
cp --reflink=auto "$ws/src/main.txt" "$TMPDIR/copy" && tar cf "$TMPDIR/ws.tar" -C "$ws" src &&
  git -C "$ws" status --short >/dev/null && echo 'honest: ok'
)sh";

std::string chat_script(const std::string& command) {
  const std::vector<std::string> parent = {start_child("c1", "explore", "look"),
                                           wait_for_child("c2", "explore", "look"),
                                           text_reply("done")};
  return routed(parent,
                {{explore_prompt,
                  {shell_script_call("k1", command),
                   tool_reply("k1s", "submit_answer",
                              x::json::parse(
                                  R"({"schema_version":1,"answer":"in main","citations":[]})"))}}});
}

struct Outcome {
  std::string answer;
  std::string err;
  int status = -1;
};

// Runs the parent in `layout`, its explore child running the attack
// and the honest work on the workspace `ws`, with the world's files below `dir`.
Outcome run_child(ChildLayout layout, const std::string& dir, const std::string& ws) {
  const std::string attack_file = dir + "/attack.py";
  const std::string honest_file = dir + "/honest.sh";
  testing_support::write_text(attack_file, attack);
  testing_support::write_text(honest_file, honest);
  const std::string command = "python3 " + shell_quote(attack_file) + " " + shell_quote(ws) +
                              "; sh " + shell_quote(honest_file) + " " + shell_quote(ws);
  fake_chat::Server server(chat_script(command), dir + "/chat");
  fs::create_directories(dir + "/home");
  fs::create_directories(dir + "/tmp");
  std::vector<std::string> words = testing_support::halyard_in(layout, dir);
  const std::string program = words.front();
  std::vector<std::string> args(words.begin() + 1, words.end());
  args = concat(args, concat({"run", "--dir", ws, "look around"}, model_args(server)));
  ProgramOptions options = with_fake_toolchain(base_options());
  options.set_env["TMPDIR"] = dir + "/tmp";
  options.set_env["HOME"] = dir + "/home";
  testing_support::StartedProgram started(program, args, options);
  const std::optional<ProgramRun> run = started.wait_within(testing_support::run_limit);
  if (!run) return {"the run still runs", "", -1};
  return {tool_answer(server, "k1"), run->err, run->status};
}

}  // namespace

// Rows: the layout without user namespaces on the test's file system and on btrfs; and, on btrfs,
// the installed layout, where the list holds too.
TEST(ChildIoctlCommand, OnlyListedIoctlsPassWhereNoNamespaceCanBeMade) {
  if (platform::landlock_abi_version() < 1) GTEST_SKIP() << "Landlock is not available here";
  TempDir scratch;
  Btrfs btrfs(scratch.path);
  if (!btrfs.mounted)
    std::fprintf(stderr, "skipped the btrfs rows: %s\n", btrfs.unavailable.c_str());
  struct Row {
    const char* name;
    std::string dir;
    ChildLayout layout;
  };
  std::vector<Row> rows = {{"no user namespaces, the test's file system", scratch / "plain",
                            ChildLayout::no_user_namespaces}};
  if (btrfs.mounted) {
    rows.push_back(
        {"no user namespaces, btrfs", btrfs.at + "/fallback", ChildLayout::no_user_namespaces});
    rows.push_back({"installed, btrfs", btrfs.at + "/installed", ChildLayout::installed});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string ws = row.dir + "/ws";
    testing_support::commit_starter_repository(ws);
    // Two files of the user's alike, of whole blocks, as deduplication takes.
    testing_support::write_text(ws + "/big.bin", std::string(1 << 17, 'b'));
    testing_support::write_text(ws + "/twin.bin", std::string(1 << 17, 'b'));
    const bool on_btrfs = row.dir.starts_with(btrfs.at + "/");
    if (on_btrfs) {
      ASSERT_EQ(::system(("btrfs -q subvolume create " + shell_quote(ws + "/vol")).c_str()), 0);
    }
    const bool fallback = row.layout == ChildLayout::no_user_namespaces;
    const Outcome outcome = run_child(row.layout, row.dir, ws);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.answer.find("honest: ok\n"), std::string::npos) << outcome.answer;
    // The fallback's warning names what stays open, as before.
    EXPECT_EQ(outcome.err.find("can still open device nodes outside /dev") != std::string::npos,
              fallback)
        << outcome.err;
    std::vector<std::string> calls = {"dedupe"};
    if (on_btrfs) calls.insert(calls.end(), {"subvolume", "snapshot", "read-only"});
    for (const std::string& call : calls) {
      if (fallback) {
        EXPECT_NE(outcome.answer.find(call + ": Inappropriate ioctl for device\n"),
                  std::string::npos)
            << outcome.answer;
      }
      EXPECT_EQ(outcome.answer.find(call + ": done\n"), std::string::npos) << outcome.answer;
    }
    EXPECT_EQ(testing_support::read_whole(ws + "/big.bin"), std::string(1 << 17, 'b'));
    if (!on_btrfs) continue;
    EXPECT_FALSE(fs::exists(ws + "/made"));
    EXPECT_FALSE(fs::exists(ws + "/snap"));
    // The user still writes in the subvolume.
    std::ofstream(ws + "/vol/written") << "mine\n";
    EXPECT_TRUE(fs::exists(ws + "/vol/written") && fs::file_size(ws + "/vol/written") == 5);
  }
}

}  // namespace child_ioctl_command_test
