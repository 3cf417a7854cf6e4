/*
 * Runs a TLS engine over any reader and writer without letting it touch them: the BIO callbacks
 * copy ciphertext between the engine and the buffers of a Transport, and ask for a retry when a
 * buffer is empty or full. Each operation calls the engine in a loop; when the engine cannot
 * finish, handle_error moves ciphertext through the transport and the loop makes the same call
 * again. After success the write buffer is flushed, since the engine's output would otherwise stay
 * in memory. load_openssl has to succeed before a context or BIO is made.
 */
#include "async/tls.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "async/fs.h"
#include "async/internal/bytes_util.h"
#include "async/os_error.h"

namespace async::tls {
namespace ssl = platform::openssl;

namespace {

// Returns the semaphore's permit when the scope ends, however it ends.
struct PermitGuard {
  semaphore::Semaphore& semaphore;
  ~PermitGuard() { semaphore.release(); }
};

Transport& transport_of(BIO* bio) {
  return *static_cast<Transport*>(ssl::wrenfold_async_tls_bio_get_endpoint(bio));
}

constexpr int bio_flags_retry_read = 9;
// Ciphertext read per underlying read: two full TLS records, so that a bulk transfer takes one
// system call per 32 KiB rather than per 4 KiB.
constexpr int32_t ciphertext_read_size = 32 * 1024;
constexpr int bio_flags_retry_write = 10;

// Takes only what fits behind the bytes already waiting and returns that count, so the engine must
// offer the rest again. With capacity 4096, start 0 and 4000 bytes waiting, a write of 200 takes
// 96.
int bio_write(BIO* bio, const char* data, int n) {
  Transport& transport = transport_of(bio);
  if (transport.state != TransportState::Open) return -1;
  internal::io_buffer::Buffer& out = transport.write_buffer;
  int32_t room = out.capacity - (out.start + out.len);
  if (room <= 0) {
    // The flag tells the engine that this -1 is temporary. It then reports want-write,
    // handle_error flushes, and the flush resets start and len, so the next attempt finds room.
    ssl::wrenfold_async_tls_bio_set_flags(bio, bio_flags_retry_write);
    return -1;
  }
  int32_t k = std::min(room, n);
  std::memcpy(out.end(), data, static_cast<size_t>(k));
  out.len += k;
  return k;
}

int bio_read(BIO* bio, char* out, int n) {
  Transport& transport = transport_of(bio);
  // The state is looked at before the buffer: a closed transport reads as end of stream, a failed
  // one as an error, and only an open one can ask for a retry.
  switch (transport.state) {
    case TransportState::Closed:
      return 0;
    case TransportState::Failed:
      return -1;
    case TransportState::Open:
      break;
  }
  io::ReaderBuffer& in = transport.reader._get_internal_buffer();
  if (in.len == 0) {
    // An empty buffer on an open transport is not the end of the stream. The flag makes the engine
    // report want-read, which leads handle_error to read_more.
    ssl::wrenfold_async_tls_bio_set_flags(bio, bio_flags_retry_read);
    return -1;
  }
  int32_t k = std::min(in.len, n);
  std::memcpy(out, in.data.get() + in.start, static_cast<size_t>(k));
  in.drop(k);
  return k;
}

// The transport outlives its BIOs (the engine objects are freed before it), so a BIO holds a
// plain pointer and has nothing to release.
void bio_release(void*) {}

std::optional<std::string>& load_failure() {
  // The initializer runs on the first call only, so the outcome is kept and a failed load is not
  // tried again.
  static std::optional<std::string> failure = []() -> std::optional<std::string> {
    int major = 0, minor = 0, fix = 0;
    switch (ssl::wrenfold_async_load_openssl(major, minor, fix)) {
      case ssl::load_ok:
        // Registered as part of a successful load, so a BIO made afterwards already has these
        // callbacks.
        ssl::wrenfold_async_init_bio_method(bio_read, bio_write, bio_release);
        return std::nullopt;
      case ssl::load_no_library:
        return "failed to load OpenSSL";
      case ssl::load_no_version:
        return "failed to get OpenSSL version";
      case ssl::load_old_version:
        return "unsupported OpenSSL version " + std::to_string(major) + "." +
               std::to_string(minor) + "." + std::to_string(fix);
      default:
        return "failed to load some OpenSSL function";
    }
  }();
  return failure;
}

// The flags are kept apart from the pointers so that a null result is remembered too: a context
// the library could not make is not attempted a second time.
SSL_CTX* shared_client_ctx = nullptr;
bool shared_client_made = false;
SSL_CTX* shared_server_ctx = nullptr;
bool shared_server_made = false;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_pem_space(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// Standard base64 with padding; white space anywhere is ignored.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Each symbol shifts in six bits, and a byte is taken out as soon as eight are there; bits
  // counts those still waiting. "QUJD" has the values 16, 20, 9 and 3: 'A' comes out after the
  // second symbol with 4 bits left, 'B' after the third with 2 left, 'C' after the fourth.
  uint32_t accumulator = 0;
  int bits = 0;
  int symbols = 0;
  int padding = 0;
  for (char c : text) {
    if (is_pem_space(c)) continue;
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    int value = base64_value(c);
    // Padding may only stand at the end, so a symbol after '=' is refused like a character outside
    // the alphabet.
    if (value < 0 || padding > 0) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
    }
  }
  // Padding counts as symbols: "QQ==" makes four and passes, while a bare "QQ" is refused.
  if (symbols % 4 != 0 || padding > 2) return std::nullopt;
  return out;
}

}  // namespace

