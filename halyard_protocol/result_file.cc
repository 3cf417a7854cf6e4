/*
 * Reads a small text file through blocking code and sorts the outcome into text, missing, or
 * unreadable with a reason. The bounded read runs inside async::run_blocking and leaves its
 * outcome in a FileRead held by the coroutine. After the await, failures are sorted first, and the
 * bytes are checked as UTF-8 only once no failure is left.
 */
#include "halyard_protocol/result_file.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "async/blocking.h"
#include "async/os_error.h"
#include "platform/bounded_read.h"
#include "platform/refusal.h"
#include "platform/regular_file.h"
#include "x/utf.h"

namespace halyard_protocol {

namespace {

struct FileRead {
  std::string path;
  std::string bytes;
  int answer = 0;
  int error_number = 0;
  std::string refusal;  // why a refused read was refused, where the folders above say
};

}  // namespace

async::Async<ResultFileText> read_result_file(std::string path) {
  FileRead read;
  read.path = std::move(path);
  co_await async::run_blocking(
      [&read]() -> int64_t {
        read.answer =
            platform::read_bounded_file(read.path.c_str(), max_result_file_bytes, read.bytes);
        // errno belongs to the calling thread and later calls may change it, so it is copied here,
        // before the refusal lookup. Any answer other than -1 stores 0, which keeps a stale errno
        // out of the tests below.
        read.error_number = read.answer == -1 ? errno : 0;
        if (read.error_number == EACCES || read.error_number == EPERM) {
          read.refusal = platform::refusal_cause(read.path, O_RDONLY, read.error_number);
        }
        return 0;
      },
      "@fs.read_file()");
  // Must come before the general -1 branch, which would report an absent file as Unreadable.
  if (read.answer == -1 && read.error_number == ENOENT) {
    co_return ResultFileText{ResultFileText::Missing{}};
  }
  if (read.answer == -1) {
    co_return ResultFileText{ResultFileText::Unreadable{
        read.path + " (" + async::os_error::errno_to_string(read.error_number) + ")" +
        (read.refusal.empty() ? "" : ": " + read.refusal)}};
  }
  if (read.answer == platform::open_not_regular) {
    co_return ResultFileText{ResultFileText::Unreadable{"the result is not a regular file"}};
  }
  if (read.answer == platform::read_too_large) {
    co_return ResultFileText{ResultFileText::Unreadable{
        "the result is larger than " + std::to_string(max_result_file_bytes) + " bytes"}};
  }
  x::utf::Result utf8 = x::utf::validate_utf8(read.bytes);
  if (!utf8.ok) {
    co_return ResultFileText{ResultFileText::Unreadable{x::utf::InvalidUtf8(utf8.position).what()}};
  }
  // Only validated bytes get here, which keeps the promise that Text holds valid UTF-8.
  co_return ResultFileText{ResultFileText::Text{std::move(read.bytes)}};
}

}  // namespace halyard_protocol
