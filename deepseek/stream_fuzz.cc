// Feeds arbitrary bytes as an event stream through the SSE reading and reply assembly; every
// outcome must be a reply or one of the named failures, and a reply must re-encode.
#include <cstdint>
#include <string>
#include <string_view>

#include "deepseek/client.h"
#include "halyard_protocol/json_decode.h"
#include "x/failure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace deepseek::client;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  StreamAccumulator accumulator;
  StreamProgress progress;
  std::vector<std::string> pending;
  try {
    while (!input.empty()) {
      size_t end = input.find('\n');
      std::string_view line = input.substr(0, end);
      input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
      if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) {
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
  } catch (const halyard_protocol::JsonDecodeError&) {
  }
  return 0;
}