// message is declared before text_ and so is already set when text_ is built. The this-> matters:
// the plain name would mean the parameter, which has been moved from.
TlsError::TlsError(std::string message)
    : message(std::move(message)),
      text_("TlsError(" + os_error::quote_string_literal(this->message) + ")") {}

void load_openssl() {
  if (const std::optional<std::string>& failure = load_failure()) throw TlsError(*failure);
}

std::string err_get_error() {
  char text[256] = {};
  // Clamping keeps the view inside text even if the returned count is negative or larger than the
  // array.
  int n = std::clamp(ssl::wrenfold_async_tls_get_error(text), 0, 256);
  return internal::bytes_util::ascii_to_string(std::string_view(text, static_cast<size_t>(n)));
}

SSL_CTX* client_ctx() {
  if (!shared_client_made) {
    shared_client_ctx = ssl::wrenfold_async_tls_client_ctx(true);
    shared_client_made = true;
  }
  return shared_client_ctx;
}

SSL_CTX* server_ctx() {
  if (!shared_server_made) {
    shared_server_ctx = ssl::wrenfold_async_tls_server_ctx();
    shared_server_made = true;
  }
  return shared_server_ctx;
}

// Lets Tls::close hand over its context without knowing where it came from; null is ignored as
// well.
void free_ctx(SSL_CTX* ctx) {
  if (ctx == nullptr) return;
  if (shared_client_made && ctx == shared_client_ctx) return;
  if (shared_server_made && ctx == shared_server_ctx) return;
  ssl::wrenfold_async_tls_ssl_ctx_free(ctx);
}

// Cuts the text at each begin line and decodes what a piece holds before its end line. A piece
// without an end line is skipped, and so is anything between an end line and the next begin line.
std::vector<std::string> decode_pem_certificates(std::string_view text) {
  constexpr std::string_view begin_line = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end_line = "-----END CERTIFICATE-----";
  std::vector<std::string> certificates;
  size_t piece_start = 0;
  while (true) {
    size_t next = text.find(begin_line, piece_start);
    std::string_view piece = text.substr(
        piece_start, next == std::string_view::npos ? std::string_view::npos : next - piece_start);
    // The text before the first begin line is examined like every other piece.
    if (size_t end = piece.find(end_line); end != std::string_view::npos) {
      std::optional<std::string> der = decode_base64(piece.substr(0, end));
      if (!der) throw TlsError("invalid PEM certificate in custom root certificate file");
      certificates.push_back(std::move(*der));
    }
    if (next == std::string_view::npos) break;
    piece_start = next + begin_line.size();
  }
  if (certificates.empty()) {
    throw TlsError("no PEM certificate found in custom root certificate file");
  }
  return certificates;
}

