// JSON Lines input: one JSON value per line of a byte stream.
//
// Usage:
//   jsonl::LineReader lines(reader);               // lines of at most max_line_bytes
//   while (jsonl::Line line = co_await lines.next(); !line.ended()) {
//     if (line.oversized) ...;                      // skipped whole; its length in bytes
//     else use(line.text);                          // without its line feed
//   }
//   co_await jsonl::each(reader, on_value, on_oversized);  // every non-blank line parsed
//
// A line is the text between two line feeds; the last one counts without a final line feed.
// Lines are strict UTF-8; a malformed one raises async::io::MalformedUtf8.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "async/async.h"
#include "async/io.h"
#include "x/json.h"

namespace jsonl {

// The longest line kept, in bytes (64 MiB): room for a prompt with several images at the
// protocol's per-image limit. A longer one is skipped without being held.
inline constexpr int64_t max_line_bytes = 64 * 1024 * 1024;
// The nesting limit of one line's value.
inline constexpr std::size_t max_depth = 1024;

// Empty, or made only of spaces, tabs, carriage returns and line feeds.
bool is_blank(std::string_view line);
// None for a blank line, else the one JSON value the line holds; raises x::json::ParseError.
std::optional<x::json::Json> parse_line(std::string_view line);

struct Line {
  std::string text;
  // A line longer than the limit: its length in bytes; its text is not kept.
  std::optional<int64_t> oversized;
  bool end = false;

  bool ended() const { return end; }
};

// Reads lines from a Reader with its own buffer, so that a line longer than the limit costs no
// more memory than the limit. One reading coroutine at a time.
class LineReader {
 public:
  explicit LineReader(async::io::Reader& reader, int64_t limit = max_line_bytes)
      : reader_(reader), limit_(limit) {}

  // The next line; Line{.end = true} at the end of the input. Raises the reader's failures and
  // async::io::MalformedUtf8.
  async::Async<Line> next();

 private:
  // Reads more into the buffer; false at the end of the input.
  async::Async<bool> fill();
  void compact();

  async::io::Reader& reader_;
  int64_t limit_;
  std::string buffer_;
  std::size_t start_ = 0;    // the first byte not yet handed out
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool at_end_ = false;
};

using ValueCallback = std::function<void(x::json::Json)>;
using OversizedCallback = std::function<void(int64_t bytes)>;

// Hands each non-blank line, parsed, to `on_value`, in input order and one at a time; a line over
// the limit goes to `on_oversized` instead and reading goes on. Returns at the end of the input;
// raises the first failure of reading, parsing or a callback and reads nothing more.
async::Async<void> each(async::io::Reader& reader, ValueCallback on_value,
                        OversizedCallback on_oversized, int64_t limit = max_line_bytes);

}  // namespace jsonl
