// The library's headers give the types of the functions; none of them is linked, every call goes
// through the table filled from dlsym.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "platform/openssl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include "platform/dynamic_library.h"

namespace platform::openssl {
namespace {

// Resolution order is the table's order; SSL_get1_peer_certificate falls back to its old name.
// clang-format off
#define HALYARD_OPENSSL_FUNCTIONS(X) \
  X(BIO_meth_new) \
  X(BIO_meth_set_write) \
  X(BIO_meth_set_read) \
  X(BIO_meth_set_ctrl) \
  X(BIO_meth_set_destroy) \
  X(BIO_new) \
  X(BIO_set_data) \
  X(BIO_get_data) \
  X(BIO_set_init) \
  X(BIO_set_flags) \
  X(BIO_set_shutdown) \
  X(SSL_new) \
  X(SSL_set_bio) \
  X(SSL_connect) \
  X(SSL_set_verify) \
  X(SSL_set1_host) \
  X(SSL_ctrl) \
  X(SSL_accept) \
  X(SSL_use_certificate_file) \
  X(SSL_use_PrivateKey_file) \
  X(SSL_read) \
  X(SSL_write) \
  X(SSL_get_error) \
  X(SSL_get_finished) \
  X(SSL_get_peer_finished) \
  X(SSL_shutdown) \
  X(SSL_free) \
  X(SSL_get_certificate) \
  X(SSL_get_verify_result) \
  X(X509_verify_cert_error_string) \
  X(SSL_CTX_new) \
  X(SSL_CTX_free) \
  X(SSL_CTX_get_cert_store) \
  X(TLS_client_method) \
  X(TLS_server_method) \
  X(SSL_CTX_ctrl) \
  X(SSL_CTX_set_verify) \
  X(SSL_CTX_set_default_verify_paths) \
  X(ERR_get_error) \
  X(ERR_peek_error) \
  X(ERR_error_string) \
  X(OBJ_nid2sn) \
  X(OBJ_find_sigid_algs) \
  X(EVP_get_digestbyname) \
  X(EVP_sha256) \
  X(RAND_bytes) \
  X(SHA1) \
  X(SSL_get1_peer_certificate) \
  X(d2i_X509) \
  X(X509_get_signature_nid) \
  X(X509_free) \
  X(X509_STORE_add_cert) \
  X(X509_digest) \
  X(i2d_X509_AUX)
// clang-format on

struct Functions {
// Each field takes its function's name and exact type from the headers, so these must declare
// every listed name, SSL_get1_peer_certificate of OpenSSL 3 included. Fields start null.
#define HALYARD_DECLARE(name) decltype(&::name) name = nullptr;
  HALYARD_OPENSSL_FUNCTIONS(HALYARD_DECLARE)
#undef HALYARD_DECLARE
};

#define HALYARD_COUNT(name) +1
// The list expands to 0 +1 +1 and so on; adding or removing an entry without changing
// function_count in the header stops the build.
static_assert(0 HALYARD_OPENSSL_FUNCTIONS(HALYARD_COUNT) == function_count);
#undef HALYARD_COUNT

// Filled by load_library and used by the wrappers below with no lock, so loading must be over
// before other threads call them. A load that fails midway leaves the earlier entries set: go by
// the returned code, not by a non-null field.
Functions table;
BIO_METHOD* bio_method = nullptr;
BioRead bio_read_callback = nullptr;
BioWrite bio_write_callback = nullptr;
BioRelease bio_release_callback = nullptr;
// Shared by all calls that hash a certificate, so a result holds only until the next one. 64 bytes
// fit the longest digest OpenSSL gives through this interface, such as SHA-512.
unsigned char digest_buffer[64];

// Checks the version before any other symbol. The three version numbers are set even when
// load_old_version is returned, so the caller can report them, but stay untouched on
// load_no_version.
int resolve(const SymbolLookup& lookup, int& major, int& minor, int& fix, Functions& into) {
  auto version_num = reinterpret_cast<unsigned long (*)()>(lookup("OpenSSL_version_num"));
  if (version_num == nullptr) return load_no_version;
  unsigned long version = version_num();
  // 0x1010106f splits into 1, 1 and 1. From OpenSSL 3 on the patch number sits in lower bits, so
  // `fix` reads 0 there: 0x30000020 gives 3, 0 and 0.
  major = static_cast<int>(version >> 28);
  minor = static_cast<int>((version >> 20) & 0xFF);
  fix = static_cast<int>((version >> 12) & 0xFF);
  // The least version is 1.1.1: 1.1.0 fails on `fix`, 1.0.2 on `minor`, and 3.0.0 passes on
  // `major` alone.
  bool supported = major > 1 || (major == 1 && minor > 1) || (major == 1 && minor == 1 && fix >= 1);
  if (!supported) return load_old_version;
// Looks up one symbol by its spelled-out name and returns from resolve at the first one missing.
// The older name of the peer certificate call also hands out a counted reference, so callers free
// the result alike under both.
#define HALYARD_RESOLVE(name)                                                      \
  {                                                                                \
    void* symbol = lookup(#name);                                                  \
    if (symbol == nullptr && std::strcmp(#name, "SSL_get1_peer_certificate") == 0) \
      symbol = lookup("SSL_get_peer_certificate");                                 \
    if (symbol == nullptr) return load_missing_function;                           \
    into.name = reinterpret_cast<decltype(into.name)>(symbol);                     \
  }
  HALYARD_OPENSSL_FUNCTIONS(HALYARD_RESOLVE)
#undef HALYARD_RESOLVE
  return load_ok;
}

// The callback is read from the global at each call, so a BIO uses the callbacks of the latest
// init, not those present when it was made.
int bio_write_trampoline(BIO* bio, const char* data, int n) {
  return bio_write_callback(bio, data, n);
}
int bio_read_trampoline(BIO* bio, char* out, int n) {
  return bio_read_callback(bio, out, n);
}

// The transport has no pending counts or end-of-stream queries to answer; only flush succeeds.
long bio_ctrl(BIO*, int command, long, void*) {
  // The engine flushes its write BIO during the handshake and does not go on after a result of 0,
  // so flush must answer 1.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// The library calls this when the last reference to a BIO goes; it is where the transport's
// reference is given back through the release callback.
int bio_destroy(BIO* bio) {
  if (bio == nullptr) return 0;
  void* transport = table.BIO_get_data(bio);
  if (transport != nullptr && bio_release_callback != nullptr) bio_release_callback(transport);
  // Cleared after the release, so that the BIO keeps no pointer to a transport that may be gone.
  table.BIO_set_data(bio, nullptr);
  return 1;
}

}  // namespace

// Returns the same codes as a real load except load_no_library, as it opens no file.
int check_library(const SymbolLookup& lookup, int& major, int& minor, int& fix) {
  Functions scratch;
  return resolve(lookup, major, minor, fix, scratch);
}

int load_library(std::span<const char* const> paths, int& major, int& minor, int& fix) {
  void* library = nullptr;
  for (const char* path : paths) {
    library = open_library(path);
    // The first path that opens settles the choice: if its version or functions then fall short,
    // that code is returned and later paths are not tried.
    if (library != nullptr) break;
  }
  if (library == nullptr) return load_no_library;
  // The library stays loaded for the life of the process.
  return resolve([library](const char* name) { return find_symbol(library, name); }, major, minor,
                 fix, table);
}

int wrenfold_async_load_openssl(int& major, int& minor, int& fix) {
  return load_library(library_paths, major, minor, fix);
}

// Needs a loaded table, and must run before the first wrenfold_async_tls_create_bio, which builds
// on bio_method.
void wrenfold_async_init_bio_method(BioRead read, BioWrite write, BioRelease release) {
  bio_read_callback = read;
  bio_write_callback = write;
  bio_release_callback = release;
  bio_method = table.BIO_meth_new(0, "wrenfold/async");
  table.BIO_meth_set_read(bio_method, bio_read_trampoline);
  table.BIO_meth_set_write(bio_method, bio_write_trampoline);
  table.BIO_meth_set_ctrl(bio_method, bio_ctrl);
  table.BIO_meth_set_destroy(bio_method, bio_destroy);
}

BioHandle* wrenfold_async_tls_create_bio(void* transport) {
  BIO* bio = table.BIO_new(bio_method);
  // On failure the transport was never attached, so release is not called for it and the caller
  // still holds its reference.
  if (bio == nullptr) return nullptr;
  table.BIO_set_data(bio, transport);
  // The library refuses reads and writes on a BIO not marked as initialised, so this comes last,
  // once the transport is in place.
  table.BIO_set_init(bio, 1);
  return bio;
}

void* wrenfold_async_tls_bio_get_endpoint(BioHandle* bio) {
  return table.BIO_get_data(bio);
}
void wrenfold_async_tls_bio_set_flags(BioHandle* bio, int flags) {
  // Adds to the flags already set; it clears none.
  table.BIO_set_flags(bio, flags);
}
void wrenfold_async_tls_bio_set_shutdown(BioHandle* bio, int flag) {
  table.BIO_set_shutdown(bio, flag);
}

bool wrenfold_async_tls_ssl_ctx_is_null(SslCtxHandle* ctx) {
  return ctx == nullptr;
}

// Without the default paths the context starts with no roots, so certificates must be added with
// wrenfold_async_tls_ssl_ctx_add_root_certificate for verification to pass.
SslCtxHandle* wrenfold_async_tls_client_ctx(bool load_default_paths) {
  SSL_CTX* ctx = table.SSL_CTX_new(table.TLS_client_method());
  if (ctx == nullptr) return nullptr;
  // With this mode a client's handshake fails when the server's certificate does not verify;
  // wrenfold_async_tls_ssl_set_verify can change it for one session.
  table.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (load_default_paths && table.SSL_CTX_set_default_verify_paths(ctx) != 1) {
    table.SSL_CTX_free(ctx);
    return nullptr;
  }
  // The header's SSL_CTX_set_mode is a macro with no symbol to look up, hence the ctrl call. In
  // this mode a write may return once one record is out: of 40000 bytes it may take 16384, and the
  // caller sends the rest.
  table.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE, nullptr);
  return ctx;
}

// Sets no verify mode, so by the library's default clients are not asked for a certificate.
SslCtxHandle* wrenfold_async_tls_server_ctx() {
  SSL_CTX* ctx = table.SSL_CTX_new(table.TLS_server_method());
  if (ctx != nullptr)
    table.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE, nullptr);
  return ctx;
}

void wrenfold_async_tls_ssl_ctx_free(SslCtxHandle* ctx) {
  // Contexts are counted and each session holds a reference, so this may come before the sessions
  // are freed.
  table.SSL_CTX_free(ctx);
}

int wrenfold_async_tls_ssl_ctx_add_root_certificate(SslCtxHandle* ctx,
                                                    std::span<const std::uint8_t> der) {
  // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a copy.
  const unsigned char* cursor = der.data();
  X509* certificate = table.d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (certificate == nullptr) return 0;
  X509_STORE* store = table.SSL_CTX_get_cert_store(ctx);
  int result = store == nullptr ? 0 : table.X509_STORE_add_cert(store, certificate);
  // The store takes its own reference when it adds the certificate, so ours is dropped whether or
  // not that worked. The store itself belongs to the context and is not freed.
  table.X509_free(certificate);
  return result;
}

SslHandle* wrenfold_async_tls_ssl_new(SslCtxHandle* ctx, BioHandle* read_bio,
                                      BioHandle* write_bio) {
  SSL* ssl = table.SSL_new(ctx);
  // The session takes over both BIOs and frees them with itself, which leads to bio_destroy. If
  // SSL_new failed they still belong to the caller.
  if (ssl != nullptr) table.SSL_set_bio(ssl, read_bio, write_bio);
  return ssl;
}

// A result of 1 means the handshake is done; for others, wrenfold_async_tls_ssl_get_error tells
// whether to move more data and call again.
int wrenfold_async_tls_ssl_connect(SslHandle* ssl) {
  return table.SSL_connect(ssl);
}
int wrenfold_async_tls_ssl_accept(SslHandle* ssl) {
  return table.SSL_accept(ssl);
}
// Sets the name the certificate is checked against, which is separate from the name sent by
// wrenfold_async_tls_ssl_set_sni; both must be set before connecting.
int wrenfold_async_tls_ssl_set_host(SslHandle* ssl, const char* host) {
  return table.SSL_set1_host(ssl, host);
}
int wrenfold_async_tls_ssl_set_sni(SslHandle* ssl, const char* host) {
  // SSL_set_tlsext_host_name is a macro over this call. The cast only satisfies the void*
  // parameter; the library copies the name.
  return static_cast<int>(table.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME,
                                         TLSEXT_NAMETYPE_host_name, const_cast<char*>(host)));
}
void wrenfold_async_tls_ssl_set_verify(SslHandle* ssl, bool verify) {
  // On a server, SSL_VERIFY_PEER asks for a client certificate but still accepts a client that
  // sends none.
  table.SSL_set_verify(ssl, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
}
int wrenfold_async_tls_ssl_use_certificate_file(SslHandle* ssl, const char* path, int type) {
  // Takes one certificate from the file, without any chain that follows it.
  return table.SSL_use_certificate_file(ssl, path, type);
}
int wrenfold_async_tls_ssl_use_private_key_file(SslHandle* ssl, const char* path, int type) {
  // If a certificate is already set, a key that does not belong to it is refused here.
  return table.SSL_use_PrivateKey_file(ssl, path, type);
}
int wrenfold_async_tls_ssl_read(SslHandle* ssl, std::uint8_t* buf, int len) {
  return table.SSL_read(ssl, buf, len);
}
int wrenfold_async_tls_ssl_write(SslHandle* ssl, const std::uint8_t* buf, int len) {
  return table.SSL_write(ssl, buf, len);
}
int wrenfold_async_tls_ssl_shutdown(SslHandle* ssl) {
  // 0 means our closing alert went out but the peer's has not come yet; 1 means both have.
  return table.SSL_shutdown(ssl);
}
void wrenfold_async_tls_ssl_free(SslHandle* ssl) {
  table.SSL_free(ssl);
}
int wrenfold_async_tls_ssl_get_error(SslHandle* ssl, int result) {
  // `result` must come from the last call on this session, made on this thread: the answer also
  // depends on the thread's error queue, so old errors must be cleared before that call.
  return table.SSL_get_error(ssl, result);
}

unsigned long wrenfold_async_tls_peek_error_code() {
  return table.ERR_peek_error();
}

int wrenfold_async_tls_get_error(char* buf) {
  table.ERR_error_string(table.ERR_get_error(), buf);
  return static_cast<int>(std::strlen(buf));
}

long wrenfold_async_tls_ssl_get_verify_result(SslHandle* ssl) {
  // This is also 0 when the peer sent no certificate, so it proves nothing without one.
  return table.SSL_get_verify_result(ssl);
}

std::string wrenfold_async_tls_verify_error_string(long result) {
  const char* text = table.X509_verify_cert_error_string(result);
  return text == nullptr ? std::string() : std::string(text);
}

void clear_error_queue() {
  while (table.ERR_get_error() != 0) {
  }
}

CertificateHandle* wrenfold_async_tls_ssl_get_certificate(SslHandle* ssl, bool peer) {
  // Ownership differs: the peer's certificate is a counted reference to be freed with
  // wrenfold_async_tls_free_peer_certificate, while our own is borrowed from the session and must
  // not be. Either may be null.
  return peer ? table.SSL_get1_peer_certificate(ssl) : table.SSL_get_certificate(ssl);
}
int wrenfold_async_tls_peer_certificate_length(CertificateHandle* certificate) {
  // With no output buffer the call only measures; the caller allocates that many bytes for
  // wrenfold_async_tls_peer_certificate_blit_to.
  return table.i2d_X509_AUX(certificate, nullptr);
}
void wrenfold_async_tls_peer_certificate_blit_to(CertificateHandle* certificate,
                                                 std::uint8_t* buf) {
  // The call advances the pointer it is given, here the local parameter, so the caller's pointer
  // stays at the start.
  table.i2d_X509_AUX(certificate, &buf);
}
void wrenfold_async_tls_free_peer_certificate(CertificateHandle* certificate) {
  table.X509_free(certificate);
}

// Hashes with the digest of the certificate's own signature. On a null return `length` is left as
// it was.
const std::uint8_t* wrenfold_async_tls_hash_server_endpoint_certificate(
    CertificateHandle* certificate, int& length) {
  int digest_nid = 0;
  int key_nid = 0;
  if (table.OBJ_find_sigid_algs(table.X509_get_signature_nid(certificate), &digest_nid, &key_nid) ==
      0) {
    return nullptr;
  }
  const char* name = table.OBJ_nid2sn(digest_nid);
  if (name == nullptr) return nullptr;
  // MD5 and SHA-1 are replaced by SHA-256, as the tls-server-end-point binding requires; a
  // certificate signed with ecdsa-with-SHA384 keeps SHA384 and gives 48 bytes.
  const EVP_MD* digest = std::strcmp(name, "MD5") == 0 || std::strcmp(name, "SHA1") == 0
                             ? table.EVP_sha256()
                             : table.EVP_get_digestbyname(name);
  if (digest == nullptr) return nullptr;
  unsigned int size = 0;
  if (table.X509_digest(certificate, digest, digest_buffer, &size) == 0) return nullptr;
  length = static_cast<int>(size);
  return digest_buffer;
}

int wrenfold_async_tls_ssl_unique_channel_binding_length(SslHandle* ssl, bool is_client) {
  // Both ends must arrive at the same bytes, the client's Finished message: the client reads the
  // one it sent, the server the one it received. A size of 0 copies nothing and still returns the
  // full length.
  return static_cast<int>(is_client ? table.SSL_get_finished(ssl, nullptr, 0)
                                    : table.SSL_get_peer_finished(ssl, nullptr, 0));
}
int wrenfold_async_tls_ssl_unique_channel_binding(SslHandle* ssl, std::uint8_t* buf, int len,
                                                  bool is_client) {
  std::size_t size = static_cast<std::size_t>(len);
  // Returns the message's full length even if `len` was smaller and less was copied. `len` must
  // not be negative, as it is turned into an unsigned size.
  return static_cast<int>(is_client ? table.SSL_get_finished(ssl, buf, size)
                                    : table.SSL_get_peer_finished(ssl, buf, size));
}
int wrenfold_async_tls_rand_bytes(std::uint8_t* buf, int n) {
  // The bytes may be used only when this returns 1.
  return table.RAND_bytes(buf, n);
}
void wrenfold_async_tls_SHA1(const std::uint8_t* data, std::size_t len, std::uint8_t* out) {
  // Writes 20 bytes to `out`, which the caller provides.
  table.SHA1(data, len, out);
}

}  // namespace platform::openssl
