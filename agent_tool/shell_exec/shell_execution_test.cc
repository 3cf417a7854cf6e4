/*
 * Runs real `sh` children through ShellExecution and checks what they leave behind: output, exit
 * code, stop cause, flags and processes still alive in the group. A test enters an event loop,
 * opens a task group, starts a child from StartOptions, usually built by sh(), and typically
 * awaits wait() before it reads the final state. Some tests first bring the child to a known
 * point, by polling for a word it prints or by holding back its input, so that the next call meets
 * a running child. The output caps are small, so expected counts can be worked out by hand.
 */
#include "agent_tool/shell_exec/shell_execution.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "async/event_loop.h"
#include "async/os_error.h"
#include "async/task_group.h"
#include "testing/loop.h"
#include "testing/process_groups.h"

namespace agent_tool::shell_exec {
namespace {

using async::Async;
using async::TaskGroup;
using testing_support::group_gone;
using testing_support::live_group_members;
using testing_support::run_in_loop;
using testing_support::TempDir;

// The script travels as one argument after `-c`, so the child shell itself parses its quotes,
// pipes and `&`. Both stop flags keep their default of false: a test that wants a cap to end the
// child has to set the flag as well as the cap.
StartOptions sh(std::string script) {
  StartOptions options;
  options.program = "sh";
  options.args = {"-c", std::move(script)};
  options.inline_cap = 1000;
  options.hard_cap = 100000;
  return options;
}

bool is_stopped(const ShellExecution& execution) {
  return std::holds_alternative<ExecStatus::Stopped>(execution.status().value);
}

template <class Cause>
bool cause_is(const ShellExecution& execution) {
  return execution.stop_cause() && std::holds_alternative<Cause>(execution.stop_cause()->value);
}

// Waits until the child has written `text`, however long that takes.
Async<void> wait_for_output(ShellExecution& execution, std::string_view text) {
  // Only the head is searched, so `text` has to fall within the first inline_cap characters. The
  // loop has no other way out: a script that ends without printing it would keep the test waiting.
  while (execution.head().find(text) == std::string::npos)
    co_await async::sleep(10);
}

TEST(ShellExecutionTest, ExitCodesAndOutput) {
  run_in_loop([]() -> Async<void> {
    struct Case {
      const char* name;
      std::string script;
      int32_t code;
      std::string head;
    } cases[] = {
        {"silent success", "exit 0", 0, ""},
        {"exit code", "echo out; exit 3", 3, "out\n"},
        {"standard error joins in order", "echo a; echo b >&2; echo c", 0, "a\nb\nc\n"},
        {"standard input is at its end", "cat; echo done", 0, "done\n"},
        {"killed by a signal", "kill -9 $$", -9, ""},
    };
    // A fresh task group for each case keeps one child's monitor from living on into the next
    // case. A death by signal is reported as the negated signal number, which is why `kill -9`
    // expects -9.
    for (Case& c : cases) {
      co_await async::with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
        StartOptions options = sh(c.script);
        auto execution = co_await ShellExecution::start(group, std::move(options));
        co_await execution->wait();
        EXPECT_EQ(execution->exit_code(), c.code) << c.name;
        EXPECT_EQ(execution->head(), c.head) << c.name;
        EXPECT_TRUE(execution->finished_at_ms().has_value()) << c.name;
        EXPECT_GE(*execution->finished_at_ms(), execution->started_at_ms()) << c.name;
        // The expected outputs are ASCII and far below the inline cap of 1000, so the byte count
        // equals the size of the head.
        EXPECT_EQ(execution->output_bytes(), static_cast<int64_t>(c.head.size())) << c.name;
        EXPECT_FALSE(execution->stop_cause().has_value()) << c.name;
        EXPECT_TRUE(execution->exited_naturally()) << c.name;
      });
    }
  });
}

TEST(ShellExecutionTest, EnvironmentAndDirectory) {
  TempDir dir;
  run_in_loop([&]() -> Async<void> {
    co_await async::with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
      // The C++ string leaves the variable and `pwd` for the child to evaluate, so the output
      // proves what the child received rather than what the options held.
      StartOptions options = sh("echo \"$HALYARD_TEST_VALUE\"; pwd");
      options.cwd = dir.path;
      options.env = {{"HALYARD_TEST_VALUE", "given"}};
      auto execution = co_await ShellExecution::start(group, std::move(options));
      co_await execution->wait();
      EXPECT_EQ(execution->head(), "given\n" + dir.path + "\n");
      EXPECT_EQ(execution->cwd(), dir.path);
    });
  });
}

