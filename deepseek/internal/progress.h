// How far a streamed chat request got: the record its failure text is made from.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "deepseek/client.h"

namespace deepseek::client {

// How much of the event stream one streamed attempt has seen.
struct StreamProgress {
  int32_t events = 0;  // dispatched events, "[DONE]" included
  std::optional<int64_t> last_event_at_ms;
  bool buffered_event = false;  // a data line arrived that is not dispatched yet
};

struct RequestStage {
  enum class Kind { Connect, WriteRequest, ResponseHeaders, ResponseBody, SseRead, Decode };
  Kind kind = Kind::Connect;
  std::shared_ptr<StreamProgress> stream{};   // SseRead: shared with the attempt
  int32_t events = 0;                         // Decode
  std::optional<int64_t> last_event_at_ms{};  // Decode

  // "connect", "write_request", ...
  std::string_view text() const noexcept;
};

enum class StopReason { DataAlreadyReceived, NotRetryable, RetryLimitReached };
std::string_view sentence(StopReason reason) noexcept;

// One per streamed chat request, shared by its attempts.
struct RequestProgress {
  RequestProgress();

  int64_t started_at_ms;
  int32_t attempts = 0;
  RequestStage stage;
  std::optional<int32_t> http_status;
  StopReason stop_reason = StopReason::RetryLimitReached;

  void begin_attempt();
  // Whether the current attempt already received response data.
  bool streamed() const;
  // "Model request failed: ..." for the final error; the client's API key never appears in it.
  std::string failure_message(const Client& client, const std::exception_ptr& error) const;
};
// Wall-clock milliseconds since the Unix epoch.
int64_t now_ms();
}  // namespace deepseek::client
