/*
 * Reads one HTTP request from a connection, byte by byte, and returns its body as JSON. byte
 * refills a shared buffer, line builds on it, and head and body build on both. They all advance
 * the same position, so head must finish before body starts. Any breach of the accepted form
 * throws PtcError through refuse, which ends the read.
 */
#include "agent_tool/ptc/request.h"

#include <cctype>
#include <limits>
#include <optional>

#include "x/text.h"
#include "x/utf.h"

namespace agent_tool::ptc {

namespace {

// Being noreturn matters to callers that go on to use what they just checked, as body does with
// encoding->second.
[[noreturn]] void refuse(const char* message) {
  throw PtcError(message);
}

// Upper-case letters are missing because head lowers the name before testing it.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Digits of a base, at most a signed 32-bit value ("value out of range" past it).
int32_t parse_number(std::string_view digits, int base) {
  int64_t value = 0;
  // Expects digits the caller has already checked. "1A" in base 16 gives 1, then 1 * 16 + 10 = 26.
  // Testing the range after each digit keeps the 64-bit value from overflowing, however long the
  // input.
  for (char c : digits) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10;
    value = value * base + digit;
    if (value > std::numeric_limits<int32_t>::max()) refuse("value out of range");
  }
  return static_cast<int32_t>(value);
}

// True for empty text, so callers that need at least one character test for that separately.
bool all_of(std::string_view text, bool (*accept)(char)) {
  for (char c : text)
    if (!accept(c)) return false;
  return true;
}

}  // namespace

async::Async<int32_t> RequestReader::byte() {
  if (pos_ == static_cast<int32_t>(chunk_.size())) {
    std::optional<std::string> data = co_await conn_.read_some(max_read);
    if (!data || data->empty()) refuse("Incomplete PTC request");
    // Counts what arrives from the connection, framing included, so many tiny chunks cannot get
    // round the limit on body size.
    received_ += static_cast<int32_t>(data->size());
    if (received_ > max_received) refuse("PTC request framing too large");
    chunk_ = std::move(*data);
    pos_ = 0;
  }
  // The cast keeps bytes from 128 up positive where char is signed.
  co_return static_cast<unsigned char>(chunk_[pos_++]);
}

async::Async<std::string> RequestReader::line(int32_t limit) {
  std::string bytes;
  int32_t count = 0;
  while (true) {
    // Tested before the next byte is read, even if that byte would be "\r", so a line holds at
    // most limit - 1 characters.
    if (count >= limit) refuse("PTC HTTP headers exceed 8 KiB");
    int32_t b = co_await byte();
    if (b == '\r') {
      int32_t next = co_await byte();
      if (next != '\n') refuse("Invalid PTC HTTP line");
      co_return bytes;
    }
    if (b == '\t' || (b >= 32 && b <= 126)) {
      bytes.push_back(static_cast<char>(b));
      ++count;
      continue;
    }
    refuse("Invalid PTC HTTP header");
  }
}

async::Async<HeaderMap> RequestReader::head() {
  std::string request_line = co_await line(max_head);
  if (request_line != "POST /call HTTP/1.1") refuse("PTC requires POST /call HTTP/1.1");
  // The 2 stands for the "\r\n" that line consumes but does not return. The request line and the
  // headers share one budget.
  int32_t remaining = max_head - 2 - static_cast<int32_t>(request_line.size());
  HeaderMap headers;
  while (true) {
    std::string s = co_await line(remaining);
    remaining -= static_cast<int32_t>(s.size()) + 2;
    if (remaining < 0) refuse("PTC HTTP headers exceed 8 KiB");
    if (s.empty()) co_return headers;
    size_t colon = s.find(':');
    if (colon == std::string::npos || colon == 0) refuse("Invalid PTC HTTP header");
    std::string name = s.substr(0, colon);
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Names are compared in lower case, so "Host" and "host" are duplicates. A space before the
    // colon fails too, as it is not a token character.
    if (!all_of(name, is_token_char) || headers.contains(name))
      refuse("Invalid or duplicate PTC HTTP header");
    headers.emplace(std::move(name),
                    std::string(x::text::trim(std::string_view(s).substr(colon + 1))));
  }
}

async::Async<x::json::Json> RequestReader::body(const HeaderMap& headers) {
  auto length = headers.find("content-length");
  auto encoding = headers.find("transfer-encoding");
  std::string data;
  const char* framing = "PTC requires Content-Length or chunked transfer encoding";
  // Exactly one of the two framing headers must be present; both together are refused, as is
  // neither.
  if (length == headers.end()) {
    if (encoding == headers.end()) refuse(framing);
    std::string value = encoding->second;
    for (char& c : value)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (value != "chunked") refuse(framing);
    while (true) {
      std::string size_line = co_await line(16);
      // Hex digits only, so a chunk extension after ";" is refused.
      if (size_line.empty() || !all_of(size_line, [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
          }))
        refuse("Invalid PTC chunk size");
      int32_t size = parse_number(size_line, 16);
      // Subtracting from the limit, rather than adding size to the total, avoids overflow when
      // size is near the 32-bit maximum.
      if (size < 0 || size > max_body - static_cast<int32_t>(data.size()))
        refuse("PTC request exceeds 64 KiB");
      // A zero size ends the body, and the line after it must be empty.
      if (size == 0) {
        std::string last = co_await line(2);
        if (!last.empty()) refuse("PTC trailers unsupported");
        break;
      }
      for (int32_t i = 0; i < size; ++i) {
        int32_t b = co_await byte();
        data.push_back(static_cast<char>(b));
      }
      int32_t cr = co_await byte();
      if (cr != '\r') refuse("Invalid PTC chunk terminator");
      int32_t lf = co_await byte();
      if (lf != '\n') refuse("Invalid PTC chunk terminator");
    }
  } else {
    if (encoding != headers.end()) refuse(framing);
    const std::string& value = length->second;
    if (value.empty() || !all_of(value, [](char c) { return c >= '0' && c <= '9'; }))
      refuse("Invalid PTC Content-Length");
    int32_t size = parse_number(value, 10);
    if (size > max_body) refuse("PTC request exceeds 64 KiB");
    // Reserved only after the size check, so a huge declared length allocates nothing.
    data.reserve(static_cast<size_t>(size));
    for (int32_t i = 0; i < size; ++i) {
      int32_t b = co_await byte();
      data.push_back(static_cast<char>(b));
    }
  }
  // Checked on the whole body, because a character may be split across two chunks.
  if (!x::utf::is_valid_utf8(data)) refuse("PTC request body is not valid UTF-8");
  co_return x::json::parse(data, 1024);
}

}  // namespace agent_tool::ptc
