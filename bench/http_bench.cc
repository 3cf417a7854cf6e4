// Downloading a 256 MiB chunked body from one loopback server: our HTTP client against libcurl,
// in plain HTTP and through TLS. The server runs on its own thread with blocking sockets (and
// libssl linked here), so both clients face the same peer. Each benchmark also reports the peak
// resident memory of one download run in a forked child.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "async/event_loop.h"
#include "async/http.h"
#include "bench/temp_dir.h"

namespace {

// The body is a whole number of chunks, 268435456 / 65536 = 4096. The server counts what it has
// sent in full chunks, so its loop stops exactly at body_size and run() can demand an exact byte
// count from either client. If body_size were not a multiple of chunk_size, the last chunk would
// overshoot and each download would be reported as short.
constexpr int64_t body_size = int64_t{256} << 20;
constexpr size_t chunk_size = 64 * 1024;

struct Certificate {
  std::string dir, cert, key;
};

// Made on the first call and shared afterwards. The certificate is self-signed, so the one file
// serves both as the server's identity and as the root the two clients are told to trust. If
// openssl fails, the throw leaves the static unset and the next call tries again.
const Certificate& certificate() {
  static Certificate made = [] {
    std::string dir = bench_support::temp_dir("halyard-http-bench");
    Certificate c{dir, dir + "/cert.pem", dir + "/key.pem"};
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
        c.key + "' -out '" + c.cert +
        "' -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
        ">/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
    return c;
  }();
  return made;
}

// Answers every request on a connection with the chunked body, until the peer closes.
class ChunkedServer {
 public:
  explicit ChunkedServer(bool tls) : tls_(tls) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    // Binding with port 0 lets the kernel pick a free port; getsockname reads back which one.
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    if (tls_) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_file(ctx_, certificate().cert.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx_, certificate().key.c_str(), SSL_FILETYPE_PEM);
    }
    chunk_ = std::string(chunk_size, 'x');
    // Started last, because serve() uses the listener and its connection threads use ctx_ and
    // chunk_. The socket is already listening, so a client may connect as soon as the constructor
    // returns.
    thread_ = std::thread([this] { serve(); });
  }
  ~ChunkedServer() {
    // Set before the shutdown, which wakes the blocked accept4 so that join() can return.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    if (ctx_) SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Without this, the short size line and CR LF writes around each chunk could be held back
      // waiting for acknowledgements.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([this, fd] { serve_connection(fd); }).detach();
    }
  }

  void serve_connection(int fd) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    // Repeats partial writes until everything is out, and returns false once the peer is gone. On
    // the plain path MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE
    // that would end the process.
    auto send_all = [&](const char* data, size_t size) {
      while (size > 0) {
        ssize_t n = ssl ? SSL_write(ssl, data, static_cast<int>(size))
                        : ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
      }
      return true;
    };
    std::string request;
    char buffer[4096];
    while (true) {
      ssize_t n = ssl ? SSL_read(ssl, buffer, sizeof buffer) : ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
      // A request head may arrive over several reads, so bytes gather until the blank line. The
      // clear() below also drops anything after it, which relies on clients that send no body and
      // wait for each response.
      if (request.find("\r\n\r\n") == std::string::npos) continue;
      request.clear();
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
          "Transfer-Encoding: chunked\r\n\r\n";
      if (!send_all(head.data(), head.size())) break;
      char size_line[32];
      // The size is in hex and leaves out the CR LF after the data: 65536 gives "10000\r\n", 7
      // bytes.
      int size_length = std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk_size);
      bool ok = true;
      for (int64_t sent = 0; ok && sent < body_size; sent += chunk_size) {
        ok = send_all(size_line, static_cast<size_t>(size_length)) &&
             send_all(chunk_.data(), chunk_.size()) && send_all("\r\n", 2);
      }
      // The zero-length chunk ends the body, and the connection then waits for another request.
      if (!ok || !send_all("0\r\n\r\n", 5)) break;
    }
    if (ssl) SSL_free(ssl);
    ::close(fd);
  }

  bool tls_;
  int listener_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::string chunk_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The first call starts both servers, whichever one it asks for, so even a plain run creates the
// certificate.
ChunkedServer& server(bool tls) {
  static ChunkedServer plain(false);
  static ChunkedServer secure(true);
  return tls ? secure : plain;
}

int64_t download_ours(bool tls) {
  int64_t total = 0;
  async::with_event_loop(
      [&]() -> async::Async<void> {
        using namespace async::http;
        std::string authority =
            (tls ? "localhost:" : "127.0.0.1:") + std::to_string(server(tls).port());
        async::tls::RootCertificates root = async::tls::RootFile{certificate().cert};
        std::unique_ptr<Client> client = co_await Client::connect(
            authority, {}, tls ? Protocol::Https : Protocol::Http, nullptr, std::move(root));
        co_await client->request(Method::Get, "/");
        Response response = co_await client->end_request();
        std::unique_ptr<char[]> buffer(new char[256 * 1024]);
        while (true) {
          int32_t n = co_await client->read(buffer.get(), 256 * 1024);
          // Zero marks the end of the body.
          if (n == 0) break;
          total += n;
        }
        client->close();
      },
      4);
  return total;
}

// libcurl aborts the transfer if the callback returns anything but the full byte count.
size_t discard(char*, size_t size, size_t count, void* total) {
  *static_cast<int64_t*>(total) += static_cast<int64_t>(size * count);
  return size * count;
}

int64_t download_curl(bool tls) {
  int64_t total = 0;
  CURL* curl = curl_easy_init();
  std::string url =
      (tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(server(tls).port()) + "/";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &total);
  curl_easy_setopt(curl, CURLOPT_CAINFO, certificate().cert.c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip,identity");
  // -1 can never equal body_size, so run() reports a failed transfer as an error.
  if (curl_easy_perform(curl) != CURLE_OK) total = -1;
  curl_easy_cleanup(curl);
  return total;
}

// Peak resident memory, in MiB, of a child that runs one download.
double peak_memory_mib(int64_t (*download)(bool), bool tls) {
  // Only the forking thread exists in the child; the parent's server threads answer its download.
  // Leaving through _exit skips the static destructors, which would try to join a server thread
  // the child does not have.
  pid_t child = ::fork();
  if (child == 0) {
    download(tls);
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  // Linux gives ru_maxrss in KiB, so 20480 becomes 20 MiB. It covers the whole child process, not
  // just the download's own buffers.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void run(benchmark::State& state, int64_t (*download)(bool), bool tls) {
  // Starts the servers before timing begins and before the fork in peak_memory_mib, so that the
  // parent owns them.
  server(tls);
  for (auto _ : state) {
    int64_t total = download(tls);
    if (total != body_size) {
      state.SkipWithError("short download");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * body_size);
  state.counters["peak_rss_mib"] = peak_memory_mib(download, tls);
}

void BM_HttpDownload_Ours(benchmark::State& state) {
  run(state, download_ours, false);
}
void BM_HttpDownload_Curl(benchmark::State& state) {
  run(state, download_curl, false);
}
void BM_TlsDownload_Ours(benchmark::State& state) {
  run(state, download_ours, true);
}
void BM_TlsDownload_Curl(benchmark::State& state) {
  run(state, download_curl, true);
}

// Wall time is used because the body is produced on other threads, and waiting for it would not
// show in this thread's CPU time.
BENCHMARK(BM_HttpDownload_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpDownload_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TlsDownload_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TlsDownload_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
