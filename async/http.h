#pragma once
// HTTP/1.1: the shared types (methods, header maps, protocol errors), the message writer
// (`Sender`), the message reader (`Reader`), client connections (`Client`), one-shot requests
// and the server connection.

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "async/async.h"
#include "async/internal/gzip_internal.h"
#include "async/io.h"
#include "async/socket.h"
#include "async/tls.h"

namespace async::http {

// ---------------------------------------------------------------------------------------------
// Shared types

enum class Method { Get, Head, Post, Put, Delete, Connect, Options, Trace, Patch };

// The text that opens a request line: the method name and one space ("GET ").
std::string_view method_text(Method method);

// A header name: compared, ordered and hashed with the 26 ASCII letters folded to lower case.
class CaseInsensitiveString {
 public:
  CaseInsensitiveString() = default;
  CaseInsensitiveString(std::string text) : text_(std::move(text)) {}
  CaseInsensitiveString(std::string_view text) : text_(text) {}
  CaseInsensitiveString(const char* text) : text_(text) {}

  const std::string& str() const { return text_; }
  friend bool operator==(const CaseInsensitiveString& a, const CaseInsensitiveString& b);
  friend bool operator<(const CaseInsensitiveString& a, const CaseInsensitiveString& b);
  // The debug form: the quoted text.
  std::string to_repr() const;

 private:
  std::string text_;
};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

struct CaseInsensitiveHash {
  size_t operator()(const CaseInsensitiveString& key) const;
};

// A header field this program was asked to build that would not stay one field on the wire: a
// name or value holding CR, LF, NUL or another control character (a value may hold tabs).
// Refused when the field is set, before anything is written, so outside text cannot add fields
// or lines to a message.
class InvalidHeaderField : public std::exception {
 public:
  InvalidHeaderField(std::string name, bool in_name);
  const char* what() const noexcept override { return text_.c_str(); }

  std::string name;

 private:
  std::string text_;
};

bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);
// Raises InvalidHeaderField unless both are valid.
void check_header_field(std::string_view name, std::string_view value);

// Header fields in insertion order, looked up ignoring ASCII case. Each name occurs once, in the
// letter case of its first insertion.
class HeaderMap {
 public:
  using Entry = std::pair<CaseInsensitiveString, std::string>;

  HeaderMap() = default;
  HeaderMap(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);

  const std::string* find(std::string_view name) const;
  std::string* find(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Replaces the value of a present name (keeping its place and letter case) or appends.
  // Raises InvalidHeaderField for a name or value with control characters.
  void set(std::string_view name, std::string value);
  // Removes the name; false when it was absent.
  bool erase(std::string_view name);

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
  // Position of each name in entries_, built once the map grows past a few entries.
  std::unordered_map<CaseInsensitiveString, size_t, CaseInsensitiveHash> index_;
  void reindex();
  ptrdiff_t position(std::string_view name) const;
};

// A malformed or unsupported message.
class HttpProtocolError : public std::exception {
 public:
  enum class Kind { NotImplemented, HttpVersionNotSupported, BadRequest };

  static HttpProtocolError not_implemented() { return HttpProtocolError(Kind::NotImplemented, {}); }
  static HttpProtocolError bad_request() { return HttpProtocolError(Kind::BadRequest, {}); }
  static HttpProtocolError version_not_supported(std::string version) {
    return HttpProtocolError(Kind::HttpVersionNotSupported, std::move(version));
  }

  const char* what() const noexcept override { return text_.c_str(); }

  Kind kind;
  // The version text of HttpVersionNotSupported.
  std::string version;

 private:
  HttpProtocolError(Kind kind, std::string version);
  std::string text_;
};

// ---------------------------------------------------------------------------------------------
// Cookies

// One cookie as it travels in a Set-Cookie header field. Parsing keeps names, values and
// attribute values exactly as they arrived (letter case, quotes, inner whitespace); unrecognised
// attributes stay verbatim in `extensions`.
struct Cookie {
  std::string name;
  std::string value;
  std::optional<std::string> path;
  std::optional<std::string> expires_raw;
  std::optional<std::int64_t> max_age;
  std::optional<std::string> domain;
  bool secure = false;
  bool http_only = false;
  std::vector<std::string> extensions;

