/*
 * Runs real child processes, mostly a helper program, and checks their exit codes, captured
 * output, environment, redirections, start errors, cancellation and inherited descriptors. Each
 * test drives a coroutine with run_in_loop, and children that are cancelled or talked to while
 * running are started inside a task group. Values checked after the loop has ended are stored in
 * locals outside the coroutine. Tests that cancel a running child first wait for a sign of life
 * from it, a "ready" line or a pid file. Whether a child was reaped is asked of the kernel, not of
 * the API under test.
 */
#include "async/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "async/internal/event_loop.h"
#include "async/os_error.h"
#include "async/task_group.h"
#include "testing/loop.h"
#include "testing/process_groups.h"

namespace {

namespace fs = async::fs;
namespace process = async::process;
using async::Async;
using async::os_error::OSError;
using testing_support::live_group_members;
using testing_support::run_in_loop;
using testing_support::TempDir;

// The helper takes small commands as arguments and the tests rely on their order: "ignore:15",
// "ready", "sleep:60000" must ignore the signal before it announces itself.
const std::string probe = std::string(HALYARD_BINARY_DIR) + "/async/child_probe";

// Splits at newlines and keeps only terminated lines: "a\nb\n" gives a and b, while "a\nb" gives a
// alone. Empty lines inside the text are kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// Turns an expected OSError into a value, so a test can inspect its number and context after the
// co_await. Success gives nullopt, and exceptions of other types pass through to the caller.
template <class T>
Async<std::optional<OSError>> process_failure_of(Async<T> work) {
  try {
    co_await std::move(work);
  } catch (const OSError& e) {
    co_return e;
  }
  co_return std::nullopt;
}

// The descriptors of this process that a child inherits (those without close-on-exec).
std::vector<std::string> inheritable_fds() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  // The listing includes the directory's own descriptor, which opendir makes close-on-exec, so the
  // flag test below leaves it out.
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    int flags = ::fcntl(fd, F_GETFD);
    // Descriptors 0 to 2 are skipped here because the result starts with them whatever their flags
    // are; a child has its three standard streams in any case.
    if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.push_back(fd);
  }
  ::closedir(dir);
  // Sorted as numbers, before the conversion to text, because as strings "10" would come before
  // "9". Callers sort the child's list the same way.
  std::sort(fds.begin(), fds.end());
  std::vector<std::string> out = {"0", "1", "2"};
  for (int fd : fds)
    out.push_back(std::to_string(fd));
  return out;
}

// Whether `pid` is no longer a child of this process, running or waiting to be reaped. Asked of
// the process's own children only: a signal probe (kill 0) would see another process that took
// the number over once ours was reaped, which a busy machine with few pids does within seconds.
bool reaped(int32_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves an ended child waitable, so asking does not take the exit status away from the
  // runtime. WNOHANG makes the call return 0 for a child that still runs; only -1 with ECHILD
  // means that no such child is left.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info,
                  WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) == -1 &&
         errno == ECHILD;
}

// An exit status comes back as it is, up to 255, and death by a signal as the negated signal
// number, so kill:9 gives -9 and cannot be confused with exit:9.
TEST(ProcessTest, ExitCodes) {
  run_in_loop([&]() -> Async<void> {
    struct Case {
      std::vector<std::string> args;
      int32_t code;
    } cases[] = {
        {{"exit:7"}, 7}, {{"exit:255"}, 255}, {{"kill:9"}, -9}, {{"kill:15"}, -15}, {{}, 0},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(co_await process::run(probe, c.args), c.code) << c.args.size();
    }
  });
}

