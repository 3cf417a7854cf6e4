#pragma once
// TLS client streams over any pair of byte streams. The engine is the system's libssl, loaded on
// first use; it exchanges ciphertext only with an in-memory transport, and the stream moves that
// ciphertext with the underlying reader and writer, suspending the caller while it waits.
//
// Example:
//   auto tls = co_await Tls::client(tcp, true, "example.org", true);
//   co_await tls->write("GET / HTTP/1.1\r\n...");
//   ...
//   tls->close();  // then the owner closes tcp

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/async.h"
#include "async/internal/io_buffer.h"
#include "async/io.h"
#include "async/semaphore.h"
#include "platform/openssl.h"

namespace async::tls {

// A TLS failure: the library's text for its earliest queued error, or one of our fixed texts.
class TlsError : public std::exception {
 public:
  explicit TlsError(std::string message);
  const char* what() const noexcept override { return text_.c_str(); }
  std::string message;

 private:
  std::string text_;
};

// The peer ended the TLS connection with a close alert, or the transport was found closed.
struct ConnectionClosed : std::exception {
  const char* what() const noexcept override { return "ConnectionClosed"; }
};

// The trust choice of a client connection.
struct NoVerify {};
struct SystemRoots {};
struct RootFile {
  std::string path;
};
using RootCertificates = std::variant<NoVerify, SystemRoots, RootFile>;

using SSL = platform::openssl::SslHandle;
using SSL_CTX = platform::openssl::SslCtxHandle;
using BIO = platform::openssl::BioHandle;

// Loads libssl once per process; raises the stored TlsError of a failed load on every call.
void load_openssl();
// The earliest code of the thread's error queue as text.
std::string err_get_error();
// The shared contexts, made on first use (null when the library could not make one).
SSL_CTX* client_ctx();
SSL_CTX* server_ctx();
// Frees a context unless it is one of the shared ones.
void free_ctx(SSL_CTX* ctx);
// The DER bodies of the PEM certificates of a text; raises TlsError.
std::vector<std::string> decode_pem_certificates(std::string_view text);
// A client context that trusts exactly the certificates of a PEM file; null when none can be made.
// Awaited in place: the caller keeps what the parameters refer to.
Async<SSL_CTX*> client_with_custom_root(const std::string& path);

enum class TransportState { Open, Closed, Failed };

// The ciphertext exchange between the engine's BIOs and the underlying streams.
struct Transport {
  Transport(io::Reader& reader, io::Writer& writer);

  // Reads more ciphertext into the underlying reader's buffer; end of stream closes the state.
  Async<void> read_more();
  // Sends every ciphertext byte waiting in the write buffer.
  Async<void> flush_write();
  // flush_write, except that after a failed send the waiting bytes are dropped without error.
  Async<void> flush_for_read();
  // Raises ConnectionClosed or the stored failure unless the transport is open.
  void check_open() const;

  TransportState state = TransportState::Open;
  std::exception_ptr failure;
  io::Reader& reader;
  semaphore::Semaphore read_lock{1};
  internal::io_buffer::Buffer write_buffer;
  io::Writer& writer;
  semaphore::Semaphore write_lock{1};
  // The failure of a send; every later send raises it again.
  std::exception_ptr write_failure;
};

class Tls final : public io::Reader, public io::Writer {
 public:
  // Client handshake over one stream used both ways. root defaults to SystemRoots when verify
  // is true and NoVerify when it is false.
  // Awaited in place: the caller keeps what the parameters refer to.
  template <class Stream>
  static Async<std::unique_ptr<Tls>> client(Stream& stream, bool verify,
                                            const std::optional<std::string>& host, bool sni,
                                            const std::optional<RootCertificates>& root = {}) {
    return client_from_pair(stream, stream, verify, host, sni, root);
  }
  // Awaited in place: the caller keeps what the parameters refer to.
  static Async<std::unique_ptr<Tls>> client_from_pair(
      io::Reader& reader, io::Writer& writer, bool verify, std::optional<std::string> host,
      bool sni, std::optional<RootCertificates> root = std::nullopt);
  // A connection object without I/O.
  static std::unique_ptr<Tls> from_pair(SSL_CTX* ctx, io::Reader& reader, io::Writer& writer,
                                        int32_t is_client, std::optional<std::string> host);

  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;
  ~Tls() override;

  io::ReaderBuffer& _get_internal_buffer() override { return buffer_; }
  Async<int32_t> _direct_read(char* dest, int32_t max_len) override;
  Async<int32_t> write_once(const char* src, int32_t len) override;

  // Sends our close alert, once.
  Async<void> shutdown();
  // Frees the engine objects; the underlying streams are the owner's.
  void close();
  bool closed() const { return closed_; }
  // The stream ended because the transport did, without the peer's close alert: whatever was
  // delimited by the end of the connection may have been cut short.
  bool ended_without_close_notify() const { return ended_without_close_notify_; }

 private:
  Tls(SSL_CTX* ctx, io::Reader& reader, io::Writer& writer, int32_t is_client,
      std::optional<std::string> host);
  Async<void> handshake(bool verify_peer, bool sni);
  Async<void> handle_error(int code);

  SSL* ssl_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  std::optional<std::string> host_;
  int32_t is_client_ = 1;
  std::unique_ptr<Transport> transport_;
  io::ReaderBuffer buffer_;
  bool shutdown_started_ = false;
  bool closed_ = false;
  bool ended_without_close_notify_ = false;
};

}  // namespace async::tls
