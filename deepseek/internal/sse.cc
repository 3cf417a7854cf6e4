#include "deepseek/internal/sse.h"

#include <algorithm>
#include <cstring>

#include "async/event_loop.h"
#include "async/http.h"
#include "async/os_error.h"
#include "async/task_group.h"
#include "async/timeout.h"
#include "deepseek/internal/client_errors.h"
#include "deepseek/internal/fast_chunk.h"
#include "deepseek/internal/retry.h"
#include "halyard_protocol/json_decode.h"
#include "platform/clock.h"
#include "x/failure.h"
#include "x/text.h"
#include "x/utf.h"

namespace deepseek::client {
namespace {

using async::Async;

Async<std::optional<std::string>> read_line(async::io::Reader& reader) {
  std::exception_ptr transport;
  try {
    co_return co_await async::http::read_line_limited(reader, "\n", kMaxStreamLineBytes);
  } catch (const async::http::HttpLimitExceeded&) {
    throw x::Failure("DeepSeek stream line longer than " + std::to_string(kMaxStreamLineBytes) +
                     " bytes");
  } catch (const async::io::ReaderClosed&) {
    transport = std::current_exception();
  } catch (const async::os_error::OSError&) {
    transport = std::current_exception();
  }
  throw RetryableApiError::stream_transport(transport);
}

// The idle watch reads the monotonic clock at tick granularity: a few milliseconds do not
// matter to a limit of seconds, and it is read once per line wait.
int64_t steady_ms() {
  return platform::clock::monotonic_coarse_ms();
}

// The idle limit of the event stream. One watchdog per attempt instead of a timer per line:
// it fires only while a line is awaited, never during the handler's callbacks.
struct IdleWatch {
  int32_t limit_ms;
  bool waiting = false;
  int64_t wait_started_ms = 0;
};

Async<void> watchdog(IdleWatch& watch, async::TaskGroup<void>& group) {
  for (;;) {
    int64_t now = steady_ms();
    int64_t due = watch.waiting ? watch.wait_started_ms + watch.limit_ms : now + watch.limit_ms;
    if (watch.waiting && now >= due) {
      group.return_immediately();  // cancels the pending read
      co_return;
    }
    co_await async::sleep(int32_t(due - now));
  }
}

// Reads the event stream straight out of the body's read-ahead buffer: lines are looked at in
// place, the data lines of one event collect in one reused buffer, and the common chunk shape
// is applied without building a JSON tree. Only what the reply keeps and what the handler is
// given is allocated per event.
struct StreamReading {
  async::io::Reader& reader;
  const StreamHandler& handler;
  StreamProgress& progress;
  StreamAccumulator accumulator{};
  std::string pending{};  // the data lines of the event so far, joined with "\n"
  bool has_pending = false;
  StreamScratch scratch{};

  // Takes the pending event: true when it was "[DONE]"; otherwise `fragments` holds what the
  // handler is to be given (views into `scratch` or `chunk`).
  bool dispatch(DeltaFragments& fragments, std::optional<Json>& chunk) {
    progress.buffered_event = false;
    fragments = {};
    if (!has_pending) return false;
    has_pending = false;
    std::string_view data = x::text::trim(pending);
    // The event is counted before its data is looked at; its time stamp is tick-granular.
    ++progress.events;
    progress.last_event_at_ms = platform::clock::wall_coarse_ms();
    if (data == "[DONE]") return true;
    if (apply_stream_data_fast(accumulator, data, scratch, fragments)) return false;
    chunk = parse_stream_data(data);
    if (const Json* error = chunk->is_object() ? chunk->find("error") : nullptr;
        error && !error->is_null()) {
      // The service's failure report is no part of the reply: it does not count as data.
      --progress.events;
      raise_stream_error(*chunk);
    }
    fragments = collect_stream_json(accumulator, *chunk);
    return false;
  }

