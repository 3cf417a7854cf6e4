/*
 * Reads HTTP/1.x responses from a byte stream and presents the body of each as a stream of its
 * own. read_response parses the status line and headers, and setup_message_body then picks the
 * framing that later _direct_read calls follow; Fixed and Chunked bodies return to NoBody at their
 * end, which is the state the next read_response needs. Gzip bodies pass through decode_chunk,
 * which reports bytes taken from the connection apart from bytes produced, since framing counts
 * the former and callers see the latter. Line, head and decoded-body limits bound what a peer can
 * make the reader hold or produce.
 */
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "async/http.h"
#include "async/os_error.h"
#include "x/failure.h"
#include "x/utf.h"

namespace async::http {
namespace {

using internal::gzip_internal::Decoder;

// Bytes from 128 up are not token characters, so a header name holding a replaced U+FFFD is
// refused.
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating zero of its string, so without the test for 0 a NUL byte
  // would count as a token character.
  return c != 0 && std::strchr("!#$%&'*+-.^_|~`", c) != nullptr;
}

// Wider than the visible characters: tab, space and bytes from 128 up pass too, while other
// control characters and DEL do not.
bool is_VCHAR(unsigned char c) {
  return c == '\t' || (c >= 32 && c <= 126) || c >= 128;
}

bool is_OWS(char c) {
  return c == ' ' || c == '\t';
}

// Being noreturn lets functions with a result, such as validate_quoted_string, end in this call
// without a return.
[[noreturn]] void bad_request() {
  throw HttpProtocolError::bad_request();
}

// One leading sign is taken off by hand because from_chars does not accept "+". The number is read
// as 64 bits and then narrowed, so "-5" gives -5 and 9999999999 gives nullopt. Trailing
// characters, as in "2x0", also give nullopt.
std::optional<int32_t> parse_status_code(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

// Content-Length: digits only, 64 bits unsigned. Repeated fields arrive joined by commas; copies
// of one value count as that value, anything else is refused with the field named.
uint64_t parse_content_length(std::string_view text) {
  // Throws x::Failure, not HttpProtocolError. The declared uint64_t result only lets callers write
  // "return refuse(...)".
  auto refuse = [&](std::string_view why) -> uint64_t {
    throw x::Failure("invalid Content-Length " + os_error::quote_string_literal(text) + ": " +
                     std::string(why));
  };
  std::optional<uint64_t> agreed;
  std::string_view rest = text;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && is_OWS(item.front()))
      item.remove_prefix(1);
    while (!item.empty() && is_OWS(item.back()))
      item.remove_suffix(1);
    // An empty item is an error, so both an empty field and the end of "3," are refused.
    if (item.empty()) return refuse("invalid syntax");
    uint64_t value = 0;
    for (char c : item) {
      if (c < '0' || c > '9') return refuse("invalid syntax");
      uint64_t digit = static_cast<uint64_t>(c - '0');
      // Checks before multiplying, so the value cannot wrap. At 1844674407370955161 a next digit
      // of 5 still gives UINT64_MAX, while for 6 the bound drops to 1844674407370955160 and the
      // value is refused.
      if (value > (UINT64_MAX - digit) / 10) return refuse("value out of range");
      value = value * 10 + digit;
    }
    // Compares numbers, not text: "3, 03" agrees on 3, while "3, 4" is refused.
    if (agreed && *agreed != value) return refuse("differing values");
    agreed = value;
    if (comma == std::string_view::npos) return *agreed;
    rest = rest.substr(comma + 1);
  }
}

// Hex digits with an optional 0x prefix; "1A" and "0x1a" both give 26. Blanks are not skipped
// here, the digits must fill the text, and an empty text, a bare "0x" or more than 64 bits gives
// nullopt.
std::optional<uint64_t> parse_chunk_size(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view skip_OWS(std::string_view view) {
  while (!view.empty() && is_OWS(view.front()))
    view.remove_prefix(1);
  return view;
}

}  // namespace

