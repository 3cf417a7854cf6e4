/*
 * Writes HTTP/1.1 messages to a stream through one fixed buffer, so that a short message can leave
 * in a single write. state_ drives the work: a head must start from Idle, the body functions then
 * frame their input as chunks or count it against the declared length, and end_body finishes the
 * message and goes back to Idle. Without a declared length the head stays open, and the first body
 * write or end_body decides how it closes. After enter_passthrough_mode, body bytes bypass the
 * buffer.
 */
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "async/http.h"
#include "async/os_error.h"
#include "x/text.h"

namespace async::http {
namespace {

constexpr std::string_view chunked_line = "Transfer-Encoding: chunked\r\n\r\n";
constexpr std::string_view empty_body_line = "Content-Length: 0\r\n\r\n";
constexpr std::string_view last_chunk = "0\r\n\r\n";
// Room kept in the buffer for a chunk's size line and its two line ends.
constexpr int32_t chunk_overhead = 7;

bool is_forbidden_header(std::string_view name) {
  return equals_ignoring_ascii_case(name, "Content-Length") ||
         equals_ignoring_ascii_case(name, "Transfer-Encoding");
}

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating zero of its string, so NUL needs its own test to be
  // refused.
  return std::strchr("!#$%&'*+-.^_|~`", c) != nullptr && c != 0;
}

// Wants an optional sign and then digits up to the end of the text: "+5" gives 5 and "-1" gives
// -1, while "", "5x" and values outside int64_t give nullopt.
std::optional<int64_t> parse_signed_decimal(std::string_view text) {
  // from_chars takes a minus sign but no plus, so the plus is removed here. A second sign must be
  // refused, or "+-5" would pass as -5.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) return std::nullopt;
  }
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

std::string header_line(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + value.size() + 4);
  line.append(name).append(": ").append(sanitize_header_value(value)).append("\r\n");
  return line;
}

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

[[noreturn]] void abort_misuse(const char* message) {
  if (message != nullptr) {
    std::printf("%s\n", message);
    std::fflush(stdout);
  }
  std::abort();
}

}  // namespace

bool should_not_have_body(std::optional<Method> method, int32_t code);

InvalidRequestText::InvalidRequestText(std::string_view where)
    : text_("InvalidRequestText(" + os_error::quote_string_literal(where) + ")") {}

void check_request_target(std::string_view target) {
  for (char c : target) {
    if (is_control(static_cast<unsigned char>(c))) throw InvalidRequestText(target);
  }
}

// Removes CR and LF instead of refusing the value, so that one field stays one line: "a\r\nb\n"
// becomes "ab".
std::string sanitize_header_value(std::string_view value) {
  std::string clean;
  clean.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  return clean;
}

bool is_valid_http_header_field_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

std::string encode_int(int64_t value, int base) {
  char digits[72];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value, base);
  return std::string(digits, end);
}

// Renders the connection's headers once, for reuse in each head. Fields that frame a body are left
// out, as they belong to a single message.
Sender::Sender(io::Writer& stream, const HeaderMap& headers)
    : stream_(stream), buffer_(new char[1024]()) {
  for (const auto& [name, value] : headers) {
    if (!is_valid_http_header_field_name(name.str()) || is_forbidden_header(name.str())) continue;
    if (equals_ignoring_ascii_case(name.str(), "Accept-Encoding")) accept_encoding_given_ = true;
    connection_headers_ += header_line(name.str(), value);
  }
}

Async<void> Sender::flush() {
  if (buffered_ <= 0) co_return;
  co_await stream_.write(std::string_view(buffer_.get(), static_cast<size_t>(buffered_)));
  buffered_ = 0;
}

Async<void> Sender::write_direct(std::string_view bytes) {
  co_await stream_.write(bytes);
}

// Buffers bytes as an Idle write does, flushing whole buffers on the way.
Async<void> Sender::put(std::string_view bytes) {
  while (!bytes.empty()) {
    // Flushes only when the buffer is full and bytes still wait, so a buffer filled exactly to its
    // end stays unsent when put returns.
    if (full()) co_await flush();
    size_t n = std::min(bytes.size(), static_cast<size_t>(capacity_ - buffered_));
    std::memcpy(buffer_.get() + buffered_, bytes.data(), n);
    buffered_ += static_cast<int32_t>(n);
    bytes.remove_prefix(n);
  }
}