TEST(ProcessTest, CollectorsSeparateAndMergeOutput) {
  run_in_loop([&]() -> Async<void> {
    std::vector<std::string> args = {"out:abc", "err:err"};
    process::SpawnOptions quiet;
    // The probe also writes "err" to standard error; sending that to /dev/null keeps it out of the
    // test's own output while only standard output is collected.
    quiet.stderr = co_await process::redirect_to_file("/dev/null");
    auto out = co_await process::collect_stdout(probe, args, std::move(quiet));
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.stdout, "abc");
    auto both = co_await process::collect_output(probe, args);
    EXPECT_EQ(both.stdout, "abc");
    EXPECT_EQ(both.stderr, "err");
    // Both streams end up in one string in the order the child wrote them, "abc" before "err".
    auto merged = co_await process::collect_output_merged(probe, args);
    EXPECT_EQ(merged.stdout, "abcerr");
    // The raw bytes are not valid UTF-8 and must arrive unchanged. The bulk output is far larger
    // than a pipe's buffer, so the collector has to keep reading while the child runs; waiting for
    // the exit first would block both sides.
    const std::vector<std::string> none, raw = {"out:\xff\xfe"}, bulk = {"bulk:3000000", "exit:4"},
                                         background = {"spawn-bg:200", "out:x"};
    auto nothing = co_await process::collect_output(probe, none);
    EXPECT_EQ(nothing.stdout, "");
    auto bytes = co_await process::collect_stdout(probe, raw);
    EXPECT_EQ(bytes.stdout, "\xff\xfe");
    auto large = co_await process::collect_stdout(probe, bulk);
    EXPECT_EQ(large.stdout.size(), 3000000u);
    EXPECT_EQ(large.exit_code, 4);
    // A grandchild that keeps standard output open is waited for.
    auto held = co_await process::collect_stdout(probe, background);
    EXPECT_EQ(held.stdout, "x");
  });
}

TEST(ProcessTest, EnvironmentArgumentsAndDirectory) {
  TempDir dir;
  run_in_loop([&]() -> Async<void> {
    process::SpawnOptions only;
    only.inherit_env = false;
    // The explicit length 7 keeps the NUL inside the key, where a plain literal would stop at
    // "BAD". An environment entry cannot hold a NUL, and the expected list shows that this one is
    // dropped.
    only.env = {{"B", "2"}, {"A", "1"}, {std::string("BAD\0KEY", 7), "x"}};
    const std::vector<std::string> args1 = {"env"};
    auto env = co_await process::collect_stdout(probe, args1, std::move(only));
    // Comparing the whole list shows that nothing is inherited from the parent and that the
    // entries keep the order given, B before A, without sorting.
    EXPECT_EQ(lines_of(env.stdout), (std::vector<std::string>{"B=2", "A=1"}));

    ::setenv("HALYARD_PROBE_VAR", "parent", 1);
    ::setenv("halyard_probe_var", "lower", 1);
    // inherit_env keeps its default here, so the given entries are laid over the parent's
    // environment.
    process::SpawnOptions merged;
    merged.env = {{"HALYARD_PROBE_VAR", "child"}};
    const std::vector<std::string> args2 = {"env"};
    auto inherited = co_await process::collect_stdout(probe, args2, std::move(merged));
    auto entries = lines_of(inherited.stdout);
    // The override comes first and the parent's value is gone, so no duplicate name is left for
    // the child to resolve. The lower-case variable survives because names are compared with case.
    EXPECT_EQ(entries.front(), "HALYARD_PROBE_VAR=child");
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "HALYARD_PROBE_VAR=parent"), 0);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "halyard_probe_var=lower"), 1);

    process::SpawnOptions in_dir;
    in_dir.cwd = dir.path;
    const std::vector<std::string> args3 = {"cwd"};
    auto cwd = co_await process::collect_stdout(probe, args3, std::move(in_dir));
    // The child reports its directory with symbolic links resolved, so the temporary path must be
    // resolved as well before the two are compared.
    char resolved[4096];
    EXPECT_EQ(cwd.stdout, std::string(::realpath(dir.path.c_str(), resolved)) + "\n");

    // The bytes ED A0 80 encode a lone surrogate, which is not valid UTF-8; the three together
    // become one replacement character, EF BF BD. The last argument holds a NUL at index 3 and
    // reaches the child as "cut".
    const std::vector<std::string> args4 = {"argv", "two words", "lone\xed\xa0\x80surrogate",
                                            std::string("cut\0off", 7)};
    auto argv = co_await process::collect_stdout(probe, args4);
    EXPECT_EQ(
        lines_of(argv.stdout),
        (std::vector<std::string>{probe, "argv", "two words", "lone\xef\xbf\xbdsurrogate", "cut"}));

    // Only the three standard descriptors reach a child.
    const std::vector<std::string> args5 = {"fds"};
    auto fds = co_await process::collect_stdout(probe, args5);
    auto listed = lines_of(fds.stdout);
    // The first three lines are the standard descriptors and stay in place; the rest are put in
    // numeric order to match inheritable_fds.
    std::sort(listed.begin() + 3, listed.end(), [](const std::string& a, const std::string& b) {
      return std::stoi(a) < std::stoi(b);
    });
    // Compared with the parent's inheritable set instead of a bare 0, 1, 2, because the test
    // process may itself have been started with extra inheritable descriptors.
    EXPECT_EQ(listed, inheritable_fds());
  });
}