const char* ConnectionSpent::what() const noexcept {
  return "ConnectionSpent";
}

HttpLimitExceeded::HttpLimitExceeded(std::string_view what)
    : text_("HttpLimitExceeded(" + os_error::quote_string_literal(what) + ")") {}

// Returns the next line without its separator. At the end of the stream a last unterminated line
// is returned as it is, and nullopt comes only when nothing was left. Bytes after the separator
// stay in the reader's buffer for whoever reads next. The text is not checked as UTF-8.
Async<std::optional<std::string>> read_raw_line_limited(io::Reader& reader,
                                                        std::string_view separator,
                                                        int32_t max_bytes) {
  io::ReaderBuffer& buffer = reader._get_internal_buffer();
  size_t searched = 0;
  while (true) {
    std::string_view live = buffer.live();
    // Resumes the search just early enough to catch a separator split between two reads: with
    // "\r\n" and 10 bytes searched it starts at 9, where the "\r" may be waiting for its "\n".
    size_t from = searched >= separator.size() ? searched - separator.size() + 1 : 0;
    size_t found = live.find(separator, from);
    if (found != std::string_view::npos) {
      if (found > static_cast<size_t>(max_bytes)) {
        throw HttpLimitExceeded("line longer than " + std::to_string(max_bytes) + " bytes");
      }
      // The line is copied out before drop, because live is a view into the buffer.
      std::string line(live.substr(0, found));
      buffer.drop(static_cast<int32_t>(found + separator.size()));
      co_return line;
    }
    searched = live.size();
    // Without this check a peer that sends no separator would make the buffer grow without end.
    // The slack of one separator leaves room for a line of exactly max_bytes.
    if (searched > static_cast<size_t>(max_bytes) + separator.size()) {
      throw HttpLimitExceeded("line longer than " + std::to_string(max_bytes) + " bytes");
    }
    // Geometric growth, only when the room runs short: a long line costs a few copies, not one
    // per read.
    if (buffer.capacity - (buffer.start + buffer.len) < 4096) {
      // With 5000 bytes held this asks for 10000. The cap keeps a long line from doubling far past
      // the limit: for 65536 bytes and "\r\n" it is 69634.
      int64_t wanted = std::max<int64_t>(int64_t{buffer.len} + 4096, int64_t{buffer.len} * 2);
      wanted = std::min<int64_t>(wanted, int64_t{max_bytes} + int64_t(separator.size()) + 4096);
      buffer.enlarge_to(static_cast<int32_t>(std::max<int64_t>(wanted, int64_t{buffer.len} + 1)));
    }
    int32_t room = buffer.capacity - (buffer.start + buffer.len);
    int32_t n = co_await reader._direct_read(buffer.end(), room);
    if (n == 0) {
      if (buffer.len == 0) co_return std::nullopt;
      std::string rest(buffer.live());
      buffer.drop(buffer.len);
      co_return rest;
    }
    buffer.len += n;
  }
}

// The strict variant: a line that is not UTF-8 is thrown as MalformedUtf8, which takes the line
// along. Chunk size lines are read this way, while head lines go through the raw variant and are
// repaired.
Async<std::optional<std::string>> read_line_limited(io::Reader& reader, std::string_view separator,
                                                    int32_t max_bytes) {
  std::optional<std::string> line = co_await read_raw_line_limited(reader, separator, max_bytes);
  if (line && !x::utf::is_valid_utf8(*line)) throw io::MalformedUtf8(std::move(*line));
  co_return line;
}

// Reads to the end of the stream but keeps only the first max_bytes; the rest is read and dropped,
// so the stream is used up either way. With a limit of 5000 and full reads, the first adds 4096
// bytes and the second 904.
Async<std::string> read_prefix(io::Reader& reader, int32_t max_bytes) {
  std::string kept;
  char scratch[4096];
  while (true) {
    int32_t n = co_await reader.read(scratch, sizeof scratch);
    if (n == 0) co_return kept;
    size_t room = static_cast<size_t>(max_bytes) - std::min(kept.size(), size_t(max_bytes));
    kept.append(scratch, std::min(room, static_cast<size_t>(n)));
  }
}

