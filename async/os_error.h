#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace async::os_error {

// A failed system call: the error number the operating system reported and a context naming the
// operation ("@fs.open()", "runtime internal: poll_wait"). what() is the text form,
// OSError("<context>: <message>") with the inner text quoted as a string literal.
class OSError : public std::exception {
 public:
  // `errno` is a macro, so the error number's field carries a longer name.
  int32_t error_number;
  std::string context;

  OSError(int32_t error_number, std::string context);

  const char* what() const noexcept override { return text_.c_str(); }

  bool is_ENOENT() const;
  bool is_EEXIST() const;

  // The text form users see; the same as what().
  const std::string& to_string() const { return text_; }
  void output(std::string& sink) const { sink += text_; }
  // The debug rendering: <@os_error.OSError: "<context>: <message>">.
  std::string to_repr() const;

 private:
  std::string text_;
};

// Error numbers the runtime raises without a failed call; they depend on the platform code and
// are set with it (env_util::set_platform).
inline int32_t errno_ENOTDIR = 20;
inline int32_t errno_ENOTSUP = 95;

// True when the platform code (env_util::set_platform) is Windows's.
bool platform_is_windows();

// Raises OSError {errno, context} when the thread's error number is not 0; returns otherwise.
void check_errno(std::string_view context);

// The wrappers' rule: a negative result with a non-zero error number raises; with error number 0
// the call counts as done and its result is returned unchanged.
inline int64_t check_result(int64_t result, std::string_view context) {
  if (result < 0) check_errno(context);
  return result;
}

bool is_nonblocking_io_error();
bool errno_is_nonblocking_io_error(int32_t error_number);

// The operating system's message for an error number, trailing line breaks removed.
std::string errno_to_string(int32_t error_number);
void free_errno_str(const char* message);
// The cleaning step of errno_to_string: invalid UTF-8 replaced, trailing CR/LF removed.
std::string message_from_bytes(std::string_view bytes);

// The text as a double-quoted literal: \" \\ \n \r \t \b, other controls as \u{hh}.
std::string quote_string_literal(std::string_view text);

}  // namespace async::os_error

extern "C" {
int32_t wrenfold_async_get_errno();
const char* wrenfold_async_errno_to_string(int32_t error_number);
void wrenfold_async_free_errno_str(const char* message);
}
