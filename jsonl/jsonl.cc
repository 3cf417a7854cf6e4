#include "jsonl/jsonl.h"

#include <algorithm>
#include <utility>

#include "x/text.h"

namespace jsonl {

namespace {

// Bytes asked of the reader at a time.
constexpr int32_t read_chunk = 64 * 1024;

}  // namespace

bool is_blank(std::string_view line) {
  return x::text::is_blank(line);
}

std::optional<x::json::Json> parse_line(std::string_view line) {
  if (is_blank(line)) return std::nullopt;
  return x::json::parse(line, max_depth);
}

void LineReader::compact() {
  if (start_ == 0) return;
  buffer_.erase(0, start_);
  start_ = 0;
}

async::Async<bool> LineReader::fill() {
  compact();
  std::size_t held = buffer_.size();
  // The buffer never holds more than a line at the limit and one chunk read past it. It grows by
  // doubling, but straight to that bound once the next doubling would pass it, so that a long
  // line costs neither twice the bound nor one more copy of almost all of it.
  std::size_t wanted = held + read_chunk;
  if (wanted > buffer_.capacity()) {
    const std::size_t bound = std::size_t(limit_) + read_chunk;
    std::size_t grown = std::max(wanted, buffer_.capacity() * 2);
    if (grown * 2 > bound) grown = std::max(wanted, bound);
    buffer_.reserve(grown);
  }
  buffer_.resize(wanted);
  int32_t count = co_await reader_.read(buffer_.data() + held, read_chunk);
  buffer_.resize(held + static_cast<std::size_t>(count > 0 ? count : 0));
  co_return count > 0;
}

async::Async<Line> LineReader::next() {
  // Bytes of an over-long line dropped so far; the line is skipped to its line feed.
  std::optional<int64_t> skipped;
  while (true) {
    std::string_view pending(buffer_.data() + start_, buffer_.size() - start_);
    std::size_t feed = pending.find('\n', scanned_);
    if (feed != std::string_view::npos) {
      Line line;
      int64_t length = int64_t(feed) + skipped.value_or(0);
      if (skipped || length > limit_) {
        line.oversized = length;
      } else {
        line.text = async::io::decode_utf8(pending.substr(0, feed));
      }
      start_ += feed + 1;
      scanned_ = 0;
      co_return line;
    }
    if (int64_t(pending.size()) > limit_) {
      skipped = skipped.value_or(0) + int64_t(pending.size());
      start_ = buffer_.size();
      pending = {};
    }
    scanned_ = pending.size();
    if (!at_end_) at_end_ = !co_await fill();
    if (!at_end_) continue;
    pending = std::string_view(buffer_.data() + start_, buffer_.size() - start_);
    start_ = buffer_.size();
    scanned_ = 0;
    Line line;
    if (skipped) {
      line.oversized = *skipped + int64_t(pending.size());
    } else if (pending.empty()) {
      line.end = true;
    } else if (int64_t(pending.size()) > limit_) {
      line.oversized = int64_t(pending.size());
    } else {
      line.text = async::io::decode_utf8(pending);
    }
    co_return line;
  }
}

async::Async<void> each(async::io::Reader& reader, ValueCallback on_value,
                        OversizedCallback on_oversized, int64_t limit) {
  LineReader lines(reader, limit);
  while (true) {
    Line line = co_await lines.next();
    if (line.ended()) co_return;
    if (line.oversized) {
      on_oversized(*line.oversized);
      continue;
    }
    std::optional<x::json::Json> value = parse_line(line.text);
    if (value) on_value(std::move(*value));
  }
}

}  // namespace jsonl