TEST(ProcessTest, StartFailures) {
  run_in_loop([&]() -> Async<void> {
    const std::vector<std::string> args6 = {};
    auto missing = co_await process_failure_of(process::run("/no/such/program", args6));
    EXPECT_EQ(missing->error_number, ENOENT);
    // The context names the public call that failed, so callers can tell where the error came
    // from.
    EXPECT_EQ(missing->context, "@process.run()");
    process::SpawnOptions bad_dir;
    bad_dir.cwd = "/no/such/dir";
    const std::vector<std::string> args7 = {};
    auto dir =
        co_await process_failure_of(process::collect_stdout(probe, args7, std::move(bad_dir)));
    // A missing working directory is reported with the same error number as a missing program,
    // although the program exists here.
    EXPECT_EQ(dir->error_number, ENOENT);

    // The child-side ends are closed even when the start fails.
    auto [reader, output] = process::read_from_process();
    process::SpawnOptions opts;
    opts.stdout = output;
    const std::vector<std::string> args8 = {};
    // opts is passed as a copy, so the test still holds the binding to the output end and can try
    // it again below.
    auto failed =
        co_await process_failure_of(process::run("no-such-program-anywhere", args8, opts));
    EXPECT_EQ(failed->error_number, ENOENT);
    // A pipe reports its end only once no write end is open. Had the failed start left the
    // parent's copy open, this read would wait forever.
    EXPECT_EQ(co_await reader.read_some(), std::nullopt);
    reader.close();

    // A closed binding is refused, never replaced by the parent's own stream.
    const std::vector<std::string> args9 = {"out:leak"};
    auto closed = co_await process_failure_of(process::run(probe, args9, opts));
    // The failed start above already closed the descriptor behind opts.stdout, hence EBADF.
    // Falling back to the parent's stream would have sent "leak" to the test's own output.
    EXPECT_EQ(closed->error_number, EBADF);
  });
}

TEST(ProcessTest, PipesBothWaysAndBrokenPipe) {
  run_in_loop([&]() -> Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      auto [input, writer] = process::write_to_process();
      auto [reader, output] = process::read_from_process();
      process::SpawnOptions opts;
      opts.stdin = input;
      opts.stdout = output;
      const std::vector<std::string> args10 = {"echo"};
      auto child = co_await process::spawn(group, probe, args10, std::move(opts));
      std::string big(1 << 20, 'q');  // more than a pipe holds, both ways
      // Writing runs in its own task so that reading can go on beside it. With both in one
      // sequence, the child would block on its full output, stop reading its input, and the write
      // of 1 MiB would never finish.
      auto feed = group.spawn([&]() -> Async<void> {
        co_await writer.write(big);
        // Closing the writer gives the child the end of its input; without it the echo would not
        // finish and read_all would not return.
        writer.close();
      });
      std::string back = co_await reader.read_all();
      reader.close();
      EXPECT_EQ(back.size(), big.size());
      EXPECT_EQ(co_await child.wait(), 0);
      co_await feed.wait();
    });
    auto [input, writer] = process::write_to_process();
    process::SpawnOptions opts;
    opts.stdin = input;
    const std::vector<std::string> args11 = {"exit:0"};
    // Once the child has exited, no read end of its input pipe is left open, which is what makes
    // the next write fail.
    EXPECT_EQ(co_await process::run(probe, args11, std::move(opts)), 0);
    // A write to a pipe without readers normally also raises SIGPIPE, whose default action ends
    // the process; the test expects an ordinary error instead.
    auto broken = co_await process_failure_of(writer.write("after the end"));
    EXPECT_EQ(broken->error_number, EPIPE);
    EXPECT_EQ(broken->context, "@process.WriteToProcess::write()");
    writer.close();
  });
}

