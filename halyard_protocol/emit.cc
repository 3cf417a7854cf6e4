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

async::Async<void> drain_queue_batches(std::shared_ptr<Sink> sink,
                                       std::function<void(const Event&)> add,
                                       std::function<async::Async<void>()> flush) {
  if (!sink) co_return;
  for (;;) {
    std::optional<Event> first;
    try {
      first.emplace(co_await sink->get());
    } catch (const async::Cancelled&) {
      throw;
    } catch (...) {
      // The queue was closed and is empty.
    }
    if (!first) co_return;
    add(*first);
    first.reset();
    try {
      while (std::optional<Event> next = sink->try_get())
        add(*next);
    } catch (const std::exception&) {
      // Closed and now empty: the next get ends the loop.
    }
    co_await flush();
  }
}

}  // namespace

async::Async<void> drain_batches(std::function<void(const Event&)> add,
                                 std::function<async::Async<void>()> flush) {
  return drain_queue_batches(slot(), std::move(add), std::move(flush));
}

// Not a coroutine: the slot is read when drain() is called, so a host that starts its drain
// task and closes the sink before the task first runs still gets every event.
async::Async<void> drain(std::function<async::Async<void>(const Event&)> renderer) {
  return drain_queue(slot(), std::move(renderer));
}

std::string event_line(const Event& event) {
  std::string line;
  event.write_json(line);
  line += '\n';
  return line;
}

async::Async<void> drain_stdout() {
  auto lines = std::make_shared<std::string>();
  return drain_batches(
      [lines](const Event& event) {
        event.write_json(*lines);
        *lines += '\n';
      },
      [lines]() -> async::Async<void> {
        std::string batch = std::move(*lines);
        lines->clear();
        co_await async::stdio::stdout.write(std::move(batch));
      });
}

}  // namespace halyard_protocol::emit
