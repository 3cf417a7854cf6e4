// The bounded output capture of one child process. Raw bytes become text chunk by chunk without
// ever splitting a character; the first `inline_cap` characters stay in memory, every character
// up to `hard_cap` is counted and, when a spill path was given, streamed into a spill file from
// the moment the output passes the inline cap; what comes after the hard cap is dropped.
// Characters are Unicode code points; only the spill file's size is counted in bytes.
//
// Spill writes are gathered in memory and written in large pieces; every read and close writes
// out what is gathered first, so readers always see the whole captured text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/async.h"
#include "async/fs.h"
#include "async/mutex.h"
#include "x/failure.h"

namespace agent_tool::shell_exec {

// A capture failure: the spill file could not be made or written, or the output could not be
// read. Its text is the sink's capture_error.
struct CaptureFailure : x::Failure {
  using x::Failure::Failure;
};

class ShellOutputSink {
 public:
  // Characters between two char-to-byte checkpoints of the captured text.
  static constexpr int64_t kCheckpointChars = 65536;
  // Gathered spill bytes are written out once they reach this size.
  static constexpr size_t kSpillFlushBytes = 256 * 1024;

  // A cap below 1 counts as 1.
  ShellOutputSink(int32_t inline_cap, int32_t hard_cap, std::optional<std::string> spill_path);
  ShellOutputSink(const ShellOutputSink&) = delete;
  ShellOutputSink& operator=(const ShellOutputSink&) = delete;

  // Appends raw output without suspending when nobody holds the lock and no file work is due;
  // false when it did nothing, and append_chunk must be used.
  bool try_append(std::string_view bytes);
  // Appends raw output. Raises CaptureFailure (the capture error) or Cancelled. `bytes` must stay
  // valid until the await ends.
  async::Async<void> append_chunk(std::string_view bytes);
  // The end of the stream: an unfinished sequence left over becomes U+FFFD.
  async::Async<void> finish();
  // Creates the spill file now (holding everything captured so far) when there is a spill path
  // and none exists yet; raises the capture error when there is one.
  async::Async<void> materialize();

  // The last `n` characters; from the spill file when there is one.
  async::Async<std::string> read_tail(int32_t n);
  // The whole captured text still available: the spill file, else the in-memory text.
  async::Async<std::string> read_all();
  // Up to `count` characters from character `offset`: exactly what read_all cut there would
  // give, read through the nearest checkpoint so that only the bytes needed are read.
  async::Async<std::string> read_window(int64_t offset, int32_t count);

  // The in-memory text: the first inline_cap characters.
  const std::string& head() const { return head_; }
  // Writes out gathered bytes and closes the spill file; later reads still use the file.
  async::Async<void> close();
  // Closes and removes the spill file; later reads use the in-memory text.
  async::Async<void> discard();

  bool spilled() const { return spilled_; }
  const std::optional<std::string>& capture_error() const { return capture_error_; }
  void set_capture_error(std::string text) {
    if (!capture_error_) capture_error_ = std::move(text);
  }
  std::optional<int64_t> last_output_at_ms() const { return last_output_at_ms_; }
  int32_t head_chars() const { return head_chars_; }
  int32_t total_chars() const { return total_chars_; }
  int32_t appends() const { return appends_; }
  bool truncated() const { return truncated_; }
  bool invalid_utf8() const { return invalid_utf8_; }
  int64_t spill_bytes() const { return spill_bytes_; }
  const std::optional<std::string>& spill_path() const { return spill_path_; }
  int32_t inline_cap() const { return inline_cap_; }
  int32_t hard_cap() const { return hard_cap_; }
  bool spill_open() const { return spill_file_.has_value(); }

 private:
  struct Held;
  // Decodes pending bytes and `bytes`; the text views `bytes` or decoded_.
  std::string_view decode(std::string_view bytes);
  // True when appending `input_bytes` raw bytes needs no file work.
  bool fits_without_file_work(size_t input_bytes) const;
  // The text cut at the hard cap; its characters in `chars`.
  std::string_view clip(std::string_view text, int32_t& chars);
  // Stores an appended text in the head, the counters and the checkpoints.
  void commit(std::string_view text, int32_t chars);
  async::Async<void> append_locked(std::string_view text);
  async::Async<void> open_spill();
  async::Async<void> write_spill(std::string_view bytes, int64_t offset);
  // Writes gathered bytes; a failure becomes the capture error and is raised.
  async::Async<void> flush_locked();
  void close_file();

  async::Mutex lock_;
  bool spilled_ = false;
  std::optional<std::string> capture_error_;
  std::optional<int64_t> last_output_at_ms_;
  std::string head_;
  int32_t head_chars_ = 0;
  int32_t total_chars_ = 0;
  std::string pending_;
  int32_t appends_ = 0;
  bool truncated_ = false;
  bool invalid_utf8_ = false;
  std::optional<async::fs::File> spill_file_;
  int64_t spill_bytes_ = 0;
  std::optional<std::string> spill_path_;
  int32_t inline_cap_;
  int32_t hard_cap_;

  // Bytes of the spill file not yet written; they belong at spill_bytes_ - size().
  std::string gathered_;
  // UTF-8 bytes of the whole captured text; the spill file's size once it holds all of it.
  int64_t captured_bytes_ = 0;
  // checkpoints_[i]: byte offset in the captured text of character i * kCheckpointChars.
  std::vector<int64_t> checkpoints_{0};
  // Reused buffers of the decoding.
  std::string joined_;
  std::string decoded_;
};

}  // namespace agent_tool::shell_exec