TEST(ProcessTest, RedirectionsToAndFromFiles) {
  TempDir dir;
  // The stream is a temporary, so the text is flushed and the file closed at the end of this
  // statement, before a child reads it.
  std::ofstream(dir / "in") << "from a file";
  run_in_loop([&]() -> Async<void> {
    process::SpawnOptions opts;
    opts.stdin = co_await process::redirect_from_file(dir / "in");
    opts.stdout = co_await process::redirect_to_file(dir / "out");
    const std::vector<std::string> args12 = {"echo"};
    EXPECT_EQ(co_await process::run(probe, args12, std::move(opts)), 0);
    process::SpawnOptions again;
    // The second argument asks for appending. The final content, both texts in a row, shows that
    // the second run did not truncate the first one's output.
    again.stdout = co_await process::redirect_to_file(dir / "out", true);
    const std::vector<std::string> args13 = {"out:+more"};
    EXPECT_EQ(co_await process::run(probe, args13, std::move(again)), 0);
    auto missing = co_await process_failure_of(process::redirect_from_file(dir / "nope"));
    // Errors about a file carry its quoted path after the name of the call.
    EXPECT_EQ(missing->context, "@process.redirect_from_file(): \"" + (dir / "nope") + "\"");
  });
  std::ifstream in(dir / "out");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "from a file+more");
}

// Starts the probe with `args` in `group`, waits for its "ready" line and returns it.
Async<process::Process> start_ready(async::TaskGroup<void>& group, std::vector<std::string> args,
                                    process::CancellationHandler cancel) {
  // The parent reads from reader, while output is the child's end of the same pipe and travels in
  // the options.
  auto [reader, output] = process::read_from_process();
  process::SpawnOptions opts;
  opts.stdout = output;
  auto child = co_await process::spawn(group, probe, args, std::move(opts), std::move(cancel));
  // Waiting for this line guarantees that the commands before "ready", such as "ignore:15", have
  // taken effect before the caller cancels. The line is returned without its newline.
  auto line = co_await reader.read_until("\n");
  EXPECT_EQ(line, "ready");
  reader.close();
  co_return child;
}

TEST(ProcessTest, CancelledWaitStopsAndReapsTheChild) {
  run_in_loop([&]() -> Async<void> {
    // The expected code tells which signal ended the child. A graceful cancel gives -15 if the
    // child obeys within the grace period, and -9 if it ignores SIGTERM and is killed after 300
    // ms. In the last case the child does not ignore SIGTERM, so -9 shows that none was sent
    // before the kill.
    struct Case {
      const char* name;
      std::vector<std::string> args;
      process::CancellationHandler cancel;
      int32_t code;
    } cases[] = {
        {"stops on SIGTERM", {"ready", "sleep:60000"}, process::graceful_cancel(5000), -15},
        {"ignores SIGTERM",
         {"ignore:15", "ready", "sleep:60000"},
         process::graceful_cancel(300),
         -9},
        {"hard", {"ignore:15", "ready", "sleep:60000"}, process::hard_cancel(), -9},
        {"no signal first", {"ready", "sleep:60000"}, process::graceful_cancel(100, 0), -9},
    };
    for (Case& c : cases) {
      co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
        process::Process child = co_await start_ready(group, c.args, c.cancel);
        child.cancel();
        // Cancelling a spawned process does not make wait raise: it returns the code the child
        // ended with. A cancelled process::run raises instead.
        EXPECT_EQ(co_await child.wait(), c.code) << c.name;
        EXPECT_TRUE(reaped(child.pid)) << c.name;
      });
    }
  });
}

