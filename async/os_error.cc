/*
 * Turns error numbers into exceptions and readable text. check_errno reads the thread's error
 * number and throws an OSError, whose constructor fetches the system message, cleans it, puts the
 * context before it and quotes the whole. The predicates compare numbers against the platform code
 * at the time of the call, so changing that code changes their answers for existing errors too.
 */
#include "async/os_error.h"

#include <cerrno>
#include <cstring>

#include "async/internal/c_buffer.h"
#include "async/internal/env_util.h"
#include "async/internal/os_string.h"
#include "x/text.h"

extern "C" {

int32_t wrenfold_async_get_errno() {
  return errno;
}

const char* wrenfold_async_errno_to_string(int32_t error_number) {
  return std::strerror(error_number);
}

// The message belongs to the C library here; there is nothing to release.
void wrenfold_async_free_errno_str(const char*) {}
}

namespace async::os_error {
namespace {

using internal::env_util::platform;

// An empty context still leaves the separator, as in ": <message>".
std::string inner_text(int32_t error_number, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += errno_to_string(error_number);
  return text;
}

}  // namespace

bool platform_is_windows() {
  return platform == 2;
}

OSError::OSError(int32_t error_number, std::string context)
    : error_number(error_number), context(std::move(context)) {
  // Needs `this->context`: the plain name is the parameter, which has already been moved from.
  text_ = "OSError(" + quote_string_literal(inner_text(error_number, this->context)) + ")";
}

bool OSError::is_ENOENT() const {
  if (platform == 2) return error_number == 2 || error_number == 3;
  return error_number == 2;
}

bool OSError::is_EEXIST() const {
  if (platform == 2) return error_number == 80 || error_number == 183;
  return error_number == 17;
}

std::string OSError::to_repr() const {
  // Built from the public fields on each call, while text_ is fixed at construction; a later
  // change to a field shows only here.
  return "<@os_error.OSError: " + quote_string_literal(inner_text(error_number, context)) + ">";
}

void check_errno(std::string_view context) {
  int32_t error_number = wrenfold_async_get_errno();
  if (error_number != 0) throw OSError(error_number, std::string(context));
}

bool is_nonblocking_io_error() {
  return errno_is_nonblocking_io_error(wrenfold_async_get_errno());
}

bool errno_is_nonblocking_io_error(int32_t error_number) {
  // Code 0 and other codes take the default branch: 11 counts there but not on platform 1, where
  // 35 does.
  switch (platform) {
    case 1:
      return error_number == 35 || error_number == 36;
    case 2:
      return error_number == 996 || error_number == 997;
    default:
      return error_number == 11 || error_number == 115;
  }
}

std::string errno_to_string(int32_t error_number) {
  const char* message = wrenfold_async_errno_to_string(error_number);
  int32_t length = wrenfold_async_strlen(message, 0);
  // Makes an own copy before the message is released below.
  std::string text = message_from_bytes(std::string_view(message, length));
  free_errno_str(message);
  return text;
}

std::string message_from_bytes(std::string_view bytes) {
  std::string text = internal::os_string::sanitize_utf8(bytes);
  // Strips only the end: "a\nb\r\n" becomes "a\nb".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

void free_errno_str(const char* message) {
  wrenfold_async_free_errno_str(message);
}

std::string quote_string_literal(std::string_view text) {
  return x::text::debug_quoted(text);
}

}  // namespace async::os_error