// The new context passes to the caller on success. Until then the catch block frees it, whether
// the file, the PEM text or the library caused the failure.
Async<SSL_CTX*> client_with_custom_root(const std::string& path) {
  SSL_CTX* ctx = ssl::wrenfold_async_tls_client_ctx(false);
  if (ctx == nullptr) co_return nullptr;
  try {
    std::string content = co_await fs::read_file(path);
    io::decode_utf8(content);
    for (const std::string& der : decode_pem_certificates(content)) {
      // err_get_error reports the earliest queued error, so leftovers must go first or they would
      // be blamed on this certificate.
      ssl::clear_error_queue();
      auto bytes = std::span(reinterpret_cast<const uint8_t*>(der.data()), der.size());
      if (ssl::wrenfold_async_tls_ssl_ctx_add_root_certificate(ctx, bytes) != 1) {
        throw TlsError(err_get_error());
      }
    }
  } catch (...) {
    free_ctx(ctx);
    throw;
  }
  co_return ctx;
}

// Outgoing ciphertext waits in a 4096 byte buffer, so a larger TLS record leaves in several rounds
// of bio_write, want-write and flush_write.
Transport::Transport(io::Reader& reader, io::Writer& writer)
    : reader(reader), write_buffer(4096), writer(writer) {
  reader._get_internal_buffer().enlarge_to(ciphertext_read_size);
}

void Transport::check_open() const {
  if (state == TransportState::Closed) throw ConnectionClosed{};
  if (state == TransportState::Failed) std::rethrow_exception(failure);
}

// The single permit keeps two callers from filling the same buffer at once. The state is checked
// after the wait, because the previous holder may have closed or failed the transport.
Async<void> Transport::read_more() {
  co_await read_lock.acquire();
  PermitGuard permit{read_lock};
  check_open();
  io::ReaderBuffer& in = reader._get_internal_buffer();
  // Asks for at least one byte more than is held: with 40000 bytes waiting the request is 40001,
  // with none it is 32768.
  in.enlarge_to(std::max(in.len + 1, ciphertext_read_size));
  int32_t room = in.capacity - (in.start + in.len);
  int32_t n = 0;
  std::exception_ptr error;
  try {
    n = co_await reader._direct_read(in.end(), std::min(room, ciphertext_read_size));
  } catch (const Cancelled&) {
    // Cancellation says nothing about the stream itself, so the state stays open and a later read
    // can go on.
    throw;
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // From here on bio_read returns -1 and check_open rethrows this same exception.
    state = TransportState::Failed;
    failure = error;
    std::rethrow_exception(error);
  }
  if (n > 0) {
    in.len += n;
  } else {
    state = TransportState::Closed;
  }
}

Async<void> Transport::flush_write() {
  co_await write_lock.acquire();
  PermitGuard permit{write_lock};
  // Checked before the empty case, so a flush reports a broken sender even with nothing waiting.
  // Dropping the bytes gives bio_write its room back.
  if (write_failure) {
    write_buffer.start = 0;
    write_buffer.len = 0;
    std::rethrow_exception(write_failure);
  }
  // Returning before check_open lets a caller flush an already closed transport as long as nothing
  // waits.
  if (write_buffer.len == 0) co_return;
  check_open();
  std::exception_ptr error;
  try {
    co_await writer.write(std::string_view(write_buffer.data.get() + write_buffer.start,
                                           static_cast<size_t>(write_buffer.len)));
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    error = std::current_exception();
  }
  write_buffer.start = 0;
  write_buffer.len = 0;
  if (error) {
    // The ciphertext is lost, so nothing written later could be read by the peer.
    write_failure = error;
    // Only write_failure is set. The state stays open, so read_more keeps working.
    std::rethrow_exception(error);
  }
}

Async<void> Transport::flush_for_read() {
  // Records the engine wants sent while reading (a key update's answer) are dropped once
  // sending has failed: the peer's records already here can still be read.
  if (write_failure) {
    write_buffer.start = 0;
    write_buffer.len = 0;
    co_return;
  }
  // The first send to fail still throws from here; only the calls after it drop their bytes
  // quietly.
  co_await flush_write();
}