// Names and values are quoted, in the order the map iterates; an empty map gives "{}".
std::string write_headers_show(const HeaderMap& headers) {
  std::string text = "{";
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) text += ", ";
    first = false;
    text += os_error::quote_string_literal(name.str());
    text += ": ";
    text += os_error::quote_string_literal(value);
  }
  text += "}";
  return text;
}

// Cookies are left out of the text.
std::string Response::show() const {
  return "{code: " + std::to_string(code) + ", reason: " + os_error::quote_string_literal(reason) +
         ", headers: " + write_headers_show(headers) + "}";
}

// An absent method compares unequal to both named ones and follows the general rule. For Connect
// the whole 2xx range has no body, because the bytes after the head belong to the tunnel.
bool should_not_have_body(std::optional<Method> method, int32_t code) {
  if (method == Method::Head) return true;
  if (method == Method::Connect) return (code >= 100 && code <= 299) || code == 304;
  return (code >= 100 && code <= 199) || code == 204 || code == 304;
}

// Removes leading blanks only; those at the end stay.
std::string_view trim_OWS(std::string_view view) {
  return skip_OWS(view);
}

// Requires at least one token character and returns what follows the token, so the caller decides
// what may come next: "a = b" leaves " = b".
std::string_view validate_token(std::string_view view) {
  if (view.empty() || !is_token_char(static_cast<unsigned char>(view.front()))) bad_request();
  while (!view.empty() && is_token_char(static_cast<unsigned char>(view.front()))) {
    view.remove_prefix(1);
  }
  return view;
}

// Expects the view to start just after the opening quote and returns what follows the closing one.
// A backslash takes the next character with it, so an escaped quote does not end the string.
// Running out of input first is a BadRequest.
std::string_view validate_quoted_string(std::string_view view) {
  while (!view.empty()) {
    unsigned char c = static_cast<unsigned char>(view.front());
    view.remove_prefix(1);
    if (c == '\\') {
      if (view.empty() || !is_VCHAR(static_cast<unsigned char>(view.front()))) bad_request();
      view.remove_prefix(1);
    } else if (c == '"') {
      return view;
    } else if (!is_VCHAR(c)) {
      bad_request();
    }
  }
  bad_request();
}

// Each round starts at a ";" and takes one name with an optional value. For "; a = b ; c" the
// first round leaves "; c" and the second leaves nothing, which is the accepted end. A lone ";"
// fails in validate_token because a name must follow.
void validate_chunk_extension(std::string_view view) {
  if (view.empty() || view.front() != ';') bad_request();
  while (true) {
    view = skip_OWS(view.substr(1));
    view = skip_OWS(validate_token(view));
    if (!view.empty() && view.front() == '=') {
      view = skip_OWS(view.substr(1));
      if (!view.empty() && view.front() == '"') {
        view = validate_quoted_string(view.substr(1));
      } else {
        view = validate_token(view);
      }
      view = skip_OWS(view);
    }
    if (view.empty()) return;
    if (view.front() != ';') bad_request();
  }
}

Reader::Reader(io::Reader& inner) : inner_(inner) {}

// When body bytes pass unchanged, the inner reader's buffer is shared, so nothing is copied and
// bytes already buffered there are not skipped. Framed or decoded bodies need a buffer of their
// own, since the inner one also holds chunk sizes, packed data or the next response.
io::ReaderBuffer& Reader::_get_internal_buffer() {
  if (framing_ == ReadFraming::Passthrough ||
      (framing_ == ReadFraming::UntilClose && decoder_ == nullptr)) {
    return inner_._get_internal_buffer();
  }
  return buffer_;
}