TEST(ProcessTest, CancelledGroupLeaderTakesItsGroupAlong) {
  run_in_loop([&]() -> Async<void> {
    // Each script leaves processes below the shell, which the runtime did not start and cannot
    // wait for. An ignored signal stays ignored across fork and exec, so with the trap the
    // background sleep ignores SIGTERM too and only the kill after 200 ms ends it.
    struct Case {
      const char* name;
      std::string script;
      process::CancellationHandler cancel;
    } cases[] = {
        {"background grandchild, hard", "sleep 30 & echo ready; wait", process::hard_cancel()},
        {"background grandchild, graceful", "sleep 30 & echo ready; wait",
         process::graceful_cancel(5000)},
        {"everything ignores SIGTERM", "trap '' TERM; sleep 30 & echo ready; wait",
         process::graceful_cancel(200)},
        {"pipeline", "echo ready; sleep 30 | sleep 31", process::graceful_cancel(5000)},
    };
    for (Case& c : cases) {
      co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
        auto [reader, output] = process::read_from_process();
        process::SpawnOptions opts;
        opts.stdout = output;
        // Makes the shell the leader of a new group, whose number is then its pid. That is why
        // child.pid can be used below to look up the group.
        opts.process_group = true;
        const std::vector<std::string> args = {"-c", c.script};
        process::Process child =
            co_await process::spawn(group, "sh", args, std::move(opts), c.cancel);
        EXPECT_EQ(co_await reader.read_until("\n"), "ready") << c.name;
        reader.close();
        // Checked before the cancel, so that finding no member afterwards really shows that the
        // group was ended.
        EXPECT_GE(live_group_members(child.pid), 1) << c.name;
        child.cancel();
        co_await child.wait();
        EXPECT_TRUE(reaped(child.pid)) << c.name;
        // The killed members are reaped by someone else: wait for that, however long it takes.
        while (live_group_members(child.pid) > 0)
          co_await async::sleep(10);
        EXPECT_EQ(live_group_members(child.pid), 0) << c.name;
      });
    }
  });
}

TEST(ProcessTest, CancelledRunRaisesAfterReaping) {
  run_in_loop([&]() -> Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      auto [reader, output] = process::read_from_process();
      process::SpawnOptions opts;
      opts.stdout = output;
      const std::vector<std::string> args14 = {"ready", "sleep:60000"};
      // The lambda runs process::run inside the task, so cancelling runner reaches the run itself.
      // args14 and opts are captured by reference and live until the group's body ends.
      auto runner = group.spawn(
          [&]() { return process::run(probe, args14, std::move(opts), process::hard_cancel()); });
      // Makes sure that a child exists when the cancel comes, so this covers stopping a running
      // child and not a start that never happened.
      EXPECT_EQ(co_await reader.read_until("\n"), "ready");
      runner.cancel();
      bool cancelled = false;
      try {
        co_await runner.wait();
      } catch (const async::WaitedTaskAlreadyCancelled&) {
        cancelled = true;
      }
      EXPECT_TRUE(cancelled);
      // The child is gone: its end of the pipe has closed.
      EXPECT_EQ(co_await reader.read_some(), std::nullopt);
      reader.close();
    });
  });
}

// The pid a probe wrote with "pidfile:", or 0 while the file is missing.
int32_t pid_in(const std::string& path) {
  std::ifstream in(path);
  // Stays 0 if the file cannot be opened or is still empty, so callers can poll until the value is
  // no longer 0.
  int32_t pid = 0;
  in >> pid;
  return pid;
}

