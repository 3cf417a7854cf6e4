#include "agent_tool/internal/image_file/image_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent_tool/agent_tool.h"
#include "agent_tool/internal/tool_file/tool_file.h"
#include "async/blocking.h"
#include "async/os_error.h"
#include "async/os_path.h"
#include "platform/regular_file.h"

namespace agent_tool::internal::image_file {
namespace {

using halyard_protocol::kMaxImageBytes;

enum class Outcome : int32_t { Ready = 0, NotRegular = 1, TooLarge = 2, SystemError = 3 };

struct Reading {
  std::string path;  // as handed to the system
  int fd = -1;
  size_t size = 0;
  int error_number = 0;
  const char* failed_call = nullptr;

  ~Reading() {
    if (fd >= 0) ::close(fd);
  }
};

Outcome fail_with(Reading& reading, const char* call) {
  reading.error_number = errno;
  reading.failed_call = call;
  return Outcome::SystemError;
}

Outcome open_image(Reading& reading) {
  platform::RegularFile found;
  reading.fd = platform::open_regular_file(reading.path.c_str(), O_RDONLY, 0, found);
  if (reading.fd == platform::open_not_regular) {
    reading.fd = -1;
    return Outcome::NotRegular;
  }
  if (reading.fd < 0) return fail_with(reading, "@fs.open()");
  if (found.size > static_cast<int64_t>(kMaxImageBytes)) return Outcome::TooLarge;
  reading.size = static_cast<size_t>(found.size);
  return Outcome::Ready;
}

// Fills dest[filled, room) until end of file or a full buffer; the new fill, or -1 with errno.
int64_t read_into(int fd, char* dest, size_t filled, size_t room) {
  while (filled < room) {
    ssize_t got = ::read(fd, dest + filled, room - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(filled);
}

}  // namespace

async::Async<halyard_protocol::Image> read(std::string path) {
  auto reading = std::make_unique<Reading>();
  reading->path = async::os_path::encode(path);
  // The jobs borrow the reading: run_blocking waits for a job's end even when cancelled.
  Reading* borrowed = reading.get();
  auto open_job = [borrowed] { return static_cast<int64_t>(open_image(*borrowed)); };
  int32_t outcome = co_await async::run_blocking(open_job, "@fs.open()");
  switch (static_cast<Outcome>(outcome)) {
    case Outcome::NotRegular:
      tool_file::refuse_not_regular("image path", path);
    case Outcome::TooLarge:
      throw ImageFileError({halyard_protocol::ImageError::Kind::TooLarge, {}, {}});
    case Outcome::SystemError:
      throw async::os_error::OSError(reading->error_number,
                                     async::os_path::path_context(reading->failed_call, path));
    case Outcome::Ready:
      break;
  }

  // Room for the size seen plus one byte, so a file that grew is noticed, and never more than
  // the limit plus one, which is enough to tell a file over the limit. The buffer is allocated
  // here on the loop thread; the workers only fill it.
  constexpr size_t cap = kMaxImageBytes + 1;
  std::string bytes(std::min(reading->size + 1, cap), '\0');
  size_t filled = 0;
  for (;;) {
    char* dest = bytes.data();
    size_t room = bytes.size();
    // Only trivially destructible values cross into the job.
    auto read_job = [borrowed, dest, filled, room]() -> int64_t {
      int64_t got = read_into(borrowed->fd, dest, filled, room);
      if (got < 0) fail_with(*borrowed, "@fs.read()");
      return got < 0 ? 0 : got;
    };
    int32_t got = co_await async::run_blocking(read_job, "@fs.read()");
    if (reading->failed_call != nullptr) {
      throw async::os_error::OSError(reading->error_number,
                                     async::os_path::path_context(reading->failed_call, path));
    }
    filled = static_cast<size_t>(got);
    if (filled < bytes.size() || bytes.size() == cap) break;
    bytes.resize(std::min(cap, bytes.size() * 2));
  }
  bytes.resize(filled);
  auto image = halyard_protocol::Image::from_bytes(std::move(bytes));
  if (auto* error = std::get_if<halyard_protocol::ImageError>(&image)) {
    throw ImageFileError(std::move(*error));
  }
  co_return std::move(std::get<halyard_protocol::Image>(image));
}

}  // namespace agent_tool::internal::image_file