Tls::Tls(SSL_CTX* ctx, io::Reader& reader, io::Writer& writer, int32_t is_client,
         std::optional<std::string> host)
    : ctx_(ctx),
      host_(std::move(host)),
      is_client_(is_client),
      transport_(std::make_unique<Transport>(reader, writer)) {
  // Both BIOs carry the same transport; bio_read uses its reading side and bio_write its writing
  // side. It lives on the heap, so their pointer does not depend on where the Tls object is.
  BIO* read_bio = ssl::wrenfold_async_tls_create_bio(transport_.get());
  BIO* write_bio = ssl::wrenfold_async_tls_create_bio(transport_.get());
  // The result can be null. The constructor does not throw for that; client_from_pair checks ssl_
  // before the handshake.
  ssl_ = ssl::wrenfold_async_tls_ssl_new(ctx, read_bio, write_bio);
}

Tls::~Tls() {
  close();
}

std::unique_ptr<Tls> Tls::from_pair(SSL_CTX* ctx, io::Reader& reader, io::Writer& writer,
                                    int32_t is_client, std::optional<std::string> host) {
  return std::unique_ptr<Tls>(new Tls(ctx, reader, writer, is_client, std::move(host)));
}

Async<std::unique_ptr<Tls>> Tls::client_from_pair(io::Reader& reader, io::Writer& writer,
                                                  bool verify, std::optional<std::string> host,
                                                  bool sni, std::optional<RootCertificates> root) {
  load_openssl();
  RootCertificates chosen =
      root ? std::move(*root)
           : (verify ? RootCertificates{SystemRoots{}} : RootCertificates{NoVerify{}});
  // An explicit root wins over verify: a RootFile given with verify false still has the peer
  // verified.
  bool verify_peer = !std::holds_alternative<NoVerify>(chosen);
  // Verification without a name to check would accept any certificate a trusted CA issued.
  if (verify_peer && (!host || host->empty())) {
    throw TlsError("certificate verification requires a host name");
  }
  SSL_CTX* ctx = nullptr;
  if (const RootFile* file = std::get_if<RootFile>(&chosen)) {
    ctx = co_await client_with_custom_root(file->path);
  } else {
    ctx = client_ctx();
  }
  if (ctx == nullptr) throw TlsError("failed to initialize SSL client context");
  // From here the Tls object owns ctx and gives it to free_ctx when closed.
  std::unique_ptr<Tls> tls = from_pair(ctx, reader, writer, 1, std::move(host));
  if (tls->ssl_ == nullptr) {
    tls->close();
    throw TlsError("failed to initialize SSL client context");
  }
  std::exception_ptr failure;
  try {
    co_await tls->handshake(verify_peer, sni);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    tls->close();
    std::rethrow_exception(failure);
  }
  co_return tls;
}

Async<void> Tls::handshake(bool verify_peer, bool sni) {
  // An unverified connection uses the shared context too, so verification is switched off on this
  // connection alone.
  if (!verify_peer) ssl::wrenfold_async_tls_ssl_set_verify(ssl_, false);
  if (host_) {
    ssl::clear_error_queue();
    if (ssl::wrenfold_async_tls_ssl_set_host(ssl_, host_->c_str()) < 1) {
      throw TlsError(err_get_error());
    }
    if (sni && ssl::wrenfold_async_tls_ssl_set_sni(ssl_, host_->c_str()) < 1) {
      throw TlsError(err_get_error());
    }
  }
  while (true) {
    ssl::clear_error_queue();
    int result = ssl::wrenfold_async_tls_ssl_connect(ssl_);
    if (result >= 1) break;
    int code = ssl::wrenfold_async_tls_ssl_get_error(ssl_, result);
    // The library's text says only "certificate verify failed"; the verification result says
    // why (expired, host name mismatch, self-signed, unknown issuer).
    long verified = verify_peer ? ssl::wrenfold_async_tls_ssl_get_verify_result(ssl_) : 0;
    if (code == ssl::ssl_error_ssl && verified != 0) {
      throw TlsError(err_get_error() + " (" +
                     ssl::wrenfold_async_tls_verify_error_string(verified) + ")");
    }
    co_await handle_error(code);
  }
  // The engine can finish while its last handshake message is still in the write buffer, and the
  // server would wait for it.
  co_await transport_->flush_write();
}