TEST(ProcessTest, CancelledCollectorStopsReapsAndRaises) {
  TempDir dir;
  const std::string pidfile = dir / "pid";
  int32_t pid = 0;
  bool cancelled = false;
  run_in_loop([&]() -> Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      // The collector owns both output pipes, so the test cannot read a "ready" line; the pid file
      // tells it instead that the child runs and which one it is.
      const std::vector<std::string> args = {"out:partial", "pidfile:" + pidfile, "sleep:60000"};
      auto collector = group.spawn([&]() { return process::collect_output(probe, args); });
      while ((pid = pid_in(pidfile)) == 0)
        co_await async::sleep(10);
      collector.cancel();
      try {
        co_await collector.wait();
      } catch (const async::WaitedTaskAlreadyCancelled&) {
        cancelled = true;
      }
    });
  });
  ASSERT_NE(pid, 0);
  EXPECT_TRUE(cancelled);
  // The task has raised its cancellation by now, so the child must be gone already and not be
  // reaped at some later time.
  EXPECT_TRUE(reaped(pid));
}

// A caller cancelled at any point of the start (before the start job, while a worker starts the
// child, after it) leaves no child behind: a child that was started is stopped and reaped. The
// early rounds cancel after a few turns of the loop, wherever the start has got to by then; the
// later rounds wait until the child runs (has written its pid file), however slowly it starts.
TEST(ProcessTest, CallerCancelledDuringTheStartLeavesNoChild) {
  // Rounds 0 to 31 cancel after round % 8 turns of the loop, so round 13 gives the start 5 turns.
  // Rounds 32 to 39 wait for the pid file and then round - 32 more milliseconds, so round 35
  // cancels 3 ms after the child was seen.
  TempDir dir;
  std::vector<int32_t> started;
  int32_t running_rounds = 0;
  run_in_loop([&]() -> Async<void> {
    for (int round = 0; round < 40; ++round) {
      // A name of its own for each round, so that a file left by an earlier child cannot be taken
      // for this round's.
      const std::string pidfile = dir / ("pid" + std::to_string(round));
      co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
        const std::vector<std::string> args = {"pidfile:" + pidfile, "sleep:60000"};
        auto runner = group.spawn([&]() {
          return process::run(probe, args, process::SpawnOptions{}, process::hard_cancel());
        });
        for (int k = 0; k < round % 8; ++k)
          co_await async::sleep(0);
        if (round >= 32) {
          while (pid_in(pidfile) == 0)
            co_await async::sleep(1);
          co_await async::sleep(round - 32);
          ++running_rounds;
        }
        runner.cancel();
        // The cancellation error is expected and dropped; the test judges by the processes left
        // behind.
        try {
          co_await runner.wait();
        } catch (const async::WaitedTaskAlreadyCancelled&) {
        }
      });
      // A child killed before it wrote its file never wrote one.
      if (int32_t pid = pid_in(pidfile)) started.push_back(pid);
    }
  });
  // The later rounds cancel a child that is running.
  EXPECT_EQ(running_rounds, 8);
  // The 8 late rounds are certain to leave a pid. Early rounds may add more, depending on how far
  // each start had got.
  EXPECT_GE(started.size(), 8u);
  for (int32_t pid : started)
    EXPECT_TRUE(reaped(pid)) << pid;
}

// A caller that is already cancelled when its start comes starts no child (a handler that does
// nothing would let one run to its end and write its file), and the child-side end of its pipe
// is still closed in the parent.
TEST(ProcessTest, CallerCancelledBeforeTheStartStartsNothing) {
  TempDir dir;
  const std::string pidfile = dir / "pid";
  bool cancelled = false;
  // Set to a value the read must replace, so the check fails if the pipe was never read.
  std::string output = "unread";
  run_in_loop([&]() -> Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      auto pipe = process::read_from_process();
      const std::vector<std::string> args = {"pidfile:" + pidfile};
      const process::CancellationHandler leave_running = [](process::Child) -> Async<void> {
        co_return;
      };
      process::SpawnOptions options;
      options.stdout = std::move(pipe.second);
      auto runner = group.spawn(
          [&]() { return process::run(probe, args, std::move(options), leave_running); });
      // Nothing suspends between the spawn and this cancel, so the task has had no turn of the
      // loop and the cancellation is pending before the start.
      runner.cancel();
      try {
        co_await runner.wait();
      } catch (const async::WaitedTaskAlreadyCancelled&) {
        cancelled = true;
      }
      // Returns only when the pipe has no open write end left, so this line also proves that the
      // child-side end was closed.
      output = co_await pipe.first.read_all();
      pipe.first.close();
    });
  });
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(output, "");
  EXPECT_EQ(pid_in(pidfile), 0);
}

