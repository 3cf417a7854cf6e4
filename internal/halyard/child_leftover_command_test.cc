// Nothing a child's script leaves running outlives the call that ran it, so nothing it leaves can
// stall trusted code. A durable `halyard run` whose scripted model starts an explore, a review and
// a worker child, one after the other; each child's first script leaves a process (double-forked,
// in a session of its own) that takes the lock of every session it can read, the child's own and
// its parent's among them, and the read-only children's also leave one that keeps writing into
// the lab. Each child takes its next step at once, with nothing of the script alive; the parent
// ends by itself, no lab is left, and no process of the scripts outlives the run. Run as root
// and as an ordinary user, installed, with `halyard-contain` missing, and without user namespaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/plain_user.h"
#include "testing/run_program.h"
#include "testing/subagent_replies.h"
#include "x/json.h"

namespace child_leftover_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using fake_chat::held;
using testing_support::leave_running;
using testing_support::live_marked;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::start_each_and_wait;
using testing_support::subagent_replies::tool_answer;

// Leaves its script's process tree twice over, takes the lock of every session.lock below the
// folder of its first argument through a read-only descriptor, says so by making the file of its
// second argument, and holds the locks.
constexpr const char* lock_holder =
    "use POSIX; use Fcntl qw(:flock);\n"
    "fork and POSIX::_exit(0); POSIX::setsid(); fork and POSIX::_exit(0);\n"
    "my @held;\n"
    "for my $file (glob(\"$ARGV[0]/*/session.lock\")) {\n"
    "  open(my $lock, '<', $file) or next; flock($lock, LOCK_EX); push @held, $lock;\n"
    "}\n"
    "open(my $ready, '>', $ARGV[1]); close($ready);\n"
    "sleep 600;\n";

// Leaves its script's process tree the same way, says so, and keeps making a folder and a file in
// the folder of its first argument, the lab, for as long as it lives.
constexpr const char* lab_writer =
    "use POSIX;\n"
    "fork and POSIX::_exit(0); POSIX::setsid(); fork and POSIX::_exit(0);\n"
    "open(my $ready, '>', $ARGV[1]); close($ready);\n"
    "while (1) {\n"
    "  mkdir(\"$ARGV[0]/w\"); open(my $out, '>', \"$ARGV[0]/w/f\"); close($out);\n"
    "  select(undef, undef, undef, 0.0002);\n"
    "}\n";

using Child = testing_support::subagent_replies::ChildOfKind;

// The child's first script starts its leftovers and waits until they hold the locks and write
// into the lab; the child's next request, which the test holds, comes once its call has ended.
std::string leaving_script(const Child& child, const std::string& marker, const std::string& dir,
                           const std::string& sessions) {
  std::string script =
      leave_running(marker, "perl", dir + "/holder.pl", "'" + sessions + "' \"$TMPDIR/holding\"");
  std::string ready = "[ -e \"$TMPDIR/holding\" ]";
  // The read-only kinds have a lab.
  if (child.kind != "worker") {
    script += " " + leave_running(marker, "perl", dir + "/writer.pl",
                                  "\"$(dirname \"$(dirname \"$TMPDIR\")\")\" \"$TMPDIR/writing\"");
    ready += " && [ -e \"$TMPDIR/writing\" ]";
  }
  return script + " until " + ready + "; do sleep 0.01; done; echo left running";
}

// The labs left in `tmp`, the children's temporary folder.
std::vector<std::string> labs_in(const std::string& tmp) {
  std::vector<std::string> labs;
  for (const auto& entry : fs::directory_iterator(tmp)) {
    const std::string name = entry.path().filename();
    if (name.find("-lab-") != std::string::npos) labs.push_back(name);
  }
  return labs;
}

using Case = testing_support::LayoutRow;