  // Hands an event's fragments to the handler, reasoning first.
  Async<void> deliver(const DeltaFragments& fragments) {
    if (!fragments.reasoning.empty()) {
      std::string text(fragments.reasoning);
      co_await handler.on_reasoning(std::move(text));
    }
    if (!fragments.content.empty()) {
      std::string text(fragments.content);
      co_await handler.on_content(std::move(text));
    }
  }

  // Dispatches and delivers the pending event; true when it was "[DONE]".
  Async<bool> flush() {
    DeltaFragments fragments;
    std::optional<Json> chunk;
    if (dispatch(fragments, chunk)) co_return true;
    co_await deliver(fragments);
    co_return false;
  }

  // A line that is not blank (without its "\n"): a data line joins the pending event.
  void add_line(std::string_view line) {
    if (auto value = sse_data_fragment(line)) {
      if (has_pending) {
        pending += '\n';
      } else {
        pending.clear();
      }
      pending.append(*value);
      has_pending = true;
      progress.buffered_event = true;
    }
  }
};

// Event lines are nearly always ASCII; eight bytes at a time settles that before the UTF-8
// check proper.
bool is_ascii(std::string_view text) {
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    seen |= word;
  }
  for (; i < text.size(); ++i)
    seen |= static_cast<unsigned char>(text[i]);
  return (seen & 0x8080808080808080ULL) == 0;
}

// More body bytes into the read-ahead buffer; 0 at the end of the body. The end of the
// connection inside the body and operating-system errors become StreamTransport.
Async<int32_t> read_more(async::io::Reader& reader, async::io::ReaderBuffer& buffer) {
  if (buffer.capacity - (buffer.start + buffer.len) < 4096) {
    int64_t wanted = std::max<int64_t>(int64_t{buffer.len} + 4096, int64_t{buffer.len} * 2);
    wanted = std::min<int64_t>(wanted, int64_t{kMaxStreamLineBytes} + 4096);
    buffer.enlarge_to(int32_t(std::max<int64_t>(wanted, int64_t{buffer.len} + 1)));
  }
  int32_t room = buffer.capacity - (buffer.start + buffer.len);
  std::exception_ptr transport;
  try {
    co_return co_await reader._direct_read(buffer.end(), room);
  } catch (const async::io::ReaderClosed&) {
    transport = std::current_exception();
  } catch (const async::os_error::OSError&) {
    transport = std::current_exception();
  }
  throw RetryableApiError::stream_transport(transport);
}

// Reads lines until an event is "[DONE]" (true) or the body ends (false).
Async<bool> read_events(StreamReading& reading, IdleWatch* watch) {
  async::io::ReaderBuffer& buffer = reading.reader._get_internal_buffer();
  size_t searched = 0;       // bytes of the buffered line already known to hold no "\n"
  bool line_waited = false;  // the wait for the current line has begun
  for (;;) {
    std::string_view live = buffer.live();
    size_t end = live.find('\n', searched);
    if (end != std::string_view::npos) {
      if (end > size_t(kMaxStreamLineBytes)) break;
      std::string_view line = live.substr(0, end);
      // The line is used up before the callbacks run: a blank line needs none of its bytes,
      // and a data line is copied into the pending event.
      if (!is_ascii(line) && !x::utf::is_valid_utf8(line)) {
        throw async::io::MalformedUtf8(std::string(line));
      }
      bool blank = x::text::is_blank(line);
      if (!blank) reading.add_line(line);
      buffer.drop(int32_t(end + 1));
      if (blank) {
        DeltaFragments fragments;
        std::optional<Json> chunk;
        if (reading.dispatch(fragments, chunk)) co_return true;
        if (!fragments.reasoning.empty()) {
          std::string text(fragments.reasoning);
          co_await reading.handler.on_reasoning(std::move(text));
        }
        if (!fragments.content.empty()) {
          std::string text(fragments.content);
          co_await reading.handler.on_content(std::move(text));
        }
      }
      searched = 0;
      line_waited = false;
      continue;
    }
    searched = live.size();
    if (searched > size_t(kMaxStreamLineBytes)) break;
    if (watch) {
      if (!line_waited) watch->wait_started_ms = steady_ms();
      watch->waiting = true;
    }
    line_waited = true;
    int32_t n = co_await read_more(reading.reader, buffer);
    if (watch) watch->waiting = false;
    if (n == 0) {
      // The body ended: what is left is a last line without its "\n".
      if (buffer.len > 0) {
        std::string rest(buffer.live());
        buffer.drop(buffer.len);
        if (!x::utf::is_valid_utf8(rest)) throw async::io::MalformedUtf8(std::move(rest));
        if (x::text::is_blank(rest)) {
          bool done = co_await reading.flush();
          if (done) co_return true;
        } else {
          reading.add_line(rest);
        }
      }
      co_return false;
    }
    buffer.len += n;
  }
  throw x::Failure("DeepSeek stream line longer than " + std::to_string(kMaxStreamLineBytes) +
                   " bytes");
}

}  // namespace