Async<std::optional<int64_t>> Sender::send_headers(const HeaderMap& headers) {
  std::optional<int64_t> declared;
  for (const auto& [name, value] : headers) {
    if (!is_valid_http_header_field_name(name.str())) continue;
    if (equals_ignoring_ascii_case(name.str(), "Content-Length")) {
      // Trimming serves the parsing only; the line goes out with the value's own spaces. A length
      // that does not parse is dropped with its line, as if none were given. A negative one passes
      // here and makes end_body throw.
      std::optional<int64_t> length = parse_signed_decimal(x::text::trim(value));
      if (!length) continue;
      declared = length;
    } else if (is_forbidden_header(name.str())) {
      continue;
    }
    // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
    std::string line = header_line(name.str(), value);
    co_await put(line);
  }
  co_return declared;
}

// Returns true if it added the default Accept-Encoding line, which needs both the connection and
// the request to lack that field. The end of the head is not flushed but waits for the body or
// end_body.
Async<bool> Sender::send_request(Method method, std::string_view path, const HeaderMap& headers) {
  if (state_ != SenderState::Idle) abort_misuse(nullptr);
  co_await put(method_text(method));
  co_await put(path);
  co_await put(" HTTP/1.1\r\n");
  co_await put(connection_headers_);
  std::optional<int64_t> declared = co_await send_headers(headers);
  bool added = false;
  if (!accept_encoding_given_ && !headers.contains("Accept-Encoding")) {
    co_await put("Accept-Encoding: gzip,identity\r\n");
    added = true;
  }
  if (declared) {
    co_await put("\r\n");
    state_ = SenderState::FixedLength;
    remaining_ = *declared;
  } else {
    // The blank line is held back: a body write must put Transfer-Encoding before it, while
    // end_body without a body adds the blank line alone.
    state_ = SenderState::RequestHeadOpen;
  }
  co_return added;
}

Async<void> Sender::send_response(int32_t code, std::string_view reason, const HeaderMap& headers,
                                  std::span<const std::string> cookie_texts, Method method) {
  if (state_ != SenderState::Idle) abort_misuse(nullptr);
  std::string status_line =
      "HTTP/1.1 " + encode_int(code, 10) + " " + sanitize_header_value(reason) + "\r\n";
  co_await put(status_line);
  co_await put(connection_headers_);
  std::optional<int64_t> declared = co_await send_headers(headers);
  // Cookie texts go out unchanged, so they must hold no line break;
  // ServerConnection::send_response checks this before it calls.
  for (const std::string& cookie : cookie_texts) {
    co_await put("Set-Cookie: ");
    co_await put(cookie);
    co_await put("\r\n");
  }
  // Comes before the declared length and overrides it: with remaining_ at zero, a single body byte
  // throws, and end_body adds no length line.
  if (should_not_have_body(method, code)) {
    co_await put("\r\n");
    state_ = SenderState::FixedLength;
    remaining_ = 0;
  } else if (declared) {
    co_await put("\r\n");
    state_ = SenderState::FixedLength;
    remaining_ = *declared;
  } else {
    state_ = SenderState::ResponseHeadOpen;
  }
}

Async<void> Sender::open_chunked() {
  // Keeps the 30-byte line in one piece: with 994 bytes buffered it just fits in 1024, with 995
  // the buffer goes out first.
  if (buffered_ + static_cast<int32_t>(chunked_line.size()) > capacity_) co_await flush();
  co_await put(chunked_line);
  state_ = SenderState::Chunked;
}

// Takes as much of src as fits and returns that count, which can be less than len, so the caller
// must repeat with the rest.
Async<int32_t> Sender::write_once(const char* src, int32_t len) {
  switch (state_) {
    case SenderState::Idle: {
      if (full()) co_await flush();
      int32_t n = std::min(len, capacity_ - buffered_);
      std::memcpy(buffer_.get() + buffered_, src, static_cast<size_t>(n));
      buffered_ += n;
      co_return n;
    }
    case SenderState::RequestHeadOpen:
    case SenderState::ResponseHeadOpen:
      co_await open_chunked();
      [[fallthrough]];
    case SenderState::Chunked: {
      // Strictly less, so that at least one data byte fits beside the overhead. len must be above
      // zero too: an empty chunk has the same bytes as last_chunk and would end the body.
      if (!(buffered_ + chunk_overhead < capacity_)) co_await flush();
      int32_t n = std::min(len, capacity_ - buffered_ - chunk_overhead);
      std::string size_line = encode_int(n, 16);
      size_line += "\r\n";
      std::memcpy(buffer_.get() + buffered_, size_line.data(), size_line.size());
      buffered_ += static_cast<int32_t>(size_line.size());
      std::memcpy(buffer_.get() + buffered_, src, static_cast<size_t>(n));
      buffered_ += n;
      buffer_[buffered_++] = '\r';
      buffer_[buffered_++] = '\n';
      co_return n;
    }
    case SenderState::FixedLength: {
      // Tests the full len, not just the part that fits, so nothing of an overlong write is
      // copied: 11 bytes against a remaining 10 throw at once.
      if (remaining_ < len) throw IncorrectBodyLength{};
      if (full()) co_await flush();
      int32_t n = std::min(len, capacity_ - buffered_);
      std::memcpy(buffer_.get() + buffered_, src, static_cast<size_t>(n));
      buffered_ += n;
      remaining_ -= n;
      co_return n;
    }
    case SenderState::Passthrough:
      co_return co_await stream_.write_once(src, len);
  }
  co_return 0;
}

