/*
 * Records how far a request got and composes the final failure text from it. Each attempt starts
 * with begin_attempt, which clears what belongs to the previous one, while the start time and the
 * attempt count run on over the whole request. The stage decides whether data has already been
 * received and which stream details the text shows.
 */
#include "deepseek/internal/progress.h"

#include <algorithm>
#include <chrono>

#include "deepseek/internal/client_errors.h"
#include "deepseek/internal/retry.h"

namespace deepseek::client {

std::string_view RequestStage::text() const noexcept {
  // Indexed by the value of Kind, so the entries must stay in the order of the enumerators.
  static constexpr std::string_view kTexts[] = {
      "connect", "write_request", "response_headers", "response_body", "sse_read", "decode"};
  return kTexts[int(kind)];
}

std::string_view sentence(StopReason reason) noexcept {
  switch (reason) {
    case StopReason::DataAlreadyReceived:
      return "Not retried because response data was already received.";
    case StopReason::NotRetryable:
      return "This error cannot be retried automatically.";
    case StopReason::RetryLimitReached:
      return "The retry limit was reached.";
  }
  return {};
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

RequestProgress::RequestProgress() : started_at_ms(now_ms()) {}

void RequestProgress::begin_attempt() {
  ++attempts;
  stage = RequestStage{};
  http_status.reset();
  stop_reason = StopReason::RetryLimitReached;
}

// A buffered data line counts even before its event is dispatched. In the Decode stage the count
// comes from the stage itself, which holds its own copy of the figures.
bool RequestProgress::streamed() const {
  if (stage.kind == RequestStage::Kind::SseRead) {
    return stage.stream && (stage.stream->events > 0 || stage.stream->buffered_event);
  }
  if (stage.kind == RequestStage::Kind::Decode) return stage.events > 0;
  return false;
}

std::string RequestProgress::failure_message(const Client& client,
                                             const std::exception_ptr& error) const {
  int64_t now = now_ms();
  std::string out = "Model request failed: " + error_detail(error) + ". ";
  out += sentence(stop_reason);
  out += " Model: ";
  out += client.model.to_string();
  out += "; stage: ";
  out += stage.text();
  out += "; attempts: " + std::to_string(attempts) + "/" + std::to_string(attempts_allowed(client));
  // The wall clock can be set back while a request runs, so the difference is held at 0 or above.
  out += "; elapsed: " + std::to_string(std::max<int64_t>(0, now - started_at_ms)) + " ms";
  if (http_status) out += "; HTTP status: " + std::to_string(*http_status);
  std::optional<int64_t> last_event;
  if (stage.kind == RequestStage::Kind::SseRead && stage.stream) {
    out += "; stream events: " + std::to_string(stage.stream->events) +
           "; buffered event: " + (stage.stream->buffered_event ? "true" : "false");
    last_event = stage.stream->last_event_at_ms;
  } else if (stage.kind == RequestStage::Kind::Decode) {
    out += "; stream events: " + std::to_string(stage.events);
    last_event = stage.last_event_at_ms;
  }
  if (last_event) {
    out += "; last event: " + std::to_string(std::max<int64_t>(0, now - *last_event)) + " ms ago";
  }
  // Redaction runs last, over the finished text, so it also covers what the error detail and the
  // model name brought in.
  return redact_api_key(std::move(out), client.api_key);
}

}  // namespace deepseek::client
