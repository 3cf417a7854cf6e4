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

// Writes a batch's texts with one write per stream run, keeping each event's standard-error
// text before its standard-output text and the events in order.
async::Async<void> render_batch(TextRenderer& renderer,
                                std::vector<halyard_protocol::Event>& batch) {
  std::string err;
  std::string out;
  for (const halyard_protocol::Event& event : batch) {
    auto [event_out, event_err] = renderer.render(event);
    if (!event_err.empty()) {
      if (!out.empty()) {
        std::string pending = std::move(out);
        out.clear();
        co_await async::stdio::stdout.write(std::move(pending));
      }
      err += event_err;
    }
    if (!event_out.empty()) {
      if (!err.empty()) {
        std::string pending = std::move(err);
        err.clear();
        co_await async::stdio::stderr.write(std::move(pending));
      }
      out += event_out;
    }
  }
  if (!err.empty()) co_await async::stdio::stderr.write(std::move(err));
  if (!out.empty()) co_await async::stdio::stdout.write(std::move(out));
}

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
  auto renderer = std::make_shared<TextRenderer>();
  return with_stdout_drain(
      [renderer] {
        return emit::drain_batches(
            [renderer](std::vector<halyard_protocol::Event>& batch) -> async::Async<void> {
              return render_batch(*renderer, batch);
            });
      },
      std::move(body));
}

}  // namespace internal::halyard::execution
