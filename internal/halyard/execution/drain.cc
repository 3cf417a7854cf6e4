/*
 * Runs a command body while a drain carries its events out of the process. with_stdout_drain keeps
 * the order of open, drain, body and close, and the other two functions only choose the drain. For
 * text, a batch's events are rendered into runs, which one flush then writes in order.
 */
#include "internal/halyard/execution/drain.h"

#include <string>
#include <vector>

#include "async/stdio.h"
#include "async/task_group.h"
#include "halyard_protocol/emit.h"
#include "internal/halyard/execution/text_renderer.h"

namespace internal::halyard::execution {
namespace emit = halyard_protocol::emit;

namespace {

// The texts of the events of one batch, as runs of one stream each, in order: every event's
// standard-error text comes before its standard-output text, and a batch costs one write per run.
struct TextBatch {
  TextRenderer renderer;
  std::vector<std::pair<bool, std::string>> runs;  // (standard output?, text)

  void add(const halyard_protocol::Event& event) {
    auto [out, err] = renderer.render(event);
    append(false, std::move(err));
    append(true, std::move(out));
  }
  void append(bool to_stdout, std::string text) {
    // Empty text is dropped first so it cannot split a run: error "a", no output, error "b"
    // becomes one write of "ab".
    if (text.empty()) return;
    if (!runs.empty() && runs.back().first == to_stdout) {
      runs.back().second += text;
    } else {
      runs.emplace_back(to_stdout, std::move(text));
    }
  }
  async::Async<void> flush() {
    // Taken before the first await, so text added during a write starts a new list instead of
    // disturbing this loop.
    std::vector<std::pair<bool, std::string>> taken = std::move(runs);
    runs.clear();
    for (auto& [to_stdout, text] : taken) {
      if (to_stdout) {
        co_await async::stdio::stdout.write(std::move(text));
      } else {
        co_await async::stdio::stderr.write(std::move(text));
      }
    }
  }
};

}  // namespace

async::Async<void> with_stdout_drain(Body drain, Body body) {
  if (emit::is_open()) {
    co_await body();
    co_return;
  }
  emit::open();
  async::Async<void> draining = drain();
  co_await async::with_task_group([&](async::TaskGroup<>& group) -> async::Async<void> {
    group.spawn_bg([&draining]() { return std::move(draining); });
    try {
      co_await body();
    } catch (...) {
      emit::close();
      throw;
    }
    emit::close();
  });
}

async::Async<void> with_jsonl_stdout(Body body) {
  return with_stdout_drain([] { return emit::drain_stdout(); }, std::move(body));
}

async::Async<void> with_text_output(Body body) {
  // Shared because this function returns before the drain has run; the callbacks keep the batch
  // alive.
  auto batch = std::make_shared<TextBatch>();
  return with_stdout_drain(
      [batch] {
        return emit::drain_batches(
            [batch](const halyard_protocol::Event& event) { batch->add(event); },
            [batch] { return batch->flush(); });
      },
      std::move(body));
}

}  // namespace internal::halyard::execution
