// Reading one local image file, checked for its kind, size and format.
#pragma once

#include <stdexcept>
#include <string>

#include "async/async.h"
#include "halyard_protocol/content.h"

namespace agent_tool::internal::image_file {

// An image the bytes or the size of the file refuse; what() is the image error's own text.
class ImageFileError : public std::runtime_error {
 public:
  explicit ImageFileError(halyard_protocol::ImageError error)
      : std::runtime_error(error.text()), error_(std::move(error)) {}
  const halyard_protocol::ImageError& error() const noexcept { return error_; }

 private:
  halyard_protocol::ImageError error_;
};

// Reads the file at an already resolved path (links followed). Raises a Failure for a path that
// is not a regular file, ImageFileError for a file over the limit or bytes of no known image
// format, and OSError for a failing system call.
async::Async<halyard_protocol::Image> read(std::string path);

}  // namespace agent_tool::internal::image_file
