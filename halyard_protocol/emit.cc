#include "halyard_protocol/emit.h"

#include <memory>

#include "async/aqueue.h"
#include "async/io.h"
#include "async/stdio.h"

namespace halyard_protocol::emit {
namespace {

// The events queued since the drain last took them, and the drain's wake-up: a queue holding at
// most one pending signal, given when the first event lands in an empty list. The one drain takes
// the whole list at each wake-up by swapping it with a spare list, so an event is moved once into
// the list and never again.
struct Sink {
  std::vector<Event> events;
  bool closed = false;
  async::aqueue::Queue<bool> wake{async::aqueue::Blocking{1}};
};

// The slot; a drain holds its own reference, so open and close change only the slot.
std::shared_ptr<Sink>& slot() {
  static std::shared_ptr<Sink> sink;
  return sink;
}

}  // namespace

void open() {
  if (!slot()) slot() = std::make_shared<Sink>();
}

void emit(Event event) {
  Sink* sink = slot().get();
  if (!sink) return;
  try {
    sink->events.push_back(std::move(event));
    if (sink->events.size() == 1) sink->wake.try_put(true);
  } catch (const std::exception&) {
    // Out of memory drops the event; emitting never fails.
  }
}

bool is_open() {
  return slot() != nullptr;
}

void close() {
  std::shared_ptr<Sink> sink = std::move(slot());
  slot() = nullptr;
  if (!sink) return;
  sink->closed = true;
  sink->wake.close(async::aqueue::QueueAlreadyClosed{}, false);
}

namespace {

// Waits until the sink holds events or is closed and empty; false for the latter.
async::Async<bool> wait_for_events(Sink& sink) {
  while (sink.events.empty()) {
    if (sink.closed) co_return false;
    try {
      co_await sink.wake.get();
    } catch (const async::Cancelled&) {
      throw;
    } catch (...) {
      // Closed: what is left is taken above.
    }
  }
  co_return true;
}

async::Async<void> drain_queue(std::shared_ptr<Sink> sink,
                               std::function<async::Async<void>(const Event&)> renderer) {
  if (!sink) co_return;
  std::vector<Event> batch;
  for (;;) {
    bool more = co_await wait_for_events(*sink);
    if (!more) co_return;
    batch.swap(sink->events);
    for (const Event& event : batch)
      co_await renderer(event);
    batch.clear();
  }
}

async::Async<void> drain_queue_batches(std::shared_ptr<Sink> sink,
                                       std::function<void(const Event&)> add,
                                       std::function<async::Async<void>()> flush) {
  if (!sink) co_return;
  std::vector<Event> batch;
  for (;;) {
    bool more = co_await wait_for_events(*sink);
    if (!more) co_return;
    batch.swap(sink->events);
    for (const Event& event : batch)
      add(event);
    batch.clear();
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
      // The buffer keeps its capacity from one batch to the next; add() is not called while
      // the write runs.
      [lines]() -> async::Async<void> {
        async::io::Data batch{std::string_view(*lines)};
        co_await async::stdio::stdout.write(std::move(batch));
        lines->clear();
      });
}

}  // namespace halyard_protocol::emit