TEST(ShellExecutionTest, SpawnFailureIsRaised) {
  run_in_loop([]() -> Async<void> {
    co_await async::with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
      StartOptions options;
      options.program = "/nonexistent/program";
      // Without this flag the test would pass silently if start() returned normally, since the
      // checks in the catch block would be skipped.
      bool raised = false;
      try {
        co_await ShellExecution::start(group, std::move(options));
      } catch (const async::os_error::OSError& error) {
        raised = true;
        EXPECT_TRUE(std::string(error.what()).find("@process.spawn()") != std::string::npos)
            << error.what();
      }
      EXPECT_TRUE(raised);
    });
  });
}

TEST(ShellExecutionTest, OutputLimits) {
  run_in_loop([]() -> Async<void> {
    struct Case {
      const char* name;
      std::string script;
      bool at_inline;
      bool at_hard;
      bool stopped;
      int32_t total;
    } cases[] = {
        {"inline cap reached exactly", "printf 0123456789; sleep 0.2", true, false, false, 10},
        {"inline cap passed", "printf 0123456789a; sleep 30", true, false, true, 11},
        {"hard cap reached exactly", "printf '%020d' 0; sleep 0.2", false, true, false, 20},
        {"hard cap passed", "yes", false, true, true, 20},
        {"inline cap ignored without the flag", "printf 0123456789abc", false, false, false, 13},
    };
    // A cap is passed only by going over it: with an inline cap of 10, ten characters run to a
    // natural exit and eleven cause a stop. The `sleep 0.2` keeps the child alive after it has
    // printed exactly the cap, so a stop made too early would show up as a Stopped status. `yes`
    // never ends by itself, and its count stays at 20 because nothing past the hard cap is
    // counted.
    for (Case& c : cases) {
      co_await async::with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
        StartOptions options = sh(c.script);
        options.inline_cap = 10;
        options.hard_cap = 20;
        options.stop_at_inline_cap = c.at_inline;
        options.stop_at_hard_cap = c.at_hard;
        auto execution = co_await ShellExecution::start(group, std::move(options));
        co_await execution->wait();
        EXPECT_EQ(is_stopped(*execution), c.stopped) << c.name;
        EXPECT_EQ(execution->killed_at_output_cap(), c.stopped) << c.name;
        EXPECT_EQ(cause_is<ExecStopCause::OutputLimit>(*execution), c.stopped) << c.name;
        EXPECT_EQ(execution->size(), c.total) << c.name;
        // This depends on the count alone and not on the stop flags, so it also holds for the case
        // that ran past the inline cap unhindered.
        EXPECT_EQ(execution->over_inline_cap(), c.total > 10) << c.name;
        // The child leads its own group, so its pid doubles as the group id.
        EXPECT_EQ(co_await group_gone(execution->process().pid), true) << c.name;
      });
    }
  });
}

TEST(ShellExecutionTest, SpilledOutputWithCutCharactersAndInvalidBytes) {
  TempDir dir;
  run_in_loop([&]() -> Async<void> {
    co_await async::with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
      // "ab" é "cd" then a stray byte and a character cut by the hard cap.
      StartOptions options = sh("printf 'ab\\303\\251cd\\377\\342\\202\\254\\342\\202\\254'");
      // The characters count as a, b, é (3, the inline cap), c, d, the replaced stray byte (6) and
      // the first euro sign (7, the hard cap). The second euro sign is dropped, which is what
      // makes the output truncated.
      options.inline_cap = 3;
      options.hard_cap = 7;
      options.spill_path = dir / "out";
      auto execution = co_await ShellExecution::start(group, std::move(options));
      co_await execution->wait();
      EXPECT_EQ(execution->exit_code(), 0);
      EXPECT_EQ(execution->head(), "ab\xC3\xA9");
      EXPECT_EQ(execution->size(), 7);
      EXPECT_TRUE(execution->output_truncated());
      EXPECT_TRUE(execution->had_invalid_utf8());
      EXPECT_EQ(execution->spill_path(), dir / "out");
      // The literal is split because a hex escape takes in every hex digit that follows: written
      // in one piece, the `cd` would be read as part of `\xA9`. The text is 7 characters but 12
      // bytes.
      const std::string whole =
          "ab\xC3\xA9"
          "cd\xEF\xBF\xBD\xE2\x82\xAC";
      EXPECT_EQ(co_await execution->read_all(), whole);
      EXPECT_EQ(execution->output_bytes(), static_cast<int64_t>(whole.size()));
      EXPECT_EQ(co_await execution->read_tail(2), "\xEF\xBF\xBD\xE2\x82\xAC");
      // The spill file holds the whole kept text, head included, and in repaired form: the stray
      // byte is stored as the three bytes of U+FFFD.
      std::ifstream in(dir / "out", std::ios::binary);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), whole);
    });
  });
}

