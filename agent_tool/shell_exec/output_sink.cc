/*
 * Turns raw process output into valid UTF-8 text and stores it in two places: a head in memory
 * and, when needed, a spill file. An append runs one path: decode holds back a cut character, clip
 * applies the hard cap, and commit updates head, counters and checkpoints. try_append takes that
 * path without suspending, while append_chunk takes the lock and may open or flush the file. Spill
 * text waits in gathered_, so the readers flush before they choose between file and head. A
 * capture error ends further appends, but stored text stays readable.
 */
#include "agent_tool/shell_exec/output_sink.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "agent_tool/shell_exec/utf8_text.h"
#include "platform/clock.h"
#include "x/utf.h"

namespace agent_tool::shell_exec {

namespace fs = async::fs;

// Releases the sink's lock on every way out of a locked region.
struct ShellOutputSink::Held {
  async::Mutex& lock;
  ~Held() { lock.release(); }
};

namespace {

std::string lossy(std::string_view bytes) {
  std::string out;
  x::utf::utf8_lossy(bytes, out);
  return out;
}

// The characters of `text` from character `skip` on, at most `count` of them.
std::string_view char_range(std::string_view text, int64_t skip, int64_t count) {
  const std::string_view rest = text.substr(prefix_chars(text, static_cast<size_t>(skip)).size());
  return prefix_chars(rest, static_cast<size_t>(count));
}

// Opens a handle of its own instead of using spill_file_, which is why reads still work after
// close() has dropped the sink's handle. Closer shuts it on every exit, including a raise from the
// read.
async::Async<std::string> read_file_range(const std::string& path, int64_t offset, int64_t length) {
  fs::File file = co_await fs::open(path, fs::Mode::ReadOnly, fs::SyncMode::NoSync, false,
                                    fs::CreateMode::OpenExisting);
  struct Closer {
    fs::File& file;
    ~Closer() { file.close(); }
  } closer{file};
  co_return co_await file.read_exactly_at(static_cast<int32_t>(length), offset);
}

}  // namespace

ShellOutputSink::ShellOutputSink(int32_t inline_cap, int32_t hard_cap,
                                 std::optional<std::string> spill_path)
    : spill_path_(std::move(spill_path)),
      inline_cap_(std::max(inline_cap, 1)),
      hard_cap_(std::max(hard_cap, 1)) {}

std::string_view ShellOutputSink::decode(std::string_view bytes) {
  std::string_view input = bytes;
  if (!pending_.empty()) {
    // The carried bytes are copied to joined_ rather than extended in place, because pending_ is
    // overwritten below while the returned text may still view this input. The result therefore
    // holds only until the next decode.
    joined_.assign(pending_);
    joined_.append(bytes);
    input = joined_;
  }
  // Only a sequence that later bytes could still complete is kept back. For "caf" followed by C3,
  // keep is 1: "caf" is returned and C3 waits for the next chunk.
  const size_t keep = incomplete_suffix_len(input);
  const std::string_view complete = input.substr(0, input.size() - keep);
  std::string_view text = complete;
  if (!x::utf::is_valid_utf8(complete)) {
    decoded_.clear();
    x::utf::utf8_lossy(complete, decoded_);
    text = decoded_;
    invalid_utf8_ = true;
  }
  pending_.assign(input.substr(input.size() - keep));
  return text;
}

bool ShellOutputSink::fits_without_file_work(size_t input_bytes) const {
  // Once truncated, further text is dropped, so no file can be touched whatever the size.
  if (truncated_) return true;
  // Decoding turns each ill-formed byte into at most three bytes and one character.
  if (spill_file_) return gathered_.size() + 3 * input_bytes < kSpillFlushBytes;
  // A byte yields at most one character, so the byte count is an upper bound for the new
  // characters. With an inline cap of 4 and 4 characters stored, one more byte gives 5 and the
  // locked path must create the file.
  if (spill_path_ && !spilled_) {
    return static_cast<int64_t>(total_chars_) + static_cast<int64_t>(input_bytes) <= inline_cap_;
  }
  return true;
}

std::string_view ShellOutputSink::clip(std::string_view text, int32_t& chars) {
  // Filling the cap exactly does not count as truncation; only the next non-empty text does. With
  // a hard cap of 8 and nothing stored, ten characters are cut to 8 and truncated_ is set at once.
  const int64_t room = static_cast<int64_t>(hard_cap_) - total_chars_;
  if (room <= 0) {
    truncated_ = true;
    chars = 0;
    return {};
  }
  const size_t count = char_count(text);
  if (static_cast<int64_t>(count) > room) {
    truncated_ = true;
    chars = static_cast<int32_t>(room);
    return prefix_chars(text, static_cast<size_t>(room));
  }
  chars = static_cast<int32_t>(count);
  return text;
}

void ShellOutputSink::commit(std::string_view text, int32_t chars) {
  const int32_t head_room = inline_cap_ - head_chars_;
  if (head_room > 0) {
    if (chars <= head_room) {
      head_.append(text);
      head_chars_ += chars;
    } else {
      head_.append(prefix_chars(text, static_cast<size_t>(head_room)));
      head_chars_ += head_room;
    }
  }
  const int64_t new_total = static_cast<int64_t>(total_chars_) + chars;
  // Adds a checkpoint for each multiple of kCheckpointChars that this text reaches, so one exists
  // for every index a stored character can map to. From 65000 characters, adding 1000 gives 66000:
  // character 65536 lies 536 characters into the text. This needs the old total_chars_ and
  // captured_bytes_, hence their update comes after the loop.
  while (static_cast<int64_t>(checkpoints_.size()) * kCheckpointChars < new_total) {
    const int64_t inside =
        static_cast<int64_t>(checkpoints_.size()) * kCheckpointChars - total_chars_;
    checkpoints_.push_back(
        captured_bytes_ +
        static_cast<int64_t>(prefix_chars(text, static_cast<size_t>(inside)).size()));
  }
  captured_bytes_ += static_cast<int64_t>(text.size());
  total_chars_ = static_cast<int32_t>(new_total);
  ++appends_;
  last_output_at_ms_ = platform::clock::wall_ms();
}

bool ShellOutputSink::try_append(std::string_view bytes) {
  if (lock_.count() == 0 || capture_error_) return false;
  // Tested before decode, because decode consumes pending_. A false return must leave the sink
  // unchanged, since the caller then hands the same bytes to append_chunk. The carried bytes are
  // counted as they will be decoded too.
  if (!fits_without_file_work(bytes.size() + pending_.size())) return false;
  std::string_view text = decode(bytes);
  if (text.empty() || truncated_) return true;
  int32_t chars = 0;
  text = clip(text, chars);
  if (text.empty()) return true;
  if (spill_file_) {
    gathered_.append(text);
    spill_bytes_ += static_cast<int64_t>(text.size());
  }
  commit(text, chars);
  return true;
}

async::Async<void> ShellOutputSink::append_chunk(std::string_view bytes) {
  co_await lock_.acquire();
  // Built only after acquire has returned, so a raise from acquire itself does not release a lock
  // that was not obtained.
  Held held{lock_};
  const std::string_view text = decode(bytes);
  co_await append_locked(text);
}

async::Async<void> ShellOutputSink::append_locked(std::string_view text) {
  if (capture_error_) throw CaptureFailure(*capture_error_);
  if (text.empty() || truncated_) co_return;
  int32_t chars = 0;
  text = clip(text, chars);
  if (text.empty()) co_return;
  // The file is opened before commit: on first passing the inline cap, the head still holds
  // exactly the earlier text, which open_spill writes at offset 0. Committing first would put part
  // of the new text into the file twice, once through the head and once through gathered_.
  if (spill_path_ && !spill_file_ && !spilled_ &&
      static_cast<int64_t>(total_chars_) + chars > inline_cap_) {
    co_await open_spill();
  }
  if (spill_file_) {
    gathered_.append(text);
    spill_bytes_ += static_cast<int64_t>(text.size());
  }
  commit(text, chars);
  if (gathered_.size() >= kSpillFlushBytes) co_await flush_locked();
}

async::Async<void> ShellOutputSink::write_spill(std::string_view bytes, int64_t offset) {
  // A device (such as /dev/null) has no offsets; it is written in order instead.
  if (spill_file_->kind() == fs::FileKind::Regular) {
    co_await spill_file_->write_at(bytes, offset);
  } else {
    async::io::Data data(bytes);
    co_await spill_file_->write(std::move(data));
  }
}

async::Async<void> ShellOutputSink::open_spill() {
  std::optional<std::string> failure;
  try {
    fs::File file = co_await fs::open(*spill_path_, fs::Mode::ReadWrite, fs::SyncMode::NoSync,
                                      false, fs::CreateMode::CreateOrTruncate, 0644);
    spill_file_.emplace(std::move(file));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    capture_error_ = "failed to create output log: " + *failure;
    throw CaptureFailure(*capture_error_);
  }
  // Set as soon as the file exists, before the head is written, so that discard removes the file
  // even when that write fails. If it does fail on a first spill, spill_bytes_ is still 0 and the
  // readers fall back to the head.
  spilled_ = true;
  try {
    co_await write_spill(head_, 0);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    close_file();
    capture_error_ = "failed to create output log: " + *failure;
    throw CaptureFailure(*capture_error_);
  }
  spill_bytes_ = static_cast<int64_t>(head_.size());
}

async::Async<void> ShellOutputSink::flush_locked() {
  if (gathered_.empty() || !spill_file_) co_return;
  // spill_bytes_ already includes the gathered text, so its place in the file is found by
  // subtraction. With 300000 bytes counted and 262144 gathered, the write starts at 37856.
  const int64_t offset = spill_bytes_ - static_cast<int64_t>(gathered_.size());
  std::optional<std::string> failure;
  try {
    co_await write_spill(gathered_, offset);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    // The gathered text is lost; the file keeps what was written before.
    spill_bytes_ = offset;
    gathered_.clear();
    capture_error_ = "failed to write output log: " + *failure;
    throw CaptureFailure(*capture_error_);
  }
  gathered_.clear();
}

async::Async<void> ShellOutputSink::finish() {
  co_await lock_.acquire();
  Held held{lock_};
  if (!pending_.empty()) {
    invalid_utf8_ = true;
    // The leftover is copied out and pending_ cleared first; append_locked only gets a view, and
    // this local keeps the text alive across its awaits.
    const std::string text = lossy(pending_);
    pending_.clear();
    co_await append_locked(text);
  }
  co_await flush_locked();
}

async::Async<void> ShellOutputSink::materialize() {
  co_await lock_.acquire();
  Held held{lock_};
  if (capture_error_) throw CaptureFailure(*capture_error_);
  if (!spilled_ && spill_path_) co_await open_spill();
}

async::Async<std::string> ShellOutputSink::read_tail(int32_t n) {
  if (n <= 0) co_return std::string();
  co_await lock_.acquire();
  Held held{lock_};
  try {
    co_await flush_locked();
  } catch (const CaptureFailure&) {
    // Recorded as the capture error; the file holds what could be written.
  }
  // A spill file that could not even be created holds nothing: the head is all there is.
  if (!spilled_ || !spill_path_ || (spill_bytes_ == 0 && capture_error_)) {
    co_return std::string(last_chars(head_, static_cast<size_t>(n)));
  }
  // The last n characters take at most 4 * n bytes, so they lie whole inside this range. For n = 2
  // it is 12 bytes; the range may start inside a character, but the replacement characters this
  // gives come before the wanted ones and are cut off by last_chars.
  const int64_t start = std::max<int64_t>(0, spill_bytes_ - 4 * static_cast<int64_t>(n) - 4);
  const std::string bytes = co_await read_file_range(*spill_path_, start, spill_bytes_ - start);
  const std::string text = lossy(bytes);
  co_return std::string(last_chars(text, static_cast<size_t>(n)));
}

async::Async<std::string> ShellOutputSink::read_all() {
  std::optional<std::string> path;
  int64_t bytes = 0;
  {
    co_await lock_.acquire();
    Held held{lock_};
    try {
      co_await flush_locked();
    } catch (const CaptureFailure&) {
    }
    if (!spilled_ || !spill_path_ || (spill_bytes_ == 0 && capture_error_)) co_return head_;
    path = spill_path_;
    // The size is fixed under the lock and the file is read after its release, so appends can go
    // on meanwhile. After the flush gathered_ is empty, and later spill writes to a regular file
    // start at or past this size.
    bytes = spill_bytes_;
  }
  const std::string raw = co_await read_file_range(*path, 0, bytes);
  co_return lossy(raw);
}

async::Async<std::string> ShellOutputSink::read_window(int64_t offset, int32_t count) {
  if (count <= 0 || offset < 0) co_return std::string();
  std::optional<std::string> path;
  int64_t start = 0;
  int64_t length = 0;
  int64_t skip = 0;
  {
    co_await lock_.acquire();
    Held held{lock_};
    try {
      co_await flush_locked();
    } catch (const CaptureFailure&) {
    }
    if (!spilled_ || !spill_path_ || (spill_bytes_ == 0 && capture_error_)) {
      co_return std::string(char_range(head_, offset, count));
    }
    // Also keeps the checkpoint index in range, since a checkpoint exists only for characters
    // already counted.
    if (offset >= total_chars_) co_return std::string();
    const size_t checkpoint = static_cast<size_t>(offset / kCheckpointChars);
    // After a failed write spill_bytes_ may have dropped below a recorded checkpoint; the minimum
    // then gives a length of 0 instead of a negative one. Normally, offset 70000 with count 10
    // uses checkpoint 1, skips 4464 characters and reads at most 17896 bytes.
    start = std::min(checkpoints_[checkpoint], spill_bytes_);
    skip = offset - static_cast<int64_t>(checkpoint) * kCheckpointChars;
    // A character takes at most four bytes; a character cut at the end lies past the window.
    length = std::min(spill_bytes_ - start, 4 * (skip + count));
    path = spill_path_;
  }
  const std::string raw = co_await read_file_range(*path, start, length);
  const std::string text = lossy(raw);
  co_return std::string(char_range(text, skip, count));
}

void ShellOutputSink::close_file() {
  if (!spill_file_) return;
  spill_file_->close();
  spill_file_.reset();
}

async::Async<void> ShellOutputSink::close() {
  co_await lock_.acquire();
  Held held{lock_};
  try {
    co_await flush_locked();
  } catch (const CaptureFailure&) {
  }
  // spilled_ stays true here, which is what keeps later reads on the file; discard clears it to
  // send them to the head.
  close_file();
}

async::Async<void> ShellOutputSink::discard() {
  if (!spilled_) co_return;
  // Gathered text is dropped rather than flushed, because the file it belongs to is about to be
  // removed.
  gathered_.clear();
  close_file();
  spilled_ = false;
  if (!spill_path_) co_return;
  try {
    co_await fs::remove(*spill_path_);
  } catch (const std::exception&) {
  }
}

}  // namespace agent_tool::shell_exec
