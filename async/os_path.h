// Texts handed to the operating system (paths, program names, arguments) and the contexts of
// errors about paths.
//
//   std::string bytes = async::os_path::encode(path);   // zero-terminated bytes for a system call
//   async::os_path::path_context("@fs.open()", path);   // "@fs.open(): \"<path>\""
#pragma once

#include "async/internal/os_path.h"

namespace async::os_path {

using internal::os_path::encode;
using internal::os_path::path_context;
using internal::os_path::rename_context;

}  // namespace async::os_path
