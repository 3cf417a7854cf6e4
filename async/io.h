// Byte streams: the Reader, Writer and Data interfaces and their shared operations.
//
// API summary
// -----------
// Bytes and text are std::string (text is UTF-8). A `Data` is a value to write: it owns a
// string moved into it, or views bytes the caller keeps alive until the write's co_await ends
// (a const std::string& or std::string_view is viewed, never copied). A JSON value becomes its
// compact text.
//
// An implementer of Reader supplies two primitives:
//   ReaderBuffer& _get_internal_buffer();                     its read-ahead buffer
//   Async<int32_t> _direct_read(char* dest, int32_t max_len);  1..max_len bytes, 0 at the end
// and gets the shared operations (one reading coroutine at a time per reader):
//   read(dest, max_len)      buffered bytes first, else one direct read into dest
//   drop(count)              skip; fewer only at the end of the stream
//   read_exactly(count)      exactly count bytes, or ReaderClosed
//   read_some(max_len?)      the bytes available, nullopt at the end
//   read_until(separator)    the text before the separator (strict UTF-8, MalformedUtf8), the
//                            rest at the end, nullopt when nothing is left
//   read_all()               everything to the end (virtual: files read it with one sized read)
// An implementer of Writer supplies
//   Async<int32_t> write_once(const char* src, int32_t len);  1..len bytes written
// and gets write(Data) (all of it) and write_reader(Reader&) (copy to the reader's end).
//
// Example:
//   while (auto line = co_await reader.read_until("\n")) co_await writer.write(*line + "\n");
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "async/async.h"
#include "async/internal/io_buffer.h"
#include "x/json.h"

namespace async::io {

using ReaderBuffer = internal::io_buffer::Buffer;

// A stream ended before the bytes an operation must deliver were complete.
struct ReaderClosed : std::exception {
  const char* what() const noexcept override { return "ReaderClosed"; }
};

// Bytes read as text were not well-formed UTF-8; `bytes` holds them from the first offending
// byte to the end of the decoded range.
class MalformedUtf8 : public std::exception {
 public:
  explicit MalformedUtf8(std::string bytes) : bytes(std::move(bytes)) {}
  const char* what() const noexcept override { return "malformed UTF-8 input"; }
  std::string bytes;
};

// Index of the first byte of `bytes` that starts an ill-formed UTF-8 sequence, or npos.
size_t find_malformed_utf8(std::string_view bytes);
// `bytes` as text; raises MalformedUtf8.
std::string decode_utf8(std::string_view bytes);

// A value written as bytes: text or bytes, owned or viewed.
class Data {
 public:
  Data() = default;
  Data(std::string&& owned) : owned_(std::move(owned)), view_(owned_), owning_(true) {}
  Data(const std::string& viewed) : view_(viewed) {}
  Data(std::string_view viewed) : view_(viewed) {}
  Data(const char* viewed) : view_(viewed) {}
  // A JSON value is written as its compact text.
  Data(const x::json::Json& value) : Data(x::json::to_string(value)) {}
  Data(Data&& other) noexcept { *this = std::move(other); }
  Data& operator=(Data&& other) noexcept;
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;

  std::string_view to_bytesview() const { return view_; }
  // The bytes as an owned string; moves them out when this value owns them.
  std::string to_bytes() &&;
  std::string to_bytes() const& { return std::string(view_); }
  // The bytes decoded as strict UTF-8; raises MalformedUtf8.
  std::string text() const { return decode_utf8(view_); }

 private:
  std::string owned_;
  std::string_view view_;
  bool owning_ = false;
};

class Reader {
 public:
  virtual ~Reader() = default;

  virtual ReaderBuffer& _get_internal_buffer() = 0;
  virtual Async<int32_t> _direct_read(char* dest, int32_t max_len) = 0;

  Async<int32_t> read(char* dest, int32_t max_len);
  Async<int32_t> drop(int32_t count);
  Async<std::string> read_exactly(int32_t count);
  Async<std::optional<std::string>> read_some(std::optional<int32_t> max_len = std::nullopt);
  // Awaited in place: the caller keeps what the parameters refer to.
  Async<std::optional<std::string>> read_until(std::string_view separator);
  virtual Async<std::string> read_all();
};

// Everything the reader still holds, after the bytes of `prefix`, as one string. Raises the
// failure "@io.read_all(): data length exceed range of `Int`" as soon as the total passes
// 2,147,483,647 bytes.
// Awaited in place: the caller keeps what the parameters refer to.
Async<std::string> read_all(Reader& reader, std::span<const std::string_view> prefix = {},
                            int32_t chunk_size = 4096);

class Writer {
 public:
  virtual ~Writer() = default;

  virtual Async<int32_t> write_once(const char* src, int32_t len) = 0;

  Async<void> write(Data data);
  // Awaited in place: the caller keeps what the parameters refer to.
  virtual Async<void> write_reader(Reader& reader);
};

// Buffer operations the shared readers rely on.
// Makes at least n bytes buffered; false when the stream ended first.
// Awaited in place: the caller keeps what the parameters refer to.
Async<bool> try_ensure(ReaderBuffer& buffer, int32_t n, Reader& reader);
// Position (from start) of the first occurrence of `separator` in the stream's data, reading as
// needed; nullopt when the stream ended without one. Consumes nothing.
// Awaited in place: the caller keeps what the parameters refer to.
Async<std::optional<int32_t>> find_opt(ReaderBuffer& buffer, std::string_view separator,
                                       Reader& reader);

}  // namespace async::io
