#include "async/tls.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "async/internal/event_loop.h"
#include "async/os_error.h"
#include "async/socket.h"
#include "async/tests/peers.h"
#include "testing/loop.h"

namespace async::tls {
namespace {

using testing_support::run_body_in_loop;

// One directory with a CA, leaves, a web root and nginx serving them.
class TlsPeers : public ::testing::Test {
 protected:
  // The certificates and the web root are made first because nginx is handed their paths.
  void SetUp() override {
    certificates = peers::make_certificates(dir.path());
    std::filesystem::create_directories(dir / "www");
    peers::write_file(dir / "www/hello.txt", "hello over tls\n");
    nginx = std::make_unique<peers::Nginx>(dir / "nginx", dir / "www", certificates.leaf_cert,
                                           certificates.leaf_key);
  }

  // A GET of /hello.txt over a fresh TLS connection to nginx; the status line.
  Async<std::string> fetch(const std::optional<std::string>& host,
                           const std::optional<RootCertificates>& root) {
    // Declared before tls and so destroyed after it: the TLS stream reads and writes through this
    // socket.
    std::unique_ptr<socket::Tcp> tcp =
        co_await socket::Tcp::connect_to_host("127.0.0.1", nginx->https_port());
    std::unique_ptr<Tls> tls = co_await Tls::client(*tcp, true, host, true, root);
    co_await tls->write("GET /hello.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::optional<std::string> status = co_await tls->read_until("\r\n");
    // The request asks for Connection: close, so the server ends the stream and read_all can
    // return.
    std::string rest = co_await tls->read_all();
    EXPECT_NE(rest.find("hello over tls"), std::string::npos);
    tls->close();
    // The second close has to do nothing, since the first one already freed the engine objects.
    tls->close();
    tcp->close();
    co_return status.value_or("");
  }

  // Members are destroyed in reverse order, so nginx goes before the directory that holds its
  // files.
  peers::TempDir dir;
  peers::Certificates certificates;
  std::unique_ptr<peers::Nginx> nginx;
};

TEST_F(TlsPeers, HandshakeWithARootFile) {
  // Arguments are made outside the co_await expressions: g++ 12 destroys class temporaries
  // made inside one twice.
  std::optional<RootCertificates> root = RootFile{certificates.ca_cert.string()};
  std::optional<std::string> by_name = "localhost", by_address = "127.0.0.1";
  run_body_in_loop([&]() -> Async<void> {
    EXPECT_EQ(co_await fetch(by_name, root), "HTTP/1.1 200 OK");
    EXPECT_EQ(co_await fetch(by_address, root), "HTTP/1.1 200 OK");
  });
}

// The shared client context is made once and then kept, so the variable is set before the first
// fetch.
TEST_F(TlsPeers, SystemRootsFollowSslCertFile) {
  ::setenv("SSL_CERT_FILE", certificates.ca_cert.c_str(), 1);
  std::optional<std::string> host = "localhost";
  // fetch passes verify as true, so an absent root also ends up as SystemRoots, and both fetches
  // use the shared context.
  std::optional<RootCertificates> none, system = SystemRoots{};
  run_body_in_loop([&]() -> Async<void> {
    EXPECT_EQ(co_await fetch(host, none), "HTTP/1.1 200 OK");
    // The shared context stays usable after an attempt to free it.
    free_ctx(client_ctx());
    EXPECT_EQ(co_await fetch(host, system), "HTTP/1.1 200 OK");
  });
}

TEST_F(TlsPeers, VerificationFailuresCarryTheLibraryText) {
  run_body_in_loop([&]() -> Async<void> {
    struct Case {
      const char* name;
      std::optional<std::string> host;
      std::optional<RootCertificates> root;
      std::string error;
    };
    // The first two cases fail in the handshake, the third before a context is chosen, and the
    // last while the root file is read. The closing quote and parenthesis in the expected texts
    // pin the match to the end of what().
    const Case cases[] = {
        {"name mismatch", "wrong.example", RootFile{certificates.ca_cert.string()},
         "certificate verify failed (hostname mismatch)\")"},
        {"unknown issuer", "localhost", RootFile{certificates.self_signed_cert.string()},
         "certificate verify failed (unable to get local issuer certificate)\")"},
        {"no host name", std::nullopt, RootFile{certificates.ca_cert.string()},
         "TlsError(\"certificate verification requires a host name\")"},
        {"missing root file", "localhost", RootFile{(dir / "absent.pem").string()}, "ENOENT"},
    };
    for (const Case& c : cases) {
      std::string error;
      try {
        co_await fetch(c.host, c.root);
      } catch (const TlsError& failure) {
        error = failure.what();
      } catch (const os_error::OSError& failure) {
        // A missing file surfaces as an OSError, not a TlsError; naming it here lets one
        // comparison serve all cases.
        error = failure.error_number == ENOENT ? "ENOENT" : failure.what();
      }
      // If the fetch unexpectedly succeeds, error stays empty and the search fails, so the case is
      // reported.
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
  });
}

// Against the system's roots (here the Debian bundle, which holds neither our CA nor the
// self-signed certificate) and against our CA: the verification result names the cause.
TEST_F(TlsPeers, VerificationResultNamesTheCause) {
  struct Case {
    const char* name;
    std::filesystem::path cert, key;
    std::optional<RootCertificates> root;
    std::string error;
  };
  // The expired certificate appears twice on purpose. With an unknown issuer the issuer is
  // reported, and only with its own CA as root does the expiry show.
  const Case cases[] = {
      {"self-signed against system roots", certificates.self_signed_cert,
       certificates.self_signed_key, SystemRoots{},
       "certificate verify failed (self-signed certificate)\")"},
      {"expired against system roots", certificates.expired_cert, certificates.expired_key,
       SystemRoots{}, "certificate verify failed (unable to get local issuer certificate)\")"},
      {"expired against its own CA", certificates.expired_cert, certificates.expired_key,
       RootFile{certificates.ca_cert.string()},
       "certificate verify failed (certificate has expired)\")"},
  };
  ::unsetenv("SSL_CERT_FILE");
  // Every case gets its own server on a free port; -naccept 1 makes that server stop after one
  // connection.
  for (const Case& c : cases) {
    int port = peers::free_port();
    peers::Process server({"openssl", "s_server", "-accept", std::to_string(port), "-cert",
                           c.cert.string(), "-key", c.key.string(), "-naccept", "1"},
                          dir / "s_server.log", true);
    // The server prints ACCEPT once it is listening; a connection made earlier could be refused.
    peers::wait_for_log(dir / "s_server.log", "ACCEPT");
    std::optional<std::string> host = "localhost";
    std::optional<RootCertificates> root = c.root;
    std::string error;
    run_body_in_loop([&]() -> Async<void> {
      std::unique_ptr<socket::Tcp> tcp = co_await socket::Tcp::connect_to_host("127.0.0.1", port);
      try {
        // The handshake runs inside this call, so a verification failure is thrown here and no
        // connection comes back.
        co_await Tls::client(*tcp, true, host, true, root);
      } catch (const TlsError& failure) {
        error = failure.what();
      }
      tcp->close();
    });
    server.stop();
    // The next case waits on the same file name, and an old ACCEPT line would end that wait before
    // its server listens.
    std::filesystem::remove(dir / "s_server.log");
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
}

TEST_F(TlsPeers, NoVerifyAcceptsASelfSignedServer) {
  int port = peers::free_port();
  peers::Process server({"openssl", "s_server", "-accept", std::to_string(port), "-cert",
                         certificates.self_signed_cert.string(), "-key",
                         certificates.self_signed_key.string(), "-www", "-naccept", "1"},
                        dir / "s_server.log");
  peers::wait_for_log(dir / "s_server.log", "ACCEPT");
  std::optional<std::string> host = "localhost";
  run_body_in_loop([&]() -> Async<void> {
    std::unique_ptr<socket::Tcp> tcp = co_await socket::Tcp::connect_to_host("127.0.0.1", port);
    // verify is false and no root is given, which selects NoVerify; the host is still used for the
    // server name sent to the peer.
    std::unique_ptr<Tls> tls = co_await Tls::client(*tcp, false, host, true);
    co_await tls->write("GET / HTTP/1.0\r\n\r\n");
    // -www answers and then sends its close alert: the read ends, ours goes out once.
    std::string page = co_await tls->read_all();
    EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u);
    char byte;
    // A read after the end must give 0 again, not an error.
    EXPECT_EQ(co_await tls->read(&byte, 1), 0);
    // The read that met the peer's close alert has already run shutdown, so this call returns at
    // once.
    co_await tls->shutdown();
    tls->close();
    tcp->close();
  });
}

TEST_F(TlsPeers, AbruptCloseEndsTheStreamAfterTheLastRecord) {
  int port = peers::free_port();
  peers::Process server(
      {"openssl", "s_server", "-accept", std::to_string(port), "-cert",
       certificates.leaf_cert.string(), "-key", certificates.leaf_key.string(), "-naccept", "1"},
      dir / "s_server.log", true);
  peers::wait_for_log(dir / "s_server.log", "ACCEPT");
  std::optional<std::string> host = "localhost";
  std::optional<RootCertificates> root = RootFile{certificates.ca_cert.string()};
  run_body_in_loop([&]() -> Async<void> {
    std::unique_ptr<socket::Tcp> tcp = co_await socket::Tcp::connect_to_host("127.0.0.1", port);
    std::unique_ptr<Tls> tls = co_await Tls::client(*tcp, true, host, true, root);
    server.write_stdin("last words\n");
    EXPECT_EQ(co_await tls->read_until("\n"), "last words");
    // SIGKILL gives the server no chance to send a close alert, so the stream can only end because
    // the transport did.
    server.kill(SIGKILL);
    char byte;
    EXPECT_EQ(co_await tls->read(&byte, 1), 0);
    // An end without an alert does not call shutdown from the read. This is therefore the first
    // call, and check_open finds the transport closed.
    EXPECT_THROW(co_await tls->shutdown(), ConnectionClosed);
    tls->close();
    tcp->close();
  });
}

TEST(PemCertificates, Decoding) {
  const std::string body = "TUlJQgo=";  // any base64 serves: the DER is not examined here
  // The junk in front has no end line and is skipped. The two bodies use CRLF and LF line ends,
  // and both kinds of white space are ignored by the decoder.
  EXPECT_EQ(decode_pem_certificates("junk before\r\n-----BEGIN CERTIFICATE-----\r\n" + body +
                                    "\r\n-----END CERTIFICATE-----\r\n-----BEGIN "
                                    "CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n")
                .size(),
            2u);
  try {
    decode_pem_certificates("no certificate here");
    // Reached only if nothing was thrown.
    ADD_FAILURE();
  } catch (const TlsError& error) {
    EXPECT_EQ(error.message, "no PEM certificate found in custom root certificate file");
  }
  try {
    // '*' is outside the base64 alphabet, so the error is about a bad certificate and not about a
    // missing one.
    decode_pem_certificates("-----BEGIN CERTIFICATE-----\nQU*D\n-----END CERTIFICATE-----\n");
    ADD_FAILURE();
  } catch (const TlsError& error) {
    EXPECT_EQ(error.message, "invalid PEM certificate in custom root certificate file");
  }
  // what() wraps the message as a string literal, so its inner quotes come out escaped.
  EXPECT_STREQ(TlsError("a \"quoted\" text").what(), "TlsError(\"a \\\"quoted\\\" text\")");
}

}  // namespace
}  // namespace async::tls
