// Feeds arbitrary bytes as an event stream through the SSE reading and reply assembly; every
// outcome must be a reply or one of the named failures, and a reply must re-encode. Each event's
// data also goes through the fast chunk reader, which must agree with the general parser
// whenever it takes a chunk at all.
#include <cstdint>
#include <string>
#include <string_view>

#include "deepseek/client.h"
#include "deepseek/internal/client_errors.h"
#include "deepseek/internal/fast_chunk.h"
#include "deepseek/internal/sse.h"
#include "deepseek/internal/stream_reply.h"
#include "halyard_protocol/json_decode.h"
#include "x/failure.h"
#include "x/text.h"
#include "x/utf.h"

namespace {

using namespace deepseek::client;

// The general path's outcome for one event's data: its fragments, or a failure.
struct General {
  bool failed = false;
  std::string reasoning, content;
};

General general(StreamAccumulator& accumulator, std::string_view data) {
  General out;
  try {
    deepseek::Json chunk = parse_stream_data(data);
    DeltaFragments fragments = collect_stream_json(accumulator, chunk);
    out.reasoning = fragments.reasoning;
    out.content = fragments.content;
  } catch (const x::Failure&) {
    out.failed = true;
  } catch (const RetryableApiError&) {
    out.failed = true;
  }
  return out;
}

void check_fast_path(std::string_view data) {
  // Stream lines are checked to be UTF-8 before their data is looked at.
  if (!x::utf::is_valid_utf8(data)) return;
  StreamAccumulator slow, fast;
  StreamScratch scratch;
  // Twice, so that the second reading may take the remembered shape.
  for (int round = 0; round < 2; ++round) {
    General expected = general(slow, data);
    DeltaFragments fragments;
    bool taken = apply_stream_data_fast(fast, data, scratch, fragments);
    if (!taken) {
      general(fast, data);
      continue;
    }
    if (expected.failed || fragments.reasoning != expected.reasoning ||
        fragments.content != expected.content || fast.content != slow.content ||
        fast.reasoning != slow.reasoning) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  StreamAccumulator accumulator;
  StreamProgress progress;
  std::vector<std::string> pending;
  try {
    while (!input.empty()) {
      size_t end = input.find('\n');
      std::string_view line = input.substr(0, end);
      input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
      if (x::text::is_blank(line)) {
        if (!pending.empty()) {
          std::string joined;
          for (size_t i = 0; i < pending.size(); ++i)
            joined += (i ? "\n" : "") + pending[i];
          check_fast_path(joined);
        }
        SseEvent event = take_sse_event(pending, progress);
        if (event.kind == SseEvent::Kind::Done) break;
        if (event.kind == SseEvent::Kind::Chunk) collect_stream_json(accumulator, event.chunk);
      } else if (auto value = sse_data_fragment(line)) {
        pending.emplace_back(*value);
      }
    }
    deepseek::ChatResponse response = accumulator.response();
    for (const deepseek::ToolCall& call : response.tool_calls)
      (void)call.to_json();
  } catch (const x::Failure&) {
  } catch (const RetryableApiError&) {
  } catch (const halyard_protocol::JsonDecodeError&) {
  }
  return 0;
}
