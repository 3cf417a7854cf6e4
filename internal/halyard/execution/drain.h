// The life of the process-wide event sink around a command body, and the two ways its events
// leave the process: JSON lines on standard output (serve) or the text renderer (run).
#pragma once

#include <functional>

#include "async/async.h"

namespace internal::halyard::execution {

using Body = std::function<async::Async<void>()>;

// Opens the event sink, runs `drain` beside `body` and closes the sink when the body ends. The
// drain is called before the body starts, so it holds the sink even when the body closes it at
// once. A body failure cancels the drain (events still queued go unrendered) and is raised; a
// drain failure cancels the body and is raised. Inside a command whose sink is already open the
// body just runs: the outer drain renders its events and only the one that opened the sink
// closes it.
async::Async<void> with_stdout_drain(Body drain, Body body);
// with_stdout_drain with every event as one JSON line on standard output.
async::Async<void> with_jsonl_stdout(Body body);
// with_stdout_drain with the text renderer: progress on standard error, the answer on standard
// output.
async::Async<void> with_text_output(Body body);

}  // namespace internal::halyard::execution
