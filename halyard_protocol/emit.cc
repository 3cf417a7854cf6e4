#include "halyard_protocol/emit.h"

#include <memory>

#include "async/aqueue.h"
#include "async/stdio.h"

namespace halyard_protocol::emit {
namespace {

using Sink = async::aqueue::Queue<Event>;

// The slot; a drain holds its own reference, so open and close change only the slot.
std::shared_ptr<Sink>& slot() {
  static std::shared_ptr<Sink> sink;
  return sink;
}

}  // namespace

void open() {
  if (!slot()) slot() = std::make_shared<Sink>(async::aqueue::Unbounded{});
}

void emit(Event event) {
  const std::shared_ptr<Sink>& sink = slot();
  if (!sink) return;
  try {
    sink->try_put(std::move(event));
  } catch (const std::exception&) {
    // A closed queue refuses the event; emitting never fails.
  }
}

bool is_open() {
  return slot() != nullptr;
}

void close() {
  std::shared_ptr<Sink> sink = std::move(slot());
  slot() = nullptr;
  if (sink) sink->close(async::aqueue::QueueAlreadyClosed{}, false);
}

namespace {

async::Async<void> drain_queue(std::shared_ptr<Sink> sink,
                               std::function<async::Async<void>(const Event&)> renderer) {
  if (!sink) co_return;
  for (;;) {
    std::optional<Event> event;
    try {
      event.emplace(co_await sink->get());
    } catch (const async::Cancelled&) {
      throw;
    } catch (...) {
      // The queue was closed and is empty.
    }
    if (!event) co_return;
    co_await renderer(*event);
  }
}

async::Async<void> drain_queue_batches(
    std::shared_ptr<Sink> sink, std::function<async::Async<void>(std::vector<Event>&)> renderer) {
  if (!sink) co_return;
  std::vector<Event> batch;
  for (;;) {
    batch.clear();
    try {
      batch.push_back(co_await sink->get());
    } catch (const async::Cancelled&) {
      throw;
    } catch (...) {
      // The queue was closed and is empty.
    }
    if (batch.empty()) co_return;
    try {
      while (std::optional<Event> next = sink->try_get())
        batch.push_back(std::move(*next));
    } catch (const std::exception&) {
      // Closed and now empty: the next get ends the loop.
    }
    co_await renderer(batch);
  }
}

}  // namespace

async::Async<void> drain_batches(std::function<async::Async<void>(std::vector<Event>&)> renderer) {
  return drain_queue_batches(slot(), std::move(renderer));
}

// Not a coroutine: the slot is read when drain() is called, so a host that starts its drain
// task and closes the sink before the task first runs still gets every event.
async::Async<void> drain(std::function<async::Async<void>(const Event&)> renderer) {
  return drain_queue(slot(), std::move(renderer));
}

std::string event_line(const Event& event) {
  std::string line;
  x::json::write(event.to_json(), line);
  line += '\n';
  return line;
}

async::Async<void> drain_stdout() {
  return drain_batches([](std::vector<Event>& batch) -> async::Async<void> {
    std::string lines;
    for (const Event& event : batch) {
      x::json::write(event.to_json(), lines);
      lines += '\n';
    }
    co_await async::stdio::stdout.write(std::move(lines));
  });
}

}  // namespace halyard_protocol::emit