Async<std::optional<std::string>> Reader::read_head_line() {
  std::optional<std::string> line =
      co_await read_raw_line_limited(inner_, "\r\n", max_head_line_bytes);
  if (line) {
    // The 2 stands for the "\r\n" that the line no longer carries. Bytes are counted as received,
    // before the replacement below can change the length.
    head_bytes_ += static_cast<int32_t>(line->size()) + 2;
    if (head_bytes_ > max_head_bytes) {
      throw HttpLimitExceeded("head longer than " + std::to_string(max_head_bytes) + " bytes");
    }
    // Peers put Latin-1 and worse into header values; such bytes read as U+FFFD instead of
    // failing the whole response. Names stay tokens, so only values and the reason change.
    if (!x::utf::is_valid_utf8(*line)) *line = x::utf::utf8_lossy(*line);
  }
  co_return line;
}

// Shared by response heads and chunked trailers, and leaves the stream just after the blank line.
// Repeated fields are joined with a comma under the first spelling of the name; Set-Cookie goes to
// its own list instead, since an Expires date may itself contain a comma.
Async<std::pair<HeaderMap, std::vector<Cookie>>> Reader::read_headers() {
  HeaderMap headers;
  std::vector<Cookie> cookies;
  while (true) {
    std::optional<std::string> line = co_await read_head_line();
    // The stream ended before the blank line, so the head is incomplete even if every line so far
    // was good.
    if (!line) throw io::ReaderClosed{};
    if (line->empty()) co_return std::pair{std::move(headers), std::move(cookies)};
    size_t colon = line->find(':');
    if (colon == std::string::npos) bad_request();
    std::string_view name = std::string_view(*line).substr(0, colon);
    // The name must be a token right up to the colon, so "Bad Name: x" is refused, and so is a
    // folded line that starts with a blank.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return is_token_char(static_cast<unsigned char>(c));
        })) {
      bad_request();
    }
    std::string_view value = std::string_view(*line).substr(colon + 1);
    // One space is removed and no more: "X-Sp:  two" keeps " two", and a tab stays.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Header maps hold no control characters (tab aside), whoever fills them.
    if (!is_valid_header_value(value)) bad_request();
    if (equals_ignoring_ascii_case(name, "Set-Cookie")) {
      cookies.push_back(Cookie::parse(value));
    } else if (std::string* present = headers.find(name)) {
      present->append(",").append(value);
    } else {
      headers.set(name, std::string(value));
    }
  }
}

Async<Response> Reader::read_response(bool decode_gzip, std::optional<Method> method) {
  // Must come before the framing check: a body read to the end of the connection leaves the
  // framing at UntilClose, and the caller would get an abort instead of this exception.
  if (spent_) throw ConnectionSpent{};
  // Asking for a response while a body is unread is a mistake of the calling code, not of the
  // peer, so it aborts. skip_body or reading to the end comes first.
  if (framing_ != ReadFraming::NoBody) {
    std::printf("runtime internal: read_response() called while a body is pending\n");
    std::fflush(stdout);
    std::abort();
  }
  decode_gzip_ = decode_gzip;
  trailers_.reset();
  head_bytes_ = 0;
  std::optional<std::string> line = co_await read_head_line();
  if (!line) throw io::ReaderClosed{};
  std::string_view status = *line;
  size_t first_space = status.find(' ');
  if (first_space == std::string_view::npos) bad_request();
  std::string_view version = status.substr(0, first_space);
  if (version != "HTTP/1.0" && version != "HTTP/1.1") {
    throw HttpProtocolError::version_not_supported(std::string(version));
  }
  std::string_view rest = status.substr(first_space + 1);
  // The reason phrase may be left out altogether ("HTTP/1.1 200"): an empty reason.
  size_t second_space = rest.find(' ');
  // Without a second space substr receives npos and takes the whole rest, so "HTTP/1.1 200" still
  // yields 200.
  std::optional<int32_t> code = parse_status_code(rest.substr(0, second_space));
  if (!code) bad_request();
  Response response;
  response.code = *code;
  if (second_space != std::string_view::npos) {
    response.reason = std::string(rest.substr(second_space + 1));
  }
  auto [headers, cookies] = co_await read_headers();
  response.headers = std::move(headers);
  response.cookies = std::move(cookies);
  // Headers are not consulted here, so a HEAD answer with Content-Length: 1000 leaves the
  // following bytes on the stream.
  if (should_not_have_body(method, response.code)) {
    framing_ = ReadFraming::NoBody;
    trailers_.emplace();
  } else {
    setup_message_body(response.headers, ReadFraming::UntilClose);
  }
  co_return response;
}

