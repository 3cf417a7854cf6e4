/*
 * Checks the event queue from the outside: events emitted between open and close reach the
 * renderer in order, and those emitted before or after are lost. Each test runs its coroutine body
 * through in_loop, which first empties the shared drained list. The renderers append to that list
 * and the assertions read it once the loop has ended, except in the stdout test, which reads the
 * written lines back through a pipe.
 */
#include "halyard_protocol/emit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "async/event_loop.h"
#include "async/task_group.h"

namespace halyard_protocol::emit {
namespace {

using async::Async;

// Global because record is a plain function and can capture nothing.
std::vector<std::string> drained;

Async<void> record(const Event& event) {
  drained.push_back(event_line(event));
  co_return;
}

void in_loop(std::function<Async<void>()> body) {
  drained.clear();
  async::with_event_loop([&]() -> Async<void> { co_await body(); }, 4);
}

TEST(Emit, EventsBetweenOpenAndCloseAreDrainedInOrder) {
  in_loop([]() -> Async<void> {
    co_await async::with_task_group([](async::TaskGroup<void>& group) -> Async<void> {
      emit(Event::AgentStep{0});  // before open: lost
      open();
      // The capture calls drain(record) right here, after the first open and before the emits. The
      // lambda is mutable because moving the stored coroutine out changes the capture.
      group.spawn_bg([draining = drain(record)]() mutable { return std::move(draining); });
      open();  // a second open keeps the queue
      emit(Event::AgentStep{1});
      emit(Event::AssistantDelta{"a\nb"});
      emit(Event::MaxStepsExhausted{});
      close();
      emit(Event::AgentStep{9});  // after close: dropped
      co_return;
    });
  });
  EXPECT_EQ(drained, (std::vector<std::string>{R"({"event":"agent_step","step":1})"
                                               "\n",
                                               R"({"event":"assistant_delta","content":"a\nb"})"
                                               "\n",
                                               R"({"event":"max_steps_exhausted"})"
                                               "\n"}));
}

TEST(Emit, DrainWithoutSinkReturnsAtOnce) {
  // This body never calls open, and the test above closed its own queue.
  in_loop([]() -> Async<void> { co_await drain(record); });
  EXPECT_TRUE(drained.empty());
}

TEST(Emit, RendererFailureEndsTheDrain) {
  std::string error;
  in_loop([&]() -> Async<void> {
    open();
    emit(Event::AgentStep{1});
    emit(Event::AgentStep{2});
    auto draining = drain([](const Event& event) -> Async<void> {
      drained.push_back(event_line(event));
      throw std::runtime_error("write failed");
      // Never reached, but it makes the lambda a coroutine, so the exception travels through the
      // awaited result instead of leaving a plain call.
      co_return;
    });
    close();
    try {
      co_await std::move(draining);  // the drain took the queue before the close
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  EXPECT_EQ(error, "write failed");
  EXPECT_EQ(drained.size(), 1u);
}

TEST(Emit, DrainStdoutWritesOneCompactLinePerEvent) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Pushes out text already buffered for the real stdout, which would otherwise land in the pipe.
  std::fflush(stdout);
  int saved = ::dup(1);
  ::dup2(pipe_fds[1], 1);
  in_loop([]() -> Async<void> {
    open();
    auto draining = drain_stdout();
    emit(Event::AgentStep{3});
    emit(Event::ToolResult{"c1", "edit", false, "line\n\"two\"", std::nullopt});
    emit(Event::SessionStarted{"s", "/r", std::nullopt});
    close();
    co_await std::move(draining);
  });
  ::dup2(saved, 1);
  ::close(saved);
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  // read returns 0 only when no write end is left open, hence the restore of descriptor 1 and the
  // close before this loop.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, n);
  ::close(pipe_fds[0]);
  EXPECT_EQ(out,
            "{\"event\":\"agent_step\",\"step\":3}\n"
            R"({"event":"tool_result","tool_call_id":"c1","tool_name":"edit","is_error":false,)"
            R"("content":"line\n\"two\"","brief":null})"
            "\n"
            R"({"event":"session_started","session":"s","session_root":"/r","workspace_root":null})"
            "\n");
}

}  // namespace
}  // namespace halyard_protocol::emit
