/*
 * Asks Linux for the running program's path, growing the buffer until the whole path fits.
 */
#include "env/env.h"

#include <errno.h>
#include <unistd.h>

#include <vector>

#include "async/os_error.h"
#include "x/utf.h"

namespace env {

std::string current_exe() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t filled = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (filled <= 0) {
      throw async::os_error::OSError(filled == 0 ? ENOENT : errno, "@env.current_exe()");
    }
    // readlink cuts a long path without an error, so only a result shorter than the buffer is
    // surely complete.
    if (static_cast<size_t>(filled) < buffer.size()) {
      return x::utf::utf8_lossy(std::string_view(buffer.data(), static_cast<size_t>(filled)));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string current_exe_internal() {
  return current_exe();
}

}  // namespace env
