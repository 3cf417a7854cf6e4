/*
 * Feeds the serve loop from a byte stream: each JSON value is decoded into a command for the
 * loop's step queue or into an error text that goes straight out as an event. Reading runs as its
 * own task and shares only that queue with the loop.
 */
#include "internal/halyard/serve/reader.h"

#include <exception>
#include <optional>
#include <utility>

#include "async/stdio.h"
#include "halyard_protocol/emit.h"
#include "halyard_protocol/event.h"
#include "jsonl/jsonl.h"
#include "platform/standard_streams.h"

namespace internal::halyard::serve {

namespace {

using halyard_protocol::Event;
using halyard_protocol::emit::emit;

}  // namespace

std::string oversized_line_error(int64_t bytes) {
  return "command line of " + std::to_string(bytes) + " bytes exceeds the limit of " +
         std::to_string(jsonl::max_line_bytes) + " bytes";
}

async::Async<void> read_commands(async::io::Reader& input, ServeLoop& loop) {
  std::optional<std::string> failure;
  try {
    co_await jsonl::each(
        input,
        [&loop](x::json::Json value) {
          std::variant<ServeCommand, std::string> decoded = decode_serve_command(value);
          if (std::string* error = std::get_if<std::string>(&decoded)) {
            emit(Event::CommandError{std::move(*error)});
            return;
          }
          // The queue is unbounded: a put fails only on a closed queue, which ends the reading.
          loop.steps.try_put({ServeStep::Command{std::get<ServeCommand>(std::move(decoded))}});
        },
        [](int64_t bytes) { emit(Event::CommandError{oversized_line_error(bytes)}); });
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // Commands decoded before the failure are already in the queue, so the loop still handles them
  // ahead of the InputClosed posted next.
  if (failure) emit(Event::CommandError{"command stream: " + *failure});
  loop.steps.try_put({ServeStep::InputClosed{}});
}

async::Async<void> read_standard_input(ServeLoop& loop) {
  // Without this check the stream would look like an ordinary empty input, and the serve would end
  // with nothing telling the front end why.
  if (platform::standard_stream_was_closed(0)) {
    emit(Event::CommandError{"command stream: standard input was closed when the serve started"});
    loop.steps.try_put({ServeStep::InputClosed{}});
    co_return;
  }
  co_await read_commands(async::stdio::stdin, loop);
}

}  // namespace internal::halyard::serve
