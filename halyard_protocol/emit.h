// The process-wide event sink: every subsystem emits events without waiting; one drain task
// consumes them, in emission order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "async/async.h"
#include "halyard_protocol/event.h"

namespace halyard_protocol::emit {

// Opens the sink with a fresh unbounded queue; does nothing when one is open.
void open();
// Queues the event when a sink is open, else drops it. Never waits, never fails.
void emit(Event event);
// Empties the slot and closes its queue; events already queued are still delivered.
void close();
// Whether a sink is open.
bool is_open();

// Hands each event to the renderer until the sink that was open when drain() was called is
// closed and empty. Returns at once when none was open; a renderer failure ends the drain.
async::Async<void> drain(std::function<async::Async<void>(const Event&)> renderer);
// Like drain(), but in batches: at each wake-up every event queued so far is handed to `add`, in
// order and straight from the queue, and then `flush` is awaited once, so that a renderer can
// write the whole batch with one call.
async::Async<void> drain_batches(std::function<void(const Event&)> add,
                                 std::function<async::Async<void>()> flush);
// Writes each event as one compact JSON line on standard output, one write per wake-up.
async::Async<void> drain_stdout();

// The event's compact JSON text followed by "\n".
std::string event_line(const Event& event);

}  // namespace halyard_protocol::emit
