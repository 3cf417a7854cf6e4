// The errors of a chat attempt and their texts.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace deepseek::client {

// The errors of an attempt that the retry policy retries.
class RetryableApiError : public std::exception {
 public:
  // StreamError: the service reported a rate limit or a failure of its own (code 429 or 5xx)
  // inside a 2xx event stream.
  enum class Kind { StreamTransport, StreamEnded, IdleTimeout, HttpStatusError, StreamError };

  static RetryableApiError stream_transport(std::exception_ptr cause);
  static RetryableApiError stream_ended();
  static RetryableApiError idle_timeout(std::string waited_for, int32_t idle_ms);
  static RetryableApiError http_status(int32_t status, std::string body);
  static RetryableApiError stream_error(int32_t code, std::string message);

  Kind kind() const noexcept { return kind_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }
  const std::string& waited_for() const noexcept { return text_; }
  int32_t idle_ms() const noexcept { return number_; }
  int32_t status() const noexcept { return number_; }
  const std::string& body() const noexcept { return text_; }
  const std::string& message() const noexcept { return text_; }
  // The error_detail text.
  const char* what() const noexcept override { return detail_.c_str(); }

 private:
  RetryableApiError(Kind kind, std::exception_ptr cause, std::string text, int32_t number);
  Kind kind_;
  std::exception_ptr cause_;
  std::string text_;
  int32_t number_;
  std::string detail_;
};
// The text of an error in retry notices and failure texts.
std::string error_detail(const std::exception_ptr& error);
// StreamTransport, StreamEnded, IdleTimeout and StreamError.
bool is_stream_interruption(const std::exception_ptr& error);
// The text with every occurrence of the key replaced, so a credential echoed by a service never
// reaches an error text (x::redact::redact: a key under 8 characters is left alone).
std::string redact_api_key(std::string text, std::string_view api_key);
// Names the error and shows its fields, as failure texts quote it: "StreamEnded",
// "Failure(\"...\")", "IdleTimeout(\"...\", 5000)".
std::string debug_rendering(const std::exception_ptr& error);

}  // namespace deepseek::client