// Sets the framing and, for gzip, the decoder that the body reads depend on. Content-Length is
// parsed first, so a malformed one is refused even when chunked framing would win. A coding other
// than chunked, or other than gzip while decoding is on, is NotImplemented.
void Reader::setup_message_body(HeaderMap& headers, ReadFraming default_framing) {
  std::optional<uint64_t> length;
  if (const std::string* value = headers.find("Content-Length")) {
    length = parse_content_length(*value);
  }
  const std::string* transfer = headers.find("Transfer-Encoding");
  if (transfer != nullptr && !equals_ignoring_ascii_case(*transfer, "chunked")) {
    throw HttpProtocolError::not_implemented();
  }
  bool gzip = false;
  if (decode_gzip_) {
    if (const std::string* coding = headers.find("Content-Encoding")) {
      if (!equals_ignoring_ascii_case(*coding, "gzip")) throw HttpProtocolError::not_implemented();
      gzip = true;
    }
  }
  if (transfer != nullptr) {
    framing_ = ReadFraming::Chunked;
    remaining_ = 0;
    // Both framings at once is how requests get smuggled: chunked wins, and the connection is
    // not trusted with another message.
    if (length) spent_ = true;
  } else if (length) {
    framing_ = *length == 0 ? ReadFraming::NoBody : ReadFraming::Fixed;
    remaining_ = *length;
    // An empty body has already ended, so its empty trailers are present at once.
    if (*length == 0) trailers_.emplace();
  } else {
    framing_ = default_framing;
    if (default_framing == ReadFraming::NoBody) trailers_.emplace();
    // A body that runs to the end of the connection uses the connection up.
    if (default_framing == ReadFraming::UntilClose) spent_ = true;
  }
  if (gzip && framing_ != ReadFraming::NoBody) {
    // The length counts packed bytes and would mislead a caller who sees decoded ones.
    // Content-Encoding stays in the map.
    headers.erase("Content-Length");
    decoder_ = std::make_unique<Decoder>();
    decoded_bytes_ = 0;
  }
}

// A body without a length gives no other sign of being cut short, so over TLS the close_notify
// must have arrived. Without TLS tls_ is null and the end is accepted.
void Reader::check_clean_close() const {
  if (tls_ != nullptr && tls_->ended_without_close_notify()) {
    throw tls::TlsError("body truncated: the connection ended without a TLS close_notify");
  }
}

void Reader::finish_decoder() {
  if (decoder_ == nullptr) return;
  // A gzip stream cut short before its trailer is a broken body, not its end.
  if (!decoder_->is_finished()) bad_request();
  decoder_.reset();
}

// The limit applies to the output because a small gzip body can unpack to a very large one.
void Reader::count_decoded(int32_t produced) {
  decoded_bytes_ += produced;
  if (decoded_bytes_ > max_decoded_body_bytes) {
    throw HttpLimitExceeded("decoded body longer than " + std::to_string(max_decoded_body_bytes) +
                            " bytes");
  }
}