// Loops until there is plaintext or the stream ends. If the peer vanishes, the first round wants
// data, read_more gets 0 bytes and closes the state, and the second round finds it closed with an
// empty buffer and returns 0.
Async<int32_t> Tls::_direct_read(char* dest, int32_t max_len) {
  while (true) {
    ssl::clear_error_queue();
    int result = ssl::wrenfold_async_tls_ssl_read(ssl_, reinterpret_cast<uint8_t*>(dest), max_len);
    if (result >= 1) {
      co_await transport_->flush_for_read();
      co_return result;
    }
    int code = ssl::wrenfold_async_tls_ssl_get_error(ssl_, result);
    if (code == ssl::ssl_error_zero_return) {
      // Our answering close alert is a courtesy: a peer that has already gone does not turn
      // the clean end of its stream into an error.
      try {
        co_await shutdown();
      } catch (const Cancelled&) {
        throw;
      } catch (...) {
      }
      // Reading again after the end comes through here once more; shutdown then returns at once
      // and the result is 0 again.
      co_return 0;
    }
    // The peer went away without a close alert: end of stream once its last records are used.
    if (transport_->state == TransportState::Closed &&
        transport_->reader._get_internal_buffer().len == 0) {
      ended_without_close_notify_ = true;
      co_return 0;
    }
    co_await handle_error(code);
  }
}

// OpenSSL expects a retried write to carry the same data, so src and len stay unchanged between
// rounds and src must stay valid while the caller is suspended.
Async<int32_t> Tls::write_once(const char* src, int32_t len) {
  while (true) {
    ssl::clear_error_queue();
    int result =
        ssl::wrenfold_async_tls_ssl_write(ssl_, reinterpret_cast<const uint8_t*>(src), len);
    if (result >= 1) {
      co_await transport_->flush_write();
      co_return result;
    }
    co_await handle_error(ssl::wrenfold_async_tls_ssl_get_error(ssl_, result));
  }
}

Async<void> Tls::shutdown() {
  if (shutdown_started_) co_return;
  // Set before anything can throw or suspend, so a failed attempt is not repeated: the next call
  // simply returns.
  shutdown_started_ = true;
  transport_->check_open();
  while (true) {
    ssl::clear_error_queue();
    int result = ssl::wrenfold_async_tls_ssl_shutdown(ssl_);
    // Zero means our alert has been produced but the peer's has not arrived. That is enough here;
    // the answer is not awaited.
    if (result >= 0) break;
    co_await handle_error(ssl::wrenfold_async_tls_ssl_get_error(ssl_, result));
  }
  co_await transport_->flush_write();
}

// Sends nothing, so a caller who wants the peer to see a close alert awaits shutdown first.
void Tls::close() {
  if (closed_) return;
  closed_ = true;
  // A failed state is kept, so check_open goes on raising the original failure.
  if (transport_->state == TransportState::Open) transport_->state = TransportState::Closed;
  // The engine object goes first, while the transport its BIOs point to still exists.
  if (ssl_ != nullptr) ssl::wrenfold_async_tls_ssl_free(ssl_);
  ssl_ = nullptr;
  free_ctx(ctx_);
  ctx_ = nullptr;
}

// Returning normally means that the caller should repeat its engine call; every other outcome is
// an exception or an abort.
Async<void> Tls::handle_error(int code) {
  switch (code) {
    case ssl::ssl_error_ssl:
    case ssl::ssl_error_syscall:
      throw TlsError(err_get_error());
    case ssl::ssl_error_want_read:
      // What the engine waits for may be the answer to bytes still in the write buffer, such as
      // its first handshake message. Reading before sending them would leave both sides waiting.
      co_await transport_->flush_for_read();
      co_await transport_->read_more();
      co_return;
    case ssl::ssl_error_want_write:
      // A transport that can no longer send would otherwise make the engine retry forever.
      transport_->check_open();
      co_await transport_->flush_write();
      co_return;
    case ssl::ssl_error_zero_return:
      // _direct_read handles this code itself, so it arrives here from a handshake, a write or a
      // shutdown.
      throw ConnectionClosed{};
    default:
      std::printf("unexpected error code %d from OpenSSL\n", code);
      // abort need not flush stdio buffers, so the message is pushed out first.
      std::fflush(stdout);
      std::abort();
  }
}

}  // namespace async::tls