  Cookie(std::string name, std::string value, std::optional<std::string> path = std::nullopt,
         std::optional<std::string> expires_raw = std::nullopt,
         std::optional<std::int64_t> max_age = std::nullopt,
         std::optional<std::string> domain = std::nullopt, bool secure = false,
         bool http_only = false, std::vector<std::string> extensions = {});

  // Parses one Set-Cookie value. Raises HttpProtocolError (BadRequest) when there is no "=" at
  // all or a Max-Age value is not a signed 64-bit integer.
  static Cookie parse(std::string_view text);

  // Writes the Set-Cookie value, without the field name and line end: name, "=", value, then each
  // present attribute in the order Path, Expires, Max-Age, Domain, Secure, HttpOnly and the
  // extensions, each piece one write. Nothing is quoted or checked. Fails only with the writer's
  // errors, leaving the pieces written so far in place. The cookie must outlive the call.
  // Awaited in place: the caller keeps what the parameters refer to.
  Async<void> write_to(io::Writer& writer) const;

  // The debug form: the nine fields in order.
  std::string to_repr() const;

  friend bool operator==(const Cookie&, const Cookie&) = default;
};

// The integer syntax of Max-Age: an optional sign, an optional base prefix 0b, 0o or 0x (either
// letter case), then digits of that base. Absent on any other text or outside the 64-bit range.
std::optional<std::int64_t> parse_cookie_integer(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Message writer

// A body would exceed its declared length, or ends short of it.
struct IncorrectBodyLength : std::exception {
  const char* what() const noexcept override { return "IncorrectBodyLength"; }
};

// A request target we refuse to send: a control character in it would let the request line
// smuggle further lines into the message (header fields are checked when they are set).
class InvalidRequestText : public std::exception {
 public:
  explicit InvalidRequestText(std::string_view where);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Raises InvalidRequestText when the target holds a control character.
void check_request_target(std::string_view target);

// The value without carriage returns and line feeds.
std::string sanitize_header_value(std::string_view value);
bool is_valid_http_header_field_name(std::string_view name);
// Digits of a non-negative value, most significant first, lower-case letters from ten up.
std::string encode_int(int64_t value, int base);

enum class SenderState {
  Idle,
  RequestHeadOpen,
  ResponseHeadOpen,
  Chunked,
  FixedLength,
  Passthrough
};

// The writing half of one HTTP/1.1 connection: request and response heads, body framing by
// Content-Length or chunks, and a pass-through mode for tunnels. Bytes collect in a 1024-byte
// buffer in front of the stream.
class Sender final : public io::Writer {
 public:
  // `headers` go into every head this sender writes (invalid names, Content-Length and
  // Transfer-Encoding are left out, line breaks removed from values).
  Sender(io::Writer& stream, const HeaderMap& headers);

  // Writes a request head; true when it added "Accept-Encoding: gzip,identity".
  // Awaited in place: the caller keeps what the parameters refer to.
  Async<bool> send_request(Method method, std::string_view path, const HeaderMap& headers);
  // Writes a response head for a request of `method`.
  // Awaited in place: the caller keeps what the parameters refer to.
  Async<void> send_response(int32_t code, std::string_view reason, const HeaderMap& headers,
                            std::span<const std::string> cookie_texts, Method method);
  // One line per admissible header; the declared length when a Content-Length parsed.
  // Awaited in place: the caller keeps what the parameters refer to.
  Async<std::optional<int64_t>> send_headers(const HeaderMap& headers);

  Async<int32_t> write_once(const char* src, int32_t len) override;
  // Awaited in place: the caller keeps what the parameters refer to.
  Async<void> write_reader(io::Reader& reader) override;
  // Ends the current message and writes everything buffered.
  Async<void> end_body();
  Async<void> flush();
  void enter_passthrough_mode();

  SenderState state() const { return state_; }
  int64_t remaining() const { return remaining_; }
  bool accept_encoding_given() const { return accept_encoding_given_; }

 private:
  // Awaited in place: the caller keeps what the parameters refer to.
  Async<void> put(std::string_view bytes);
  Async<void> open_chunked();
  // Awaited in place: the caller keeps what the parameters refer to.
  Async<void> write_direct(std::string_view bytes);
  bool full() const { return buffered_ >= capacity_; }

  io::Writer& stream_;
  SenderState state_ = SenderState::Idle;
  int64_t remaining_ = 0;
  std::unique_ptr<char[]> buffer_;
  int32_t capacity_ = 1024;
  int32_t buffered_ = 0;
  std::string connection_headers_;
  bool accept_encoding_given_ = false;
};

// ---------------------------------------------------------------------------------------------
// Message reader

// Input from a peer past one of our fixed bounds (a head line, a whole head section, decoded
// gzip output): refused instead of buffered without end.
class HttpLimitExceeded : public std::exception {
 public:
  explicit HttpLimitExceeded(std::string_view what);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// A request on a connection whose last response ended only with the connection (a body
// delimited by the close, or one framed both by length and chunks): nothing more can be read.
struct ConnectionSpent : std::exception {
  const char* what() const noexcept override;
};

inline constexpr int32_t max_head_line_bytes = 64 * 1024;
inline constexpr int32_t max_head_bytes = 256 * 1024;
inline constexpr int64_t max_decoded_body_bytes = int64_t{1} << 30;
inline constexpr int32_t max_error_body_bytes = 1 << 20;

// One line of raw bytes ended by `separator` (not returned), at most `max_bytes` long; the rest
// at the end of the stream, nullopt when nothing is left. Raises HttpLimitExceeded past the bound.
// Awaited in place: the caller keeps what the parameters refer to.
Async<std::optional<std::string>> read_raw_line_limited(io::Reader& reader,
                                                        std::string_view separator,
                                                        int32_t max_bytes);
// One line ended by `separator` (not returned), at most `max_bytes` long; the rest at the end of
// the stream, nullopt when nothing is left. Raises HttpLimitExceeded past the bound and
// io::MalformedUtf8 for text that is not UTF-8.
// Awaited in place: the caller keeps what the parameters refer to.
Async<std::optional<std::string>> read_line_limited(io::Reader& reader, std::string_view separator,
                                                    int32_t max_bytes);
// At most `max_bytes` of the stream; the rest is read and dropped.
// Awaited in place: the caller keeps what the parameters refer to.
Async<std::string> read_prefix(io::Reader& reader, int32_t max_bytes);

struct Response {
  int32_t code = 0;
  std::string reason;
  HeaderMap headers;
  std::vector<Cookie> cookies;

  // {code: 200, reason: "OK", headers: {"Content-Type": "text/plain"}}
  std::string show() const;
};

// {"Name": "value", ...}
std::string write_headers_show(const HeaderMap& headers);

// Responses to HEAD never carry a body, nor 1xx/204/304 (and 2xx to CONNECT).
bool should_not_have_body(std::optional<Method> method, int32_t code);

enum class ReadFraming { NoBody, Fixed, Chunked, Passthrough, UntilClose };

// Reads HTTP/1.1 responses from a byte stream; the body of the current response is read through
// this object as a stream of its own, de-framed and, when asked, gunzipped.
class Reader final : public io::Reader {
 public:
  explicit Reader(io::Reader& inner);

  // Reads one response head and prepares its body. The previous body must have been read to
  // its end or skipped.
  Async<Response> read_response(bool decode_gzip, std::optional<Method> method);
  Async<void> skip_body();
  // Skips the body and hands out the raw stream from then on.
  Async<void> enter_passthrough_mode();

  io::ReaderBuffer& _get_internal_buffer() override;
  Async<int32_t> _direct_read(char* dest, int32_t max_len) override;

  ReadFraming framing() const { return framing_; }
  // The last response ended the connection's usefulness; read_response raises ConnectionSpent.
  bool spent() const { return spent_; }
  // The TLS stream under the reader, if any: a body delimited by the close of the connection
  // that ends without the peer's close alert is a truncation, not an end.
  void set_tls(const tls::Tls* tls) { tls_ = tls; }
  // The trailer section of the last body, once it has been read to its end.
  const std::optional<HeaderMap>& trailers() const { return trailers_; }

  // The header section (status or request line already read); also reads trailer sections.
  Async<std::pair<HeaderMap, std::vector<Cookie>>> read_headers();

 private:
  void setup_message_body(HeaderMap& headers, ReadFraming default_framing);
  Async<std::pair<int64_t, int32_t>> decode_chunk(char* dest, int32_t max_len, int64_t available);
  Async<int32_t> read_fixed(char* dest, int32_t max_len);
  Async<int32_t> read_chunked(char* dest, int32_t max_len);
  Async<int32_t> read_until_close_gzip(char* dest, int32_t max_len);
  Async<std::optional<std::string>> read_head_line();
  void finish_decoder();
  void check_clean_close() const;
  void count_decoded(int32_t produced);

  ReadFraming framing_ = ReadFraming::NoBody;
  uint64_t remaining_ = 0;
  io::Reader& inner_;
  io::ReaderBuffer buffer_;
  bool decode_gzip_ = false;
  std::unique_ptr<internal::gzip_internal::Decoder> decoder_;
  std::optional<HeaderMap> trailers_;
  int64_t decoded_bytes_ = 0;
  int32_t head_bytes_ = 0;
  bool spent_ = false;
  const tls::Tls* tls_ = nullptr;
};

// Chunk-extension grammar; each raises HttpProtocolError (BadRequest).
void validate_chunk_extension(std::string_view view);
std::string_view validate_token(std::string_view view);
std::string_view validate_quoted_string(std::string_view view);
std::string_view trim_OWS(std::string_view view);

// ---------------------------------------------------------------------------------------------
// Client connections

enum class Protocol { Http, Https };
int32_t default_port(Protocol protocol);

class URIParseError : public std::exception {
 public:
  enum class Kind { InvalidFormat, UnsupportedProtocol };
  static URIParseError invalid_format() { return URIParseError(Kind::InvalidFormat, {}); }
  static URIParseError unsupported_protocol(std::string scheme) {
    return URIParseError(Kind::UnsupportedProtocol, std::move(scheme));
  }
  const char* what() const noexcept override { return text_.c_str(); }
  Kind kind;
  std::string scheme;

 private:
  URIParseError(Kind kind, std::string scheme);
  std::string text_;
};

// A proxy refused to open a tunnel.
class ProxyError : public std::exception {
 public:
  explicit ProxyError(Response response);
  const char* what() const noexcept override { return text_.c_str(); }
  Response response;

 private:
  std::string text_;
};

struct ResolvedUrl {
  Protocol protocol;
  std::string authority;
  // Query and fragment included; "/" when the URL has no path.
  std::string path;
};

// Splits "scheme://authority/path"; raises URIParseError.
ResolvedUrl resolve_url(std::string_view url);
// The host (brackets of an IPv6 literal kept) and the port; raises URIParseError.
std::pair<std::string_view, int32_t> resolve_host(std::string_view authority, Protocol protocol);

// One HTTP/1.1 connection to one origin, directly or through a CONNECT tunnel of a proxy
// Client, with TLS for https. Requests go one after another: request(), body writes,
// end_request(), body reads.
class Client final : public io::Reader, public io::Writer {
 public:
  using InformationalHandler = std::function<Async<void>(const Response&)>;

  // A Client bound to the origin of `url`, whose path must be "/".
  static Async<std::unique_ptr<Client>> create(
      std::string url, HeaderMap headers = {}, std::unique_ptr<Client> proxy = nullptr,
      bool verify = true, std::optional<tls::RootCertificates> root = std::nullopt);
  // `host` is an authority ("host" or "host:port"); `headers` become the connection headers,
  // with Host and User-Agent set.
  static Async<std::unique_ptr<Client>> connect(std::string host, HeaderMap headers = {},
                                                Protocol protocol = Protocol::Https,
                                                std::unique_ptr<Client> proxy = nullptr,
                                                tls::RootCertificates root = tls::SystemRoots{});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() override;

  // Writes a request head; raises InvalidRequestText for control characters in the target,
  // before anything is written.
  // Awaited in place: the caller keeps what the parameters refer to.
  Async<void> request(Method method, std::string_view path, const HeaderMap& headers = {});
  Async<int32_t> write_once(const char* src, int32_t len) override;
  // Awaited in place: the caller keeps what the parameters refer to.
  Async<void> write_reader(io::Reader& reader) override;
  // Ends the request and reads the final response head; interim responses go to the handler.
  // When sending the request failed because the peer stopped reading (EPIPE, ECONNRESET), the
  // response it sent before that is returned; without one, the send failure is raised.
  Async<Response> end_request(InformationalHandler on_informational = nullptr);

  io::ReaderBuffer& _get_internal_buffer() override;
  Async<int32_t> _direct_read(char* dest, int32_t max_len) override;

  Async<void> skip_response_body();
  // Turns the connection into a raw byte stream (a tunnel).
  Async<void> enter_passthrough_mode();
  // Releases the connection; never suspends or raises; a second call does nothing.
  void close();

  http::Reader& reader() { return *reader_; }
  Sender& sender() { return *sender_; }

 private:
  Client() = default;
  void attach(io::Reader& stream_reader, io::Writer& stream_writer, const HeaderMap& headers);
  Async<Response> read_final_response(InformationalHandler on_informational);

  std::variant<std::unique_ptr<socket::Tcp>, std::unique_ptr<Client>> transport_;
  std::unique_ptr<tls::Tls> tls_;
  std::unique_ptr<http::Reader> reader_;
  std::unique_ptr<Sender> sender_;
  std::optional<Method> pending_method_;
  bool decode_gzip_ = false;
  bool closed_ = false;
  // A body write that failed because the peer stopped reading; end_request looks for its answer.
  std::exception_ptr send_failure_;
  // The connection can no longer send: a further request raises ConnectionSpent.
  bool send_broken_ = false;
};

// ---------------------------------------------------------------------------------------------
// One-shot requests

inline constexpr int64_t default_max_body_bytes = 64 << 20;

// The whole stream, at most `max_bytes`: HttpLimitExceeded past that, before more is kept.
// Awaited in place: the caller keeps what the parameters refer to.
Async<std::string> read_bounded(io::Reader& reader, int64_t max_bytes);

// Connects, sends one request with its body, reads the whole decoded body (of a status outside
// 2xx only the first max_error_body_bytes), closes. A successful body longer than
// `max_body_bytes` (decoded) raises HttpLimitExceeded. A viewed body is copied at the call.
Async<std::pair<Response, std::string>> request(std::string url, Method method, HeaderMap headers,
                                                io::Data body,
                                                std::unique_ptr<Client> proxy = nullptr,
                                                int64_t max_body_bytes = default_max_body_bytes);
Async<std::pair<Response, std::string>> post(std::string url, io::Data body, HeaderMap headers,
                                             std::unique_ptr<Client> proxy = nullptr);
// Connects and writes the head of a POST; the caller streams the body, ends the request, reads
// the response and closes the Client.
Async<std::unique_ptr<Client>> post_stream(std::string url, HeaderMap headers,
                                           std::unique_ptr<Client> proxy = nullptr);

// ---------------------------------------------------------------------------------------------
// Server connection

// The answering side of one accepted connection: response heads, cookies and framed bodies.
class ServerConnection final : public io::Writer {
 public:
  explicit ServerConnection(socket::Tcp& conn, const HeaderMap& headers = {});

  // Awaited in place: the caller keeps what the parameters refer to.
  Async<void> send_response(int32_t code, std::string_view reason, const HeaderMap& headers = {},
                            const std::vector<Cookie>& cookies = {});
  Async<int32_t> write_once(const char* src, int32_t len) override;
  Async<void> end_response();
  void close();

  Sender& sender() { return sender_; }

 private:
  socket::Tcp& conn_;
  Sender sender_;
  bool closed_ = false;
};

}  // namespace async::http