TEST(ShellExecutionTest, StopsReachTheWholeGroup) {
  run_in_loop([]() -> Async<void> {
    struct Case {
      const char* name;
      std::string script;
      async::process::CancellationHandler cancel;
    } cases[] = {
        {"child ignoring SIGTERM", "trap '' TERM; echo ready; sleep 30",
         async::process::graceful_cancel(200)},
        {"pipeline with a background grandchild", "sleep 30 & sleep 31 | cat & echo ready; wait",
         async::process::CancellationHandler()},
        {"graceful stop of a pipeline", "sleep 30 | sleep 31 & echo ready; wait",
         async::process::graceful_cancel(5000)},
    };
    // An ignored SIGTERM stays ignored in the `sleep` the shell starts, so the first case can end
    // early only by a stronger signal. The empty handler of the second case takes the path that
    // kills the group at once.
    for (Case& c : cases) {
      co_await async::with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
        StartOptions options = sh(c.script);
        options.cancel = c.cancel;
        auto execution = co_await ShellExecution::start(group, std::move(options));
        // The word is printed after the trap is set or the jobs are launched, so the stop can't
        // arrive before the situation under test exists.
        co_await wait_for_output(*execution, "ready");
        const int32_t pgid = execution->process().pid;
        EXPECT_GE(live_group_members(pgid), 1) << c.name;
        execution->request_stop();
        // Checked before the next await: request_stop() has to mark the ending itself, not leave
        // it to the monitor.
        EXPECT_TRUE(execution->ending()) << c.name;
        co_await execution->wait();
        EXPECT_TRUE(is_stopped(*execution)) << c.name;
        EXPECT_TRUE(cause_is<ExecStopCause::Requested>(*execution)) << c.name;
        EXPECT_TRUE(execution->stop_requested()) << c.name;
        EXPECT_TRUE(co_await group_gone(pgid)) << c.name;
      });
    }
  });
}

TEST(ShellExecutionTest, TimeLimitStopsARunningChildOnly) {
  run_in_loop([]() -> Async<void> {
    co_await async::with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
      StartOptions options = sh("sleep 30");
      auto running = co_await ShellExecution::start(group, std::move(options));
      running->kill_for_time_limit();
      co_await running->wait();
      EXPECT_TRUE(is_stopped(*running));
      EXPECT_TRUE(running->killed_at_time_cap());
      EXPECT_TRUE(cause_is<ExecStopCause::TimeLimit>(*running));

      StartOptions quick = sh("exit 0");
      auto ended = co_await ShellExecution::start(group, std::move(quick));
      co_await ended->wait();
      // Once the child has exited on its own, a late time limit or stop request must not rewrite
      // the result: no cause is recorded and the exit code stays 0.
      ended->kill_for_time_limit();
      ended->request_stop();
      EXPECT_FALSE(ended->killed_at_time_cap());
      EXPECT_FALSE(ended->stop_cause().has_value());
      EXPECT_EQ(ended->exit_code(), 0);
      EXPECT_FALSE(ended->background());
    });
  });
}

