/*
 * Wraps descriptors 0, 1 and 2 as stream objects built during static initialization. A constructor
 * stores a set-up OSError instead of throwing it, and the stream's read or write rethrows it
 * before touching the handle, which is still null then.
 */
#include "async/stdio.h"

#include "async/internal/handle_ops.h"
#include "async/internal/io_handle.h"

namespace async::stdio {

namespace el = internal::event_loop;

Output::Output(int32_t fd, const char* context) {
  try {
    handle_ = el::setup_stdio(fd, context);
  } catch (const os_error::OSError& e) {
    error_ = e;
  }
}

Async<int32_t> Output::write_once(const char* src, int32_t len) {
  if (error_) throw *error_;
  // The turn is given back on both ways out of the write, so a failed write does not block the
  // writers waiting behind it.
  co_await turn_.acquire();
  int32_t written = 0;
  try {
    written = co_await el::handle_write(*handle_, src, len, "@stdio.Output::write()");
  } catch (...) {
    turn_.release();
    throw;
  }
  turn_.release();
  co_return written;
}

Input::Input(int32_t fd, const char* context) {
  try {
    handle_ = el::setup_stdio(fd, context);
  } catch (const os_error::OSError& e) {
    error_ = e;
  }
}

Async<int32_t> Input::_direct_read(char* dest, int32_t max_len) {
  if (error_) throw *error_;
  co_return co_await el::handle_read(*handle_, dest, max_len, "@stdio.Input::read()");
}

// Standard output first, as the start-up order of the runtime has it.
Output stdout(1, "initialize `stdout`");
Input stdin(0, "initialize `stdin`");
Output stderr(2, "initialize `stderr`");

}  // namespace async::stdio
