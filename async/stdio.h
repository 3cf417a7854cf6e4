// The process's standard input, output and error as streams. Reads and writes run on worker
// threads at the descriptors' own offsets; the descriptors' modes stay as inherited. A standard
// descriptor that could not be set up (closed at start) raises its set-up error, such as
// OSError "initialize `stdout`", on the first non-empty read or write.
#pragma once

#include <memory>
#include <optional>

#include "async/io.h"
#include "async/mutex.h"
#include "async/os_error.h"

namespace async::internal::event_loop {
class IoHandle;
}

namespace async::stdio {

class Output : public io::Writer {
 public:
  Output(int32_t fd, const char* context);
  // Writes of several coroutines take turns: the stream's handle carries one write at a time.
  Async<int32_t> write_once(const char* src, int32_t len) override;

 private:
  std::shared_ptr<internal::event_loop::IoHandle> handle_;
  std::optional<os_error::OSError> error_;
  Mutex turn_;
};

class Input : public io::Reader {
 public:
  Input(int32_t fd, const char* context);
  io::ReaderBuffer& _get_internal_buffer() override { return buffer_; }
  Async<int32_t> _direct_read(char* dest, int32_t max_len) override;

 private:
  std::shared_ptr<internal::event_loop::IoHandle> handle_;
  std::optional<os_error::OSError> error_;
  io::ReaderBuffer buffer_;
};

extern Input stdin;
extern Output stdout;
extern Output stderr;

}  // namespace async::stdio