// No task waits for an orphan, so its pid is all the caller has. The loop must reap it by itself,
// and the sleeps give it the turns to do so.
TEST(ProcessTest, OrphansAreReaped) {
  int32_t pid = 0;
  run_in_loop([&]() -> Async<void> {
    const std::vector<std::string> args15 = {"exit:3"};
    pid = co_await process::spawn_orphan(probe, args15);
    while (!reaped(pid))
      co_await async::sleep(10);
  });
  EXPECT_TRUE(reaped(pid));
}

// Children started while the loop makes pipes and workers open files for others: a descriptor
// that is not close-on-exec from its creation on leaks into whichever child starts in between.
TEST(ProcessTest, ConcurrentSpawnsInheritNoForeignDescriptor) {
  // Taken before the loop starts, so a descriptor that the loop or its workers leave inheritable
  // shows up as a difference.
  const std::vector<std::string> expected = inheritable_fds();
  int32_t children = 0;
  int32_t with_foreign = 0;
  // A shared flag that keeps the background loops going until the last child has been checked.
  bool spawning = true;
  run_in_loop([&]() -> Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      group.spawn_bg([&]() -> Async<void> {
        while (spawning) {
          auto [reader, child_end] = process::read_from_process();
          child_end.reset();
          reader.close();
          // Hands the loop to the other tasks; without a suspension here this coroutine would
          // never let them run.
          co_await async::internal::coroutine::pause();
        }
      });
      for (int opener = 0; opener < 2; ++opener) {
        group.spawn_bg([&]() -> Async<void> {
          while (spawning) {
            fs::File file = co_await fs::open("/dev/null", fs::Mode::ReadOnly, fs::SyncMode::NoSync,
                                              false, fs::CreateMode::OpenExisting);
            file.close();
          }
        });
      }
      std::vector<async::Task<void>> tasks;
      // All tasks are created before the first is awaited, so many starts overlap with the pipes
      // and files opened above.
      for (int i = 0; i < 160; ++i) {
        tasks.push_back(group.spawn([&]() -> Async<void> {
          const std::vector<std::string> args = {"fds"};
          auto fds = co_await process::collect_stdout(probe, args);
          auto listed = lines_of(fds.stdout);
          std::sort(listed.begin() + 3, listed.end(),
                    [](const std::string& a, const std::string& b) {
                      return std::stoi(a) < std::stoi(b);
                    });
          ++children;
          // Counted instead of checked on the spot, so that a leak gives one number for all 160
          // children.
          if (listed != expected) ++with_foreign;
        }));
      }
      for (auto& task : tasks)
        co_await task.wait();
      // Ends the three background loops, the pipe maker and the two openers, once every child has
      // reported.
      spawning = false;
    });
  });
  EXPECT_EQ(children, 160);
  EXPECT_EQ(with_foreign, 0);
}

// The number of descriptors this process has open.
int open_fd_count() {
  // The entries "." and ".." are skipped. With 7 numbered entries the result is 6, because the
  // descriptor used for the listing is taken off at the end.
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir))
    count += e->d_name[0] != '.';
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

// A descriptor limit that leaves room for exactly `room` more descriptors.
rlim_t limit_leaving(int room) {
  // Walks up from 0 and counts unused numbers. With 0 to 5 open and room 2, it finds 6 and 7,
  // stops at 7 and returns 8, since the limit is one above the highest number allowed. Gaps below
  // the highest open descriptor count as room too.
  int fd = 0;
  for (int free = 0;; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF && ++free == room) break;
  }
  return static_cast<rlim_t>(fd + 1);
}