// Handles at most available bytes of the current framing unit and returns the pair of bytes
// consumed and bytes produced. Without a decoder the two are equal, and 0 and 0 means the stream
// ended. With one, input may be consumed while nothing is produced, so callers must subtract the
// first number and loop on a zero second.
Async<std::pair<int64_t, int32_t>> Reader::decode_chunk(char* dest, int32_t max_len,
                                                        int64_t available) {
  if (decoder_ == nullptr) {
    int32_t want = static_cast<int32_t>(std::min<int64_t>(max_len, available));
    int32_t k = co_await inner_.read(dest, want);
    co_return std::pair<int64_t, int32_t>{k, k};
  }
  io::ReaderBuffer& in = inner_._get_internal_buffer();
  int64_t consumed = 0;
  while (true) {
    if (decoder_->is_finished()) {
      // Bytes after the end of the gzip stream.
      if (consumed == 0) bad_request();
      co_return std::pair<int64_t, int32_t>{consumed, 0};
    }
    int64_t rest = available - consumed;
    int64_t need = static_cast<int64_t>(decoder_->minimum_input_size());
    int64_t want = std::min(rest, need);
    in.enlarge_to(static_cast<int32_t>(std::max<int64_t>(want, 4096)));
    int64_t have = std::min<int64_t>(rest, in.len);
    while (have < want) {
      // Read whatever has arrived: bytes past this framing unit stay buffered for the next one.
      int32_t room = in.capacity - (in.start + in.len);
      int32_t n = co_await inner_._direct_read(in.end(), room);
      // The connection ended in the middle of gzip data, which is a BadRequest, while an
      // uncompressed body cut short ends in ReaderClosed.
      if (n == 0) bad_request();
      in.len += n;
      have = std::min<int64_t>(rest, in.len);
    }
    const auto* input = reinterpret_cast<const uint8_t*>(in.data.get() + in.start);
    // The unit ends before the decoder has enough to work on. Its last bytes move into the
    // decoder's pending store, to be continued by the next chunk; have equals rest here, so the
    // unit is fully consumed.
    if (rest < need) {
      decoder_->ensure_pending_capacity(decoder_->raw_minimum_input_size());
      decoder_->copy_to_pending({input, static_cast<size_t>(have)});
      in.drop(static_cast<int32_t>(have));
      co_return std::pair<int64_t, int32_t>{consumed + have, 0};
    }
    internal::gzip_internal::WriteResult result =
        decoder_->write({input, static_cast<size_t>(have)},
                        {reinterpret_cast<uint8_t*>(dest), static_cast<size_t>(max_len)});
    in.drop(static_cast<int32_t>(result.consumed));
    consumed += static_cast<int64_t>(result.consumed);
    if (result.produced >= 1) {
      int32_t produced = static_cast<int32_t>(result.produced);
      count_decoded(produced);
      co_return std::pair<int64_t, int32_t>{consumed, produced};
    }
  }
}

Async<int32_t> Reader::read_fixed(char* dest, int32_t max_len) {
  while (true) {
    // remaining_ is unsigned 64 bits, and the cap lets it be handled in steps that fit the signed
    // sizes used below.
    int64_t available = static_cast<int64_t>(std::min<uint64_t>(remaining_, INT32_MAX));
    auto [consumed, produced] = co_await decode_chunk(dest, max_len, available);
    if (consumed == 0 && produced == 0) throw io::ReaderClosed{};
    remaining_ -= static_cast<uint64_t>(consumed);
    if (remaining_ == 0) {
      // Runs before the framing changes, so a truncated gzip stream throws and the body does not
      // look finished.
      finish_decoder();
      trailers_.emplace();
      framing_ = ReadFraming::NoBody;
    }
    // A return of 0 means the end of the body, so input that produced nothing yet must lead to
    // another round unless the body is over.
    if (produced == 0 && framing_ != ReadFraming::NoBody) continue;
    co_return produced;
  }
}

