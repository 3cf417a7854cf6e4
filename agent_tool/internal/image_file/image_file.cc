#include "agent_tool/internal/image_file/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent_tool/agent_tool.h"
#include "async/internal/blocking.h"
#include "async/internal/os_path.h"
#include "async/os_error.h"

namespace agent_tool::internal::image_file {
namespace {

using halyard_protocol::kMaxImageBytes;

enum class Outcome : int32_t { Read = 0, NotRegular = 1, TooLarge = 2, SystemError = 3 };

struct Reading {
  std::string path;  // as handed to the system
  std::string bytes;
  int error_number = 0;
  const char* failed_call = nullptr;
};

Outcome fail_with(Reading& reading, const char* call) {
  reading.error_number = errno;
  reading.failed_call = call;
  return Outcome::SystemError;
}

// The whole read runs as one worker job. The file is opened non-blocking and its kind checked on
// the open descriptor, so a path swapped for a FIFO between the two looks cannot hold the worker.
Outcome read_file(Reading& reading) {
  struct stat status;
  if (::stat(reading.path.c_str(), &status) != 0) return fail_with(reading, "@fs.kind()");
  if (!S_ISREG(status.st_mode)) return Outcome::NotRegular;

  int fd = ::open(reading.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail_with(reading, "@fs.open()");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &status) != 0) return fail_with(reading, "@fs.stat()");
  if (!S_ISREG(status.st_mode)) return Outcome::NotRegular;
  if (status.st_size > static_cast<off_t>(kMaxImageBytes)) return Outcome::TooLarge;

  // Room for the size seen plus one byte, so a file that grew is noticed; never past the limit
  // plus one, which is enough to tell a file over the limit.
  const size_t cap = kMaxImageBytes + 1;
  size_t room = std::min<size_t>(static_cast<size_t>(status.st_size) + 1, cap);
  reading.bytes.resize(room);
  size_t filled = 0;
  while (filled < cap) {
    if (filled == reading.bytes.size()) reading.bytes.resize(std::min(cap, filled * 2));
    ssize_t got = ::read(fd, reading.bytes.data() + filled, reading.bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_with(reading, "@fs.read()");
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  reading.bytes.resize(filled);
  return Outcome::Read;
}

}  // namespace

async::Async<halyard_protocol::Image> read(std::string path) {
  auto reading = std::make_shared<Reading>();
  reading->path = async::internal::os_path::encode(path);
  int32_t outcome = co_await async::internal::event_loop::run_blocking(
      [reading] { return static_cast<int64_t>(read_file(*reading)); }, "@fs.read()");
  switch (static_cast<Outcome>(outcome)) {
    case Outcome::NotRegular:
      fail("image path is not a regular file: " + path);
    case Outcome::TooLarge:
      throw ImageFileError({halyard_protocol::ImageError::Kind::TooLarge, {}, {}});
    case Outcome::SystemError:
      throw async::os_error::OSError(
          reading->error_number,
          async::internal::os_path::path_context(reading->failed_call, path));
    case Outcome::Read:
      break;
  }
  auto image = halyard_protocol::Image::from_bytes(std::move(reading->bytes));
  if (auto* error = std::get_if<halyard_protocol::ImageError>(&image)) {
    throw ImageFileError(std::move(*error));
  }
  co_return std::move(std::get<halyard_protocol::Image>(image));
}

}  // namespace agent_tool::internal::image_file