// One case's world and run: a repository, the scripts the children leave running, the chat fake
// and the parent run, started at once.
struct Row {
  const Case& c;
  TempDir dir;
  std::string ws = dir / "ws";
  std::string marker = testing_support::leftover_marker(dir.path);
  std::vector<Child> kids;
  std::optional<fake_chat::Server> server;
  std::optional<testing_support::KillMarked> cleanup;
  std::optional<testing_support::StartedProgram> run;
  size_t next = 0;  // the child whose call the row waits for

  explicit Row(const Case& c) : c(c) {
    kids = testing_support::subagent_replies::children_of_each_kind(
        testing_support::commit_starter_repository(ws));
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "home");
    testing_support::write_text(dir / "holder.pl", lock_holder);
    testing_support::write_text(dir / "writer.pl", lab_writer);
    std::vector<std::pair<std::string, std::vector<std::string>>> routes;
    for (const Child& child : kids) {
      routes.push_back(
          {child.prompt,
           {shell_script_call("k-" + child.kind,
                              leaving_script(child, marker, dir.path, ws + "/.halyard/sessions")),
            held(tool_reply("r-" + child.kind, child.report_tool, child.report),
                 "after-" + child.kind)}});
    }
    server.emplace(fake_chat::handing_off(routed(start_each_and_wait(kids, "done"), routes)),
                   dir / "chat");
    cleanup.emplace();
    cleanup->marker = marker;
    if (c.as_plain_user && !testing_support::hand_to_plain_user(dir.path))
      ADD_FAILURE() << "cannot hand the world to the plain user";
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["HOME"] = dir / "home";
    const std::vector<std::string> words = testing_support::halyard_in(c.layout, dir.path);
    std::vector<std::string> args(words.begin() + 1, words.end());
    args = concat(args, concat({"run", "--dir", ws, "delegate"}, model_args(*server)));
    std::string program = words.front();
    if (c.as_plain_user) testing_support::run_as_plain_user(program, args);
    run.emplace(program, args, options);
  }

  ~Row() {
    for (const Child& child : kids)
      server->release("after-" + child.kind);
  }

  // Once the next child asks again after its script's call, nothing of the script is alive.
  void step() {
    if (next == kids.size() || !server->arrived("after-" + kids[next].kind)) return;
    const std::string answer = tool_answer(*server, "k-" + kids[next].kind);
    EXPECT_NE(answer.find("left running"), std::string::npos) << c.name << ": " << answer;
    EXPECT_EQ(live_marked(marker).size(), 0u) << c.name << ": a process of the " << kids[next].kind
                                              << " child's script outlives its call";
    server->release("after-" + kids[next].kind);
    ++next;
  }

  bool finished() const { return next == kids.size() && run->ended(); }

  void check_end() {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(finished()) << "the "
                            << (next < kids.size() ? kids[next].kind + " child" : "parent")
                            << " still waits";
    const ProgramRun ended = run->wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_NE(ended.out.find("done"), std::string::npos) << ended.out;
    for (const Child& child : kids) {
      const std::string waited = tool_answer(*server, "w-" + child.kind);
      EXPECT_NE(waited.find("reported"), std::string::npos) << waited;
    }
    EXPECT_EQ(labs_in(dir / "tmp"), std::vector<std::string>{});
    EXPECT_EQ(live_marked(marker).size(), 0u);
  }
};

}  // namespace

// Explore, review and worker children in each layout, as root and as the plain user.
TEST(ChildLeftoverCommand, NothingAScriptLeavesRunningStallsTheRuns) {
  const std::vector<Case> cases = testing_support::child_layout_rows();
  // The rows run side by side, each in a world of its own, all bounded together: a child stalled
  // on a lock never asks again.
  std::vector<std::unique_ptr<Row>> rows;
  for (const Case& c : cases)
    rows.push_back(std::make_unique<Row>(c));
  testing_support::within(testing_support::run_limit, [&] {
    bool all = true;
    for (const std::unique_ptr<Row>& row : rows) {
      row->step();
      all = all && row->finished();
    }
    return all;
  });
  for (const std::unique_ptr<Row>& row : rows)
    row->check_end();
}

}  // namespace child_leftover_command_test
