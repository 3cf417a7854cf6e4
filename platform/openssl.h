#pragma once
// Run-time binding of the system's libssl. The library is opened with dlopen the first time TLS
// is used, so the program starts and works without it until then. Every native below is one
// indirect call through a table of function pointers filled by the loader; none may be called
// before `wrenfold_async_load_openssl` has returned 0.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;
struct x509_st;

namespace platform::openssl {

using SslHandle = ::ssl_st;
using SslCtxHandle = ::ssl_ctx_st;
using BioHandle = ::bio_st;
using CertificateHandle = ::x509_st;

// The libssl file names tried, in order.
inline constexpr const char* library_paths[] = {"libssl.so.3", "libssl.so.1.1"};

// Result codes of the loader.
inline constexpr int load_ok = 0;
inline constexpr int load_no_library = 1;
inline constexpr int load_no_version = 2;
inline constexpr int load_old_version = 3;
inline constexpr int load_missing_function = 4;

// Number of library functions the binding resolves.
inline constexpr std::size_t function_count = 54;

// Finds one exported symbol by name; null when the library lacks it.
using SymbolLookup = std::function<void*(const char* name)>;

// The version check and function resolution over any symbol source, filling a private table.
// Exposed so that the rules can be exercised without touching the process-wide table.
int check_library(const SymbolLookup& lookup, int& major, int& minor, int& fix);

// Opens the first library of `paths` that loads and resolves it into the process-wide table.
int load_library(std::span<const char* const> paths, int& major, int& minor, int& fix);

// The loader: `load_library` over `library_paths`. Codes 0 to 4 as above.
int wrenfold_async_load_openssl(int& major, int& minor, int& fix);

// Callbacks of the in-memory transport method: read and write move ciphertext between the
// engine and the transport; release drops the BIO's reference to its transport.
using BioRead = int (*)(BioHandle* bio, char* out, int n);
using BioWrite = int (*)(BioHandle* bio, const char* data, int n);
using BioRelease = void (*)(void* transport);

void wrenfold_async_init_bio_method(BioRead read, BioWrite write, BioRelease release);
BioHandle* wrenfold_async_tls_create_bio(void* transport);
void* wrenfold_async_tls_bio_get_endpoint(BioHandle* bio);
void wrenfold_async_tls_bio_set_flags(BioHandle* bio, int flags);
void wrenfold_async_tls_bio_set_shutdown(BioHandle* bio, int flag);

bool wrenfold_async_tls_ssl_ctx_is_null(SslCtxHandle* ctx);
SslCtxHandle* wrenfold_async_tls_client_ctx(bool load_default_paths);
SslCtxHandle* wrenfold_async_tls_server_ctx();
void wrenfold_async_tls_ssl_ctx_free(SslCtxHandle* ctx);
int wrenfold_async_tls_ssl_ctx_add_root_certificate(SslCtxHandle* ctx,
                                                    std::span<const std::uint8_t> der);

SslHandle* wrenfold_async_tls_ssl_new(SslCtxHandle* ctx, BioHandle* read_bio, BioHandle* write_bio);
int wrenfold_async_tls_ssl_connect(SslHandle* ssl);
int wrenfold_async_tls_ssl_accept(SslHandle* ssl);
int wrenfold_async_tls_ssl_set_host(SslHandle* ssl, const char* host);
int wrenfold_async_tls_ssl_set_sni(SslHandle* ssl, const char* host);
void wrenfold_async_tls_ssl_set_verify(SslHandle* ssl, bool verify);
int wrenfold_async_tls_ssl_use_certificate_file(SslHandle* ssl, const char* path, int type);
int wrenfold_async_tls_ssl_use_private_key_file(SslHandle* ssl, const char* path, int type);
int wrenfold_async_tls_ssl_read(SslHandle* ssl, std::uint8_t* buf, int len);
int wrenfold_async_tls_ssl_write(SslHandle* ssl, const std::uint8_t* buf, int len);
int wrenfold_async_tls_ssl_shutdown(SslHandle* ssl);
void wrenfold_async_tls_ssl_free(SslHandle* ssl);
int wrenfold_async_tls_ssl_get_error(SslHandle* ssl, int result);

unsigned long wrenfold_async_tls_peek_error_code();
// Takes the earliest code off the calling thread's error queue and formats it into buf (256
// bytes); returns the text's length.
int wrenfold_async_tls_get_error(char* buf);
// Empties the calling thread's error queue, so that the next failure names its own cause.
void clear_error_queue();
// The outcome of the peer certificate's verification (0 when it passed) and its text
// ("certificate has expired", "hostname mismatch", ...).
long wrenfold_async_tls_ssl_get_verify_result(SslHandle* ssl);
std::string wrenfold_async_tls_verify_error_string(long result);

CertificateHandle* wrenfold_async_tls_ssl_get_certificate(SslHandle* ssl, bool peer);
int wrenfold_async_tls_peer_certificate_length(CertificateHandle* certificate);
void wrenfold_async_tls_peer_certificate_blit_to(CertificateHandle* certificate, std::uint8_t* buf);
void wrenfold_async_tls_free_peer_certificate(CertificateHandle* certificate);
// The tls-server-end-point hash of a certificate in a process-wide 64-byte area, or null.
const std::uint8_t* wrenfold_async_tls_hash_server_endpoint_certificate(
    CertificateHandle* certificate, int& length);
int wrenfold_async_tls_ssl_unique_channel_binding_length(SslHandle* ssl, bool is_client);
int wrenfold_async_tls_ssl_unique_channel_binding(SslHandle* ssl, std::uint8_t* buf, int len,
                                                  bool is_client);
int wrenfold_async_tls_rand_bytes(std::uint8_t* buf, int n);
void wrenfold_async_tls_SHA1(const std::uint8_t* data, std::size_t len, std::uint8_t* out);

// Engine result codes of SSL_get_error.
inline constexpr int ssl_error_ssl = 1;
inline constexpr int ssl_error_want_read = 2;
inline constexpr int ssl_error_want_write = 3;
inline constexpr int ssl_error_syscall = 5;
inline constexpr int ssl_error_zero_return = 6;

}  // namespace platform::openssl