Async<void> Sender::write_reader(io::Reader& reader) {
  switch (state_) {
    case SenderState::Idle:
      while (true) {
        if (full()) co_await flush();
        int32_t n = co_await reader.read(buffer_.get() + buffered_, capacity_ - buffered_);
        if (n == 0) co_return;
        buffered_ += n;
      }
    case SenderState::RequestHeadOpen:
    case SenderState::ResponseHeadOpen:
      co_await open_chunked();
      [[fallthrough]];
    case SenderState::Chunked: {
      // The buffer becomes scratch space: a 5-byte prefix for the size line, the data, and the
      // line end, so each chunk leaves in one write without copying the data.
      co_await flush();
      // The flush has to come first, since the prefix overwrites the start of the buffer.
      // buffered_ stays zero from here on, as the chunks leave through write_direct.
      char* base = buffer_.get();
      base[3] = '\r';
      base[4] = '\n';
      while (true) {
        int32_t n = co_await reader.read(base + 5, capacity_ - chunk_overhead);
        if (n == 0) co_return;
        base[5 + n] = '\r';
        base[6 + n] = '\n';
        std::string digits = encode_int(n, 16);
        // Right-aligns the digits against the line end at index 3. For "hello" the size is "5",
        // first is 2, and the write covers 5 + 7 - 2 = 10 bytes.
        int32_t first = 3 - static_cast<int32_t>(digits.size());
        std::memcpy(base + first, digits.data(), digits.size());
        co_await write_direct(std::string_view(base + first, static_cast<size_t>(n + 7 - first)));
      }
    }
    case SenderState::FixedLength: {
      int64_t count = remaining_;
      while (true) {
        if (full()) co_await flush();
        int32_t n = co_await reader.read(buffer_.get() + buffered_, capacity_ - buffered_);
        if (n == 0) {
          remaining_ = count;
          co_return;
        }
        count -= n;
        // Checked before buffered_ grows, so a read that passes the declared length is not sent.
        if (count < 0) throw IncorrectBodyLength{};
        buffered_ += n;
        co_await flush();
      }
    }
    case SenderState::Passthrough:
      co_await stream_.write_reader(reader);
      co_return;
  }
}

Async<void> Sender::end_body() {
  switch (state_) {
    case SenderState::Idle:
    case SenderState::Passthrough:
      abort_misuse("`end_body()` called outside a HTTP message");
    case SenderState::RequestHeadOpen:
      state_ = SenderState::Idle;
      co_await put("\r\n");
      co_await flush();
      co_return;
    case SenderState::ResponseHeadOpen:
    case SenderState::Chunked: {
      // An open response head gets an explicit zero length, since a client would otherwise read
      // until the connection closes.
      std::string_view ending =
          state_ == SenderState::ResponseHeadOpen ? empty_body_line : last_chunk;
      if (buffered_ + static_cast<int32_t>(ending.size()) <= capacity_) {
        std::memcpy(buffer_.get() + buffered_, ending.data(), ending.size());
        buffered_ += static_cast<int32_t>(ending.size());
        co_await flush();
      } else {
        co_await flush();
        co_await write_direct(ending);
      }
      state_ = SenderState::Idle;
      co_return;
    }
    case SenderState::FixedLength:
      // Catches a body that is too short and also a negative declared length. The state stays
      // FixedLength when this throws.
      if (remaining_ != 0) throw IncorrectBodyLength{};
      co_await flush();
      state_ = SenderState::Idle;
      co_return;
  }
}

// Discards bytes that are still buffered, so flush must come first if they are to be sent.
void Sender::enter_passthrough_mode() {
  buffer_.reset();
  capacity_ = 0;
  buffered_ = 0;
  state_ = SenderState::Passthrough;
}

}  // namespace async::http