std::optional<std::string_view> sse_data_fragment(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kData = "data:";
  if (line.substr(0, kData.size()) != kData) return std::nullopt;
  return x::text::trim(line.substr(kData.size()));
}

SseEvent take_sse_event(std::vector<std::string>& pending, StreamProgress& progress) {
  progress.buffered_event = false;
  if (pending.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (i) joined += '\n';
    joined += pending[i];
  }
  pending.clear();
  std::string_view data = x::text::trim(joined);
  // The event is counted before its data is looked at.
  ++progress.events;
  progress.last_event_at_ms = now_ms();
  if (data == "[DONE]") return {SseEvent::Kind::Done, {}};
  return {SseEvent::Kind::Chunk, parse_stream_data(data)};
}

Async<std::optional<std::optional<std::string>>> read_stream_line(async::io::Reader& reader,
                                                                  int32_t idle_timeout_ms) {
  if (idle_timeout_ms < 1) co_return co_await read_line(reader);
  auto line =
      co_await async::with_timeout_opt(idle_timeout_ms, [&reader] { return read_line(reader); });
  if (!line) co_return std::nullopt;
  co_return std::move(*line);
}

Async<ChatResponse> read_chat_stream(async::io::Reader& reader, RequestProgress& progress,
                                     int32_t idle_timeout_ms, const StreamHandler& handler) {
  auto stream = std::make_shared<StreamProgress>();
  progress.stage = RequestStage{RequestStage::Kind::SseRead, stream};
  StreamReading reading{reader, handler, *stream};
  // true: "[DONE]" arrived; false: the body ended; nothing: the idle limit passed.
  std::optional<bool> done;
  if (idle_timeout_ms < 1) {
    done = co_await read_events(reading, nullptr);
  } else {
    IdleWatch watch{idle_timeout_ms};
    co_await async::with_task_group([&](async::TaskGroup<void>& group) -> Async<void> {
      group.spawn_bg([&] { return watchdog(watch, group); }, true);
      done = co_await read_events(reading, &watch);
    });
  }
  // A time-out or the end of the body first dispatches what is pending: it may be "[DONE]".
  if (!done.value_or(false)) {
    bool done_now = co_await reading.flush();
    if (!done_now && !done)
      throw RetryableApiError::idle_timeout("DeepSeek stream", idle_timeout_ms);
    if (!done_now) throw RetryableApiError::stream_ended();
  }
  progress.stage =
      RequestStage{RequestStage::Kind::Decode, nullptr, stream->events, stream->last_event_at_ms};
  try {
    co_return reading.accumulator.response();
  } catch (const halyard_protocol::JsonDecodeError& error) {
    throw x::Failure(std::string("DeepSeek stream response decode error: ") + error.what());
  }
}

}  // namespace deepseek::client
