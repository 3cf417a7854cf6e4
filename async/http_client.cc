/*
 * Turns a URL into an open connection and runs request and response exchanges over it, either on a
 * Client the caller keeps or in one call that buffers the body. A Client is built from the bottom
 * up: a TCP stream or another Client acting as a tunnel, optional TLS over that, then one HTTP
 * reader and one sender. An exchange goes request, body writes, end_request, body reads; request
 * leaves the method and the gzip choice in the Client for the code that reads the head. A send
 * broken by the peer is held back until end_request has looked for an early answer.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "async/http.h"
#include "async/os_error.h"

namespace async::http {
namespace {

[[noreturn]] void abort_internal(const char* what) {
  std::printf("runtime internal: %s\n", what);
  std::fflush(stdout);
  std::abort();
}

// The host as the resolver and the certificate check want it: an IPv6 literal without brackets.
std::string bare_host(std::string_view host) {
  // The size test comes first because front() and back() are undefined on an empty view.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return std::string(host.substr(1, host.size() - 2));
  }
  return std::string(host);
}

}  // namespace

int32_t default_port(Protocol protocol) {
  return protocol == Protocol::Https ? 443 : 80;
}

// The text uses this->scheme because the parameter has been moved from by then. That holds only
// while the class declares scheme before text_, since members initialise in declaration order.
URIParseError::URIParseError(Kind kind, std::string scheme)
    : kind(kind),
      scheme(std::move(scheme)),
      text_(kind == Kind::InvalidFormat
                ? "InvalidFormat"
                : "UnsupportedProtocol(" + os_error::quote_string_literal(this->scheme) + ")") {}

ProxyError::ProxyError(Response response)
    : response(std::move(response)), text_("ProxyError(" + this->response.show() + ")") {}

ResolvedUrl resolve_url(std::string_view url) {
  size_t separator = url.find("://");
  if (separator == std::string_view::npos) throw URIParseError::invalid_format();
  std::string_view scheme = url.substr(0, separator);
  Protocol protocol;
  if (scheme == "https") {
    protocol = Protocol::Https;
  } else if (scheme == "http") {
    protocol = Protocol::Http;
  } else {
    throw URIParseError::unsupported_protocol(std::string(scheme));
  }
  std::string_view rest = url.substr(separator + 3);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {protocol, std::string(rest), "/"};
  return {protocol, std::string(rest.substr(0, slash)), std::string(rest.substr(slash))};
}

// The returned host is a view into `authority`, which must outlive it. "a:b:81" gives "a:b" and
// 81; an IPv6 literal needs its brackets, whose "]" resets the scan.
std::pair<std::string_view, int32_t> resolve_host(std::string_view authority, Protocol protocol) {
  // A port is a final ':' followed by one or more digits; the last ':' passed splits.
  enum class Scan { Start, AfterColon, InPort } state = Scan::Start;
  size_t split = std::string_view::npos;
  for (size_t i = 0; i < authority.size(); ++i) {
    char c = authority[i];
    bool digit = c >= '0' && c <= '9';
    if (c == ':') {
      state = Scan::AfterColon;
      split = i;
    } else if (digit && state != Scan::Start) {
      state = Scan::InPort;
    } else {
      state = Scan::Start;
    }
  }
  // "h:" ends in AfterColon and "h:8a" in Start, so both stay whole as the host and take the
  // scheme's default port.
  if (state != Scan::InPort) return {authority, default_port(protocol)};
  std::string_view digits = authority.substr(split + 1);
  uint64_t port = 0;
  for (char c : digits) {
    port = port * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps the product small, so a long digit string cannot overflow:
    // "12345678901234567890" is refused at its sixth digit.
    if (port > 65535) throw URIParseError::invalid_format();
  }
  if (port < 1) throw URIParseError::invalid_format();
  return {authority.substr(0, split), static_cast<int32_t>(port)};
}

Client::~Client() {
  close();
}

// The reader and the sender get references; transport_ or tls_ of the same Client owns the streams
// behind them.
void Client::attach(io::Reader& stream_reader, io::Writer& stream_writer,
                    const HeaderMap& headers) {
  reader_ = std::make_unique<http::Reader>(stream_reader);
  sender_ = std::make_unique<Sender>(stream_writer, headers);
}

Async<std::unique_ptr<Client>> Client::create(std::string url, HeaderMap headers,
                                              std::unique_ptr<Client> proxy, bool verify,
                                              std::optional<tls::RootCertificates> root) {
  ResolvedUrl resolved = resolve_url(url);
  if (resolved.path != "/") throw URIParseError::invalid_format();
  // A given root wins and `verify` is then not consulted.
  tls::RootCertificates chosen = root ? std::move(*root)
                                      : (verify ? tls::RootCertificates{tls::SystemRoots{}}
                                                : tls::RootCertificates{tls::NoVerify{}});
  co_return co_await connect(resolved.authority, std::move(headers), resolved.protocol,
                             std::move(proxy), std::move(chosen));
}

// `host` is taken by value so that it lives in the coroutine frame: host_name is a view into it
// and is still used after suspensions.
Async<std::unique_ptr<Client>> Client::connect(std::string host, HeaderMap headers,
                                               Protocol protocol, std::unique_ptr<Client> proxy,
                                               tls::RootCertificates root) {
  auto [host_name, port] = resolve_host(host, protocol);
  // Host replaces one set by the caller and keeps the port, while User-Agent only fills a gap.
  // Setting Host before dialling means a line break in it raises InvalidHeaderField with no
  // connection opened.
  headers.set("Host", std::string(host));
  if (!headers.contains("User-Agent")) headers.set("User-Agent", "brindle-http-client/1.1");

  // From here on a throw destroys the half-built Client, whose destructor closes the layers it
  // already has.
  std::unique_ptr<Client> client(new Client());
  std::exception_ptr failure;
  if (proxy == nullptr) {
    client->transport_ =
        co_await socket::Tcp::connect_to_host(bare_host(host_name), port, socket::IpProtocol::Any);
  } else {
    try {
      // CONNECT names the port even when it is the default, and an IPv6 host keeps its brackets.
      std::string target = std::string(host_name) + ":" + std::to_string(port);
      co_await proxy->request(Method::Connect, target);
      Response answer = co_await proxy->end_request();
      if (answer.code < 200 || answer.code > 299) throw ProxyError(std::move(answer));
      // The proxy's own body has to be read past first, or its bytes would be taken for the start
      // of the tunnelled stream.
      co_await proxy->skip_response_body();
      co_await proxy->enter_passthrough_mode();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      proxy->close();
      std::rethrow_exception(failure);
    }
    client->transport_ = std::move(proxy);
  }

  io::Reader* stream_reader = nullptr;
  io::Writer* stream_writer = nullptr;
  if (auto* tcp = std::get_if<std::unique_ptr<socket::Tcp>>(&client->transport_)) {
    stream_reader = tcp->get();
    stream_writer = tcp->get();
  } else {
    Client* tunnel = std::get<std::unique_ptr<Client>>(client->transport_).get();
    stream_reader = tunnel;
    stream_writer = tunnel;
  }
  if (protocol == Protocol::Https) {
    std::string name = bare_host(host_name);
    // Server names are DNS names; an address literal is checked against the certificate's IP
    // entries and sent without one.
    bool sni = !socket::is_ip_literal(name);
    try {
      client->tls_ = co_await tls::Tls::client_from_pair(*stream_reader, *stream_writer, true, name,
                                                         sni, std::move(root));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      client->close();
      std::rethrow_exception(failure);
    }
    client->attach(*client->tls_, *client->tls_, headers);
    // Gives the reader access to the TLS layer below it. Over TLS, a close-delimited body that
    // ends without close_notify is expected to raise TlsError.
    client->reader_->set_tls(client->tls_.get());
  } else {
    client->attach(*stream_reader, *stream_writer, headers);
  }
  co_return client;
}

Async<void> Client::request(Method method, std::string_view path, const HeaderMap& headers) {
  check_request_target(path);
  // send_broken_ stays set once a send has failed, so such a connection still yields its answer
  // but takes no further request.
  if (send_broken_ || reader_->spent()) throw ConnectionSpent{};
  bool added = co_await sender_->send_request(method, path, headers);
  // Framing depends on the method: the response to a HEAD has no body, whatever length it
  // declares.
  pending_method_ = method;
  // Gzip is decoded when the sender added its own Accept-Encoding; a caller who set that header
  // gets the body as sent.
  decode_gzip_ = added;
}

namespace {

// The peer stopped taking our bytes: it may well have answered first (413 to an upload).
bool is_broken_send(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const os_error::OSError& error) {
    return error.error_number == EPIPE || error.error_number == ECONNRESET;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Reports the full length even when a broken send dropped the bytes, so a caller's write loop runs
// to its end and reaches end_request.
Async<int32_t> Client::write_once(const char* src, int32_t len) {
  if (sender_->state() == SenderState::Idle) abort_internal("body write without a request");
  // After a broken send the rest of the body goes nowhere; end_request looks for the answer.
  if (send_failure_) co_return len;
  std::exception_ptr failure;
  try {
    co_return co_await sender_->write_once(src, len);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!is_broken_send(failure)) std::rethrow_exception(failure);
  // end_request consumes send_failure_, while send_broken_ remains and makes the next request
  // raise ConnectionSpent.
  send_failure_ = failure;
  send_broken_ = true;
  co_return len;
}

Async<void> Client::write_reader(io::Reader& reader) {
  if (sender_->state() == SenderState::Idle) abort_internal("body write without a request");
  if (send_failure_) co_return;
  std::exception_ptr failure;
  try {
    co_await sender_->write_reader(reader);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (!is_broken_send(failure)) std::rethrow_exception(failure);
  send_failure_ = failure;
  send_broken_ = true;
}

Async<Response> Client::end_request(InformationalHandler on_informational) {
  if (send_failure_) {
    // The request never went out whole: a final response already sent by the peer is the
    // answer, otherwise the send failure is.
    std::exception_ptr send_failure = std::exchange(send_failure_, nullptr);
    std::optional<Response> answer;
    std::exception_ptr read_failure;
    try {
      answer = co_await read_final_response(on_informational);
    } catch (const Cancelled&) {
      // Cancellation goes through as it is instead of being replaced by the send failure, as other
      // read errors are.
      throw;
    } catch (...) {
      read_failure = std::current_exception();
    }
    if (read_failure) std::rethrow_exception(send_failure);
    co_return std::move(*answer);
  }
  std::exception_ptr end_failure;
  try {
    co_await sender_->end_body();
  } catch (...) {
    end_failure = std::current_exception();
  }
  if (end_failure) {
    if (!is_broken_send(end_failure)) std::rethrow_exception(end_failure);
    send_failure_ = end_failure;
    send_broken_ = true;
    // The awaiting call stands outside the handler because co_await is not allowed in one. It
    // recurses once: send_failure_ is now set, so the first branch takes it and returns or throws.
    co_return co_await end_request(std::move(on_informational));
  }
  co_return co_await read_final_response(std::move(on_informational));
}

Async<Response> Client::read_final_response(InformationalHandler on_informational) {
  while (true) {
    // Passes over what the caller left unread of the previous body, so that the next head is read
    // from its first byte.
    co_await reader_->skip_body();
    Response response = co_await reader_->read_response(decode_gzip_, pending_method_);
    // 101 counts as final because the connection changes protocol after it. For 100 followed by
    // 200, the handler sees the 100 and the loop returns the 200.
    bool interim = response.code == 100 || (response.code >= 102 && response.code <= 199);
    if (interim) {
      if (on_informational) co_await on_informational(response);
      continue;
    }
    // Cleared only now: the head that follows an interim response belongs to the same exchange and
    // still needs both.
    pending_method_.reset();
    decode_gzip_ = false;
    co_return response;
  }
}

io::ReaderBuffer& Client::_get_internal_buffer() {
  return reader_->_get_internal_buffer();
}

Async<int32_t> Client::_direct_read(char* dest, int32_t max_len) {
  co_return co_await reader_->_direct_read(dest, max_len);
}

Async<void> Client::skip_response_body() {
  co_await reader_->skip_body();
}

Async<void> Client::enter_passthrough_mode() {
  // An open request still owes the rest of its body framing, which would end up inside the raw
  // stream.
  if (sender_->state() != SenderState::Idle) {
    abort_internal("enter_passthrough_mode() while a request is open");
  }
  co_await reader_->enter_passthrough_mode();
  sender_->enter_passthrough_mode();
}

void Client::close() {
  if (closed_) return;
  closed_ = true;
  if (tls_) tls_->close();
  if (auto* tcp = std::get_if<std::unique_ptr<socket::Tcp>>(&transport_)) {
    // When connecting threw, transport_ was not assigned and holds a null pointer, yet the
    // destructor still comes through here.
    if (*tcp) (*tcp)->close();
  } else if (auto* tunnel = std::get_if<std::unique_ptr<Client>>(&transport_)) {
    if (*tunnel) (*tunnel)->close();
  }
}

Async<std::string> read_bounded(io::Reader& reader, int64_t max_bytes) {
  std::string content;
  std::unique_ptr<char[]> scratch(new char[65536]);
  while (true) {
    int32_t n = co_await reader.read(scratch.get(), 65536);
    if (n == 0) co_return content;
    // Tested before appending, so the content stays within the bound; a body of exactly max_bytes
    // passes. Read through a Client, a gzip body counts by its decoded size.
    if (static_cast<int64_t>(content.size()) + n > max_bytes) {
      throw HttpLimitExceeded("body longer than " + std::to_string(max_bytes) + " bytes");
    }
    content.append(scratch.get(), static_cast<size_t>(n));
  }
}

namespace {

// `body` owns its bytes: the coroutine may start after the caller's buffers are gone.
Async<std::pair<Response, std::string>> request_owning(std::string url, Method method,
                                                       HeaderMap headers, io::Data body,
                                                       std::unique_ptr<Client> proxy,
                                                       int64_t max_body_bytes) {
  ResolvedUrl resolved = resolve_url(url);
  // Client::request checks again, but checking here refuses a bad path before a connection is
  // opened.
  check_request_target(resolved.path);
  std::unique_ptr<Client> client =
      co_await Client::connect(resolved.authority, std::move(headers), resolved.protocol,
                               std::move(proxy), tls::SystemRoots{});
  // The connection serves this one request; the destructor closes it on every path.
  co_await client->request(method, resolved.path);
  co_await client->write(std::move(body));
  Response response = co_await client->end_request();
  // An error body only feeds a message: its first MiB is kept and the rest read past.
  bool success = response.code >= 200 && response.code <= 299;
  std::string content;
  if (success) {
    content = co_await read_bounded(*client, max_body_bytes);
  } else {
    content = co_await read_prefix(*client, max_error_body_bytes);
  }
  client->close();
  co_return std::pair{std::move(response), std::move(content)};
}

}  // namespace

// A plain function and not a coroutine, so the copy is made during the call itself instead of when
// the result is first awaited.
Async<std::pair<Response, std::string>> request(std::string url, Method method, HeaderMap headers,
                                                io::Data body, std::unique_ptr<Client> proxy,
                                                int64_t max_body_bytes) {
  // A viewed body is copied now, while the caller's bytes still exist.
  return request_owning(std::move(url), method, std::move(headers),
                        io::Data(std::move(body).to_bytes()), std::move(proxy), max_body_bytes);
}

Async<std::pair<Response, std::string>> post(std::string url, io::Data body, HeaderMap headers,
                                             std::unique_ptr<Client> proxy) {
  return request(std::move(url), Method::Post, std::move(headers), std::move(body),
                 std::move(proxy));
}

// Returns with the body still open: the caller writes it, calls end_request and reads the answer
// from the same Client.
Async<std::unique_ptr<Client>> post_stream(std::string url, HeaderMap headers,
                                           std::unique_ptr<Client> proxy) {
  ResolvedUrl resolved = resolve_url(url);
  check_request_target(resolved.path);
  std::unique_ptr<Client> client =
      co_await Client::connect(resolved.authority, std::move(headers), resolved.protocol,
                               std::move(proxy), tls::SystemRoots{});
  co_await client->request(Method::Post, resolved.path);
  co_return client;
}

}  // namespace async::http