TEST(ProcessTest, CollectorThatCannotMakeItsSecondPipeLeavesNoDescriptor) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime makes pipes of its own, which the tight limit refuses";
#endif
  int before = 0;
  int after = 0;
  std::optional<OSError> error;
  run_in_loop([&]() -> Async<void> {
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // Counted inside the loop, so the loop's own descriptors are in both numbers and cancel out.
    before = open_fd_count();
    rlimit tight = saved;
    // Only the soft limit is lowered; the hard one keeps its value, which allows raising the soft
    // limit again without special rights.
    tight.rlim_cur = limit_leaving(2);  // room for the first pipe only
    ::setrlimit(RLIMIT_NOFILE, &tight);
    const std::vector<std::string> args = {"out:x"};
    error = co_await process_failure_of(process::collect_output(probe, args));
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // Must follow the restored limit, because listing the descriptors needs a free one itself.
    // With the first pipe leaked, none would be left under the tight limit.
    after = open_fd_count();
  });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error_number, EMFILE);
  EXPECT_EQ(after, before);
}

// Starts `sleep 30` outside the runtime under exactly `pid`, steering the kernel's next pid
// (needs the right to write ns_last_pid); -1 when that is not possible here.
pid_t start_stranger_as(pid_t pid) {
  // The kernel gives the next process the number after the last one, so writing pid - 1 aims at
  // pid. Another process may start in between and take it; the child with the wrong number is then
  // killed and reaped, and the attempt repeated.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    if (!last) return -1;
    last << pid - 1 << std::flush;
    // Opening the file can succeed without the right to change it, so the flushed write is checked
    // as well.
    if (!last) return -1;
    last.close();
    pid_t stranger = -1;
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    if (::posix_spawnp(&stranger, "sleep", nullptr, nullptr, argv, environ) != 0) return -1;
    if (stranger == pid) return stranger;
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
  }
  return -1;
}

TEST(ProcessTest, SignalsByPidReachOwnChildrenAndNeverARecycledPid) {
  int32_t killed_code = 0;
  int32_t old_pid = -1;
  run_in_loop([&]() -> Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      const std::vector<std::string> args = {"sleep:30000"};
      process::Process child = co_await process::spawn(group, probe, args);
      process::kill_process(child.pid);
      killed_code = co_await child.wait();
      const std::vector<std::string> quick = {"exit:0"};
      process::Process ended = co_await process::spawn(group, probe, quick);
      co_await ended.wait();
      // Stored after the wait, when the child has been reaped and the kernel may give its number
      // to a new process.
      old_pid = ended.pid;
    });
  });
  EXPECT_EQ(killed_code, -SIGKILL);
  const pid_t stranger = start_stranger_as(old_pid);
  if (stranger < 0) GTEST_SKIP() << "cannot steer pid allocation here";
  // The number now belongs to a process the runtime did not start, so neither call may deliver a
  // signal to it.
  process::kill_process(old_pid);
  process::terminate_process(old_pid, SIGTERM);
  ::usleep(50000);
  // With WNOHANG, 0 means that the stranger is still running; had a signal ended it during the
  // pause above, its pid would be returned.
  EXPECT_EQ(::waitpid(stranger, nullptr, WNOHANG), 0) << "the recycled pid was hit";
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

// A spawned call starts after the spawning expression has ended: the temporary argument list
// must live in the call.
TEST(ProcessTest, SpawnedCallsOwnTheirTemporaryArguments) {
  std::string out;
  run_in_loop([&]() -> Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      auto collected = group.spawn([&] {
        // Adding the suffix makes a temporary string. Passing probe itself would prove nothing
        // about the program argument, since that global outlives every call.
        return process::collect_stdout(probe + "", std::vector<std::string>{"out:owned"});
      });
      process::Collected result = co_await collected.wait();
      out = result.stdout;
    });
  });
  EXPECT_EQ(out, "owned");
}

}  // namespace
