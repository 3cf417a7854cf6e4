/*
 * Builds the errors that the retry policy retries and turns errors into the texts that notices and
 * failure messages quote. The factory functions fill one shared set of fields, so what the text
 * and the number mean depends on the kind. The constructor composes the what() text once, and
 * error_detail hands that text back, falling back on debug_rendering for nearly every other type.
 */
#include "deepseek/internal/client_errors.h"

#include "async/http.h"
#include "x/redact.h"

namespace deepseek::client {

RetryableApiError::RetryableApiError(Kind kind, std::exception_ptr cause, std::string text,
                                     int32_t number)
    : kind_(kind), cause_(std::move(cause)), text_(std::move(text)), number_(number) {
  // The parameters cause and text are already moved from here, so the body reads the members
  // instead.
  switch (kind_) {
    case Kind::StreamTransport:
      detail_ = "Stream transport error: " + debug_rendering(cause_);
      break;
    case Kind::StreamEnded:
      detail_ = "Stream ended before [DONE]";
      break;
    case Kind::IdleTimeout:
      detail_ = "Request idle for " + std::to_string(number_) + " ms: " + text_;
      break;
    case Kind::HttpStatusError:
      detail_ = "HTTP " + std::to_string(number_) + ": " + text_;
      break;
    case Kind::StreamError:
      detail_ = "Stream error " + std::to_string(number_) + ": " + text_;
      break;
  }
}

RetryableApiError RetryableApiError::stream_error(int32_t code, std::string message) {
  return RetryableApiError(Kind::StreamError, nullptr, std::move(message), code);
}

RetryableApiError RetryableApiError::stream_transport(std::exception_ptr cause) {
  return RetryableApiError(Kind::StreamTransport, std::move(cause), {}, 0);
}
RetryableApiError RetryableApiError::stream_ended() {
  return RetryableApiError(Kind::StreamEnded, nullptr, {}, 0);
}
RetryableApiError RetryableApiError::idle_timeout(std::string waited_for, int32_t idle_ms) {
  return RetryableApiError(Kind::IdleTimeout, nullptr, std::move(waited_for), idle_ms);
}
RetryableApiError RetryableApiError::http_status(int32_t status, std::string body) {
  return RetryableApiError(Kind::HttpStatusError, nullptr, std::move(body), status);
}

// Rethrowing is how the dynamic type behind an exception_ptr is found. The pointer must not be
// null, because std::rethrow_exception requires an exception.
std::string error_detail(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RetryableApiError& e) {
    return e.what();
  } catch (const async::http::IncorrectBodyLength&) {
    return "HTTP response body length mismatch";
  } catch (...) {
    return debug_rendering(error);
  }
}

bool is_stream_interruption(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RetryableApiError& e) {
    // An HTTP status error is an answer refused before any stream, so it is the one kind that does
    // not count as an interruption.
    return e.kind() != RetryableApiError::Kind::HttpStatusError;
  } catch (...) {
    return false;
  }
}

std::string redact_api_key(std::string text, std::string_view api_key) {
  return x::redact::redact(std::move(text), api_key);
}

}  // namespace deepseek::client