Async<int32_t> Reader::read_chunked(char* dest, int32_t max_len) {
  while (true) {
    // Zero means that a size line is next; otherwise an earlier call stopped inside a chunk and
    // this one continues it.
    if (remaining_ == 0) {
      std::optional<std::string> line =
          co_await read_line_limited(inner_, "\r\n", max_head_line_bytes);
      if (!line) throw io::ReaderClosed{};
      std::string_view size_text = *line;
      size_t semicolon = size_text.find(';');
      if (semicolon != std::string_view::npos) {
        validate_chunk_extension(size_text.substr(semicolon));
        size_text = size_text.substr(0, semicolon);
      }
      // Blanks are allowed between the size and the ";" or line end, but not before the size, so "
      // 1A" fails in parse_chunk_size.
      while (!size_text.empty() && is_OWS(size_text.back()))
        size_text.remove_suffix(1);
      std::optional<uint64_t> size = parse_chunk_size(size_text);
      if (!size) bad_request();
      if (*size == 0) {
        // The trailers get a fresh allowance instead of sharing the one the head has used.
        head_bytes_ = 0;
        auto [trailers, cookies] = co_await read_headers();
        if (!cookies.empty()) bad_request();
        finish_decoder();
        framing_ = ReadFraming::NoBody;
        trailers_ = std::move(trailers);
        co_return 0;
      }
      remaining_ = *size;
    }
    int64_t available = static_cast<int64_t>(std::min<uint64_t>(remaining_, INT32_MAX));
    auto [consumed, produced] = co_await decode_chunk(dest, max_len, available);
    if (consumed == 0 && produced == 0) throw io::ReaderClosed{};
    remaining_ -= static_cast<uint64_t>(consumed);
    // The line end after the data is read together with the last bytes of the chunk, so the next
    // round with remaining_ at 0 starts exactly at a size line.
    if (remaining_ == 0) {
      std::string line_end = co_await inner_.read_exactly(2);
      if (line_end != "\r\n") bad_request();
    }
    if (produced == 0) continue;
    co_return produced;
  }
}

// A gzip body that runs to the end of the connection: decoded like the framed ones, and its end
// must coincide with the end of the gzip stream.
Async<int32_t> Reader::read_until_close_gzip(char* dest, int32_t max_len) {
  while (true) {
    if (decoder_->is_finished()) {
      // Bytes already buffered must be checked first, since _direct_read below looks past them to
      // the connection.
      if (inner_._get_internal_buffer().len > 0) bad_request();
      int32_t extra = co_await inner_._direct_read(dest, max_len);
      // The gzip trailer has proved the body whole; how the connection ended adds nothing.
      if (extra > 0) bad_request();
      decoder_.reset();
      trailers_.emplace();
      co_return 0;
    }
    // No unit boundary exists here, so the largest count is passed and the consumed bytes are not
    // tracked.
    auto [consumed, produced] = co_await decode_chunk(dest, max_len, INT32_MAX);
    (void)consumed;
    if (produced > 0) co_return produced;
  }
}

// The single source of body bytes for callers, where 0 means the end. For UntilClose the framing
// stays as it is after the end, and spent_ is what stops a further response.
Async<int32_t> Reader::_direct_read(char* dest, int32_t max_len) {
  switch (framing_) {
    case ReadFraming::NoBody:
      co_return 0;
    case ReadFraming::Passthrough:
      co_return co_await inner_._direct_read(dest, max_len);
    case ReadFraming::UntilClose: {
      if (decoder_ != nullptr) co_return co_await read_until_close_gzip(dest, max_len);
      int32_t n = co_await inner_._direct_read(dest, max_len);
      if (n == 0) {
        check_clean_close();
        trailers_.emplace();
      }
      co_return n;
    }
    case ReadFraming::Fixed:
      co_return co_await read_fixed(dest, max_len);
    case ReadFraming::Chunked:
      co_return co_await read_chunked(dest, max_len);
  }
  co_return 0;
}

// Afterwards the stream stands at the next response if the framing allows one. A drop of fewer
// than 1024 bytes is taken as the end of the body.
Async<void> Reader::skip_body() {
  if (framing_ == ReadFraming::NoBody) co_return;
  while (true) {
    int32_t dropped = co_await drop(1024);
    if (dropped < 1024) co_return;
  }
}

// The body is skipped first, so that what follows on the connection starts at its first byte. From
// then on reads go straight to the inner stream, and read_response can no longer be used.
Async<void> Reader::enter_passthrough_mode() {
  co_await skip_body();
  buffer_.clear();
  framing_ = ReadFraming::Passthrough;
}

}  // namespace async::http