TEST(ShellExecutionTest, BackgroundClearsTheInlineStop) {
  run_in_loop([]() -> Async<void> {
    co_await async::with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
      // `read line` blocks the child until the test writes to it, so background() runs before any
      // output exists. The 16 characters would otherwise pass the inline cap of 10 and stop the
      // child.
      StartOptions options = sh("read line; printf 0123456789abcdef");
      options.inline_cap = 10;
      options.stop_at_inline_cap = true;
      auto input = async::process::write_to_process();
      options.stdin = input.first;
      auto execution = co_await ShellExecution::start(group, std::move(options));
      EXPECT_TRUE(execution->background());
      // The second call finds the status already Backgrounded, not Running, and so reports false.
      EXPECT_FALSE(execution->background());
      EXPECT_FALSE(execution->stop_at_inline_cap());
      async::io::Data line("go\n");
      co_await input.second.write(std::move(line));
      input.second.close();
      co_await execution->wait();
      EXPECT_EQ(execution->exit_code(), 0);
      EXPECT_EQ(execution->size(), 16);
      EXPECT_FALSE(execution->killed_at_output_cap());
    });
  });
}

TEST(ShellExecutionTest, GrandchildHoldingThePipeDoesNotDelayTheEndLong) {
  run_in_loop([]() -> Async<void> {
    // Declared outside the task group because the cleanup needs it after the group has ended. A
    // group id stays valid while a member lives, even when its leader is gone, and the negative
    // value passed to kill addresses the whole group.
    int32_t pgid = 0;
    co_await async::with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
      // The grandchild holds the pipe for ten minutes: a monitor that waited for it would not end
      // before the test's time is up, however fast or slow the machine.
      StartOptions options = sh("(sleep 600; echo late) & echo early");
      auto execution = co_await ShellExecution::start(group, std::move(options));
      pgid = execution->process().pid;
      co_await execution->wait();
      EXPECT_EQ(execution->exit_code(), 0);
      EXPECT_EQ(execution->head(), "early\n");
    });
    // The grandchild outlives its parent's natural end; the test cleans it up.
    ::kill(-pgid, SIGKILL);
  });
}

TEST(ShellExecutionTest, GroupEndWithoutRequest) {
  run_in_loop([]() -> Async<void> {
    // These pointers outlive the task group, so the state can be read after the group's end has
    // stopped both children. The body returns without calling wait() or request_stop(), which
    // leaves the ending to cancellation.
    std::shared_ptr<ShellExecution> shielded;
    std::shared_ptr<ShellExecution> plain;
    co_await async::with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
      StartOptions graceful = sh("echo ready; sleep 30");
      graceful.cancel = async::process::graceful_cancel(2000);
      shielded = co_await ShellExecution::start(group, std::move(graceful));
      StartOptions hard = sh("echo ready; sleep 30");
      plain = co_await ShellExecution::start(group, std::move(hard));
      co_await wait_for_output(*shielded, "ready");
      co_await wait_for_output(*plain, "ready");
    });
    // The shielded monitor saw the exit code of the child's stop; the other was cancelled.
    EXPECT_EQ(shielded->exit_code(), -15);
    // The cause and the flag differ here: cancellation records Requested as the cause, but the
    // flag stays false because request_stop() was never called.
    EXPECT_FALSE(shielded->stop_requested());
    EXPECT_TRUE(cause_is<ExecStopCause::Requested>(*shielded));
    EXPECT_TRUE(is_stopped(*plain));
    EXPECT_TRUE(co_await group_gone(shielded->process().pid));
    EXPECT_TRUE(co_await group_gone(plain->process().pid));
  });
}

TEST(ShellExecutionTest, EndingAndTerminalBookkeeping) {
  run_in_loop([]() -> Async<void> {
    co_await async::with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
      StartOptions options = sh("exit 5");
      auto execution = co_await ShellExecution::start(group, std::move(options));
      int calls = 0;
      execution->on_ending([&calls]() { ++calls; });
      co_await execution->wait();
      EXPECT_EQ(calls, 1);
      // The execution has already ended, so this handler runs inside the call and takes the count
      // from 1 to 11. The first handler isn't run again.
      execution->on_ending([&calls]() { calls += 10; });
      EXPECT_EQ(calls, 11);
      const int64_t finished = *execution->finished_at_ms();
      // A later status must not replace the first one, so both the exit code 5 and the finish time
      // have to survive this call.
      execution->set_terminal(ExecStatus{ExecStatus::Stopped{}});
      EXPECT_EQ(execution->exit_code(), 5);
      EXPECT_EQ(*execution->finished_at_ms(), finished);
    });
  });
}

}  // namespace
}  // namespace agent_tool::shell_exec
