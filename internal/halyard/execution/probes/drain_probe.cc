// Runs a command body inside one of the drains and emits a scripted series of events:
//   drain_probe jsonl|text|nested|fails|many
// A failure ends the process with status 1 after printing "error: " and its text.
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "async/main.h"
#include "halyard_protocol/emit.h"
#include "internal/halyard/execution/drain.h"

namespace {

using halyard_protocol::Event;
namespace emit = halyard_protocol::emit;
namespace execution = internal::halyard::execution;

// Takes the mode by value so that the coroutine owns it after the calling lambda has returned. The
// events of each mode are matched literally by the tests in drain_test.cc, so the two must change
// together.
async::Async<void> body(std::string mode) {
  if (mode == "jsonl" || mode == "text") {
    emit::emit(Event::SessionStarted{"s1", "/root", std::nullopt});
    emit::emit(Event::AssistantMessage{"looking"});
    emit::emit(Event::ToolResult{"c1", "edit", false, "ok", std::string("edit a.bdl")});
    emit::emit(Event::AgentFinished{"done"});
    co_return;
  }
  if (mode == "many") {
    // The loop never suspends, so the events pile up faster than a drain on the same loop can take
    // them.
    for (int i = 0; i < 1000; ++i)
      emit::emit(Event::AgentStep{i});
    co_return;
  }
  if (mode == "nested") {
    emit::emit(Event::WorkspaceCreated{"/outer-before"});
    // The sink is already open, so this call just runs the lambda and its event goes to the outer
    // renderer.
    co_await execution::with_text_output([]() -> async::Async<void> {
      emit::emit(Event::WorkspaceCreated{"/inner"});
      co_return;
    });
    emit::emit(Event::WorkspaceCreated{"/outer-after"});
    co_return;
  }
  if (mode == "fails") {
    emit::emit(Event::WorkspaceCreated{"/before-failure"});
    // Thrown without suspending after the emit, so the event may still be queued when the failure
    // ends the drain.
    throw std::runtime_error("body failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int status = 0;
  async::run_async_main([&]() -> async::Async<void> {
    std::string failure;
    try {
      execution::Body run = [mode]() { return body(mode); };
      if (mode == "jsonl" || mode == "many") {
        co_await execution::with_jsonl_stdout(std::move(run));
      } else {
        co_await execution::with_text_output(std::move(run));
      }
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (!failure.empty()) {
      std::fprintf(stderr, "error: %s\n", failure.c_str());
      status = 1;
    }
  });
  return status;
}
