/*
 * Runs the client against real servers and proxies started as local processes, and against small
 * TCP peers scripted in the test itself. The URL and host splitters are called directly; the
 * network tests run a coroutine through run_body_in_loop. A scripted peer lives in the same event
 * loop as the client, so a task group runs the two side by side. Errors are mostly caught inside
 * the coroutine, kept as text and compared with the exact message. The external tools, among them
 * nginx, tinyproxy, python3, openssl and gzip, have to be installed.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "async/http.h"
#include "async/internal/event_loop.h"
#include "async/os_error.h"
#include "async/task_group.h"
#include "async/tests/peers.h"
#include "async/timeout.h"
#include "testing/loop.h"

namespace async::http {
namespace {

using testing_support::run_body_in_loop;

TEST(ResolveUrl, Splits) {
  ResolvedUrl url = resolve_url("https://a/b?c=d#e");
  EXPECT_EQ(url.protocol, Protocol::Https);
  EXPECT_EQ(url.authority, "a");
  EXPECT_EQ(url.path, "/b?c=d#e");
  // A missing path becomes "/", which is also what lets Client::create accept a bare origin.
  EXPECT_EQ(resolve_url("http://h:8080").path, "/");
  std::string error;
  try {
    resolve_url("no scheme here");
  } catch (const URIParseError& failure) {
    error = failure.what();
  }
  EXPECT_EQ(error, "InvalidFormat");
  // "HTTPS" stands beside "ftp" because the scheme is compared with its letter case.
  for (const char* scheme : {"ftp", "HTTPS"}) {
    try {
      resolve_url(std::string(scheme) + "://x/");
      // Reached only when resolve_url did not throw.
      ADD_FAILURE() << scheme;
    } catch (const URIParseError& error) {
      EXPECT_EQ(error.kind, URIParseError::Kind::UnsupportedProtocol);
      EXPECT_EQ(std::string(error.what()), "UnsupportedProtocol(\"" + std::string(scheme) + "\")");
    }
  }
}

TEST(ResolveHost, PortSuffixRule) {
  struct Case {
    const char* authority;
    Protocol protocol;
    const char* host;
    int port;
  };
  // The host keeps whatever is not a port: "a:b:81" splits at the last colon, while "h:" and
  // "h:8a" have no valid suffix and stay whole with port 80. Leading zeros do not change the
  // value, so "00080" is 80.
  const Case cases[] = {
      {"h:8080", Protocol::Https, "h", 8080},   {"h", Protocol::Https, "h", 443},
      {"h", Protocol::Http, "h", 80},           {"h:00080", Protocol::Http, "h", 80},
      {"a:b:81", Protocol::Http, "a:b", 81},    {"h:", Protocol::Http, "h:", 80},
      {"h:8a", Protocol::Http, "h:8a", 80},     {"[::1]:8443", Protocol::Https, "[::1]", 8443},
      {"[::1]", Protocol::Https, "[::1]", 443},
  };
  for (const Case& c : cases) {
    auto [host, port] = resolve_host(c.authority, c.protocol);
    EXPECT_EQ(host, c.host) << c.authority;
    EXPECT_EQ(port, c.port) << c.authority;
  }
  // 0 lies just below the range and 65536 just above it. The twenty-digit port is refused as soon
  // as its first six digits pass 65535.
  for (const char* bad : {"h:0", "h:65536", "h:12345678901234567890"}) {
    EXPECT_THROW(resolve_host(bad, Protocol::Http), URIParseError) << bad;
  }
}

// nginx over HTTP and HTTPS with a test CA, and the test's own copy of its files.
class NginxPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificates and the served files come before nginx, which is started with their paths.
    certificates = peers::make_certificates(dir.path());
    std::filesystem::create_directories(dir / "www");
    // Numbered lines make the text 64,890 bytes in which a lost, repeated or swapped piece shows
    // up in the comparison.
    for (int i = 0; i < 3000; ++i)
      text += "line " + std::to_string(i) + " of the text\n";
    peers::write_file(dir / "www/text.txt", text);
    peers::write_file(dir / "www/blob.bin", std::string(100000, 'b'));
    nginx = std::make_unique<peers::Nginx>(dir / "nginx", dir / "www", certificates.leaf_cert,
                                           certificates.leaf_key);
    // Trusts the test CA alone, so a successful handshake means that the leaf certificate was
    // checked against it.
    root = tls::RootFile{certificates.ca_cert.string()};
  }
  // Uses the name localhost, which the certificate covers, so the name check takes part in the
  // HTTPS tests.
  std::string https_authority() const { return "localhost:" + std::to_string(nginx->https_port()); }
  std::string http_authority() const { return "127.0.0.1:" + std::to_string(nginx->http_port()); }

  // Declared first and so destroyed last: the directory is still there when nginx, which works in
  // it, is shut down.
  peers::TempDir dir;
  peers::Certificates certificates;
  std::unique_ptr<peers::Nginx> nginx;
  std::string text;
  tls::RootCertificates root;
};

TEST_F(NginxPeer, KeepAliveRequestsWithGzipChunkedAndFixedBodies) {
  run_body_in_loop([&]() -> Async<void> {
    for (Protocol protocol : {Protocol::Https, Protocol::Http}) {
      std::string authority = protocol == Protocol::Https ? https_authority() : http_authority();
      // connect takes the roots by value, so each round moves from a copy and the fixture keeps
      // its own.
      tls::RootCertificates trust = root;
      std::unique_ptr<Client> client =
          co_await Client::connect(authority, {}, protocol, nullptr, std::move(trust));
      // gzip-coded and therefore chunked: decoded on the fly.
      co_await client->request(Method::Get, "/text.txt");
      Response gzipped = co_await client->end_request();
      EXPECT_EQ(gzipped.code, 200);
      // The headers still describe the body as it was sent, although read_all returns it decoded.
      EXPECT_EQ(*gzipped.headers.find("Content-Encoding"), "gzip");
      EXPECT_EQ(*gzipped.headers.find("Transfer-Encoding"), "chunked");
      EXPECT_EQ(co_await client->read_all(), text);
      // Fixed length, on the same connection.
      co_await client->request(Method::Get, "/blob.bin");
      Response blob = co_await client->end_request();
      EXPECT_EQ(*blob.headers.find("Content-Length"), "100000");
      EXPECT_EQ((co_await client->read_all()).size(), 100000u);
      // A body left unread is skipped by the next exchange.
      co_await client->request(Method::Get, "/blob.bin");
      // Leaves 100,000 body bytes unread on purpose. The end_request of the POST below has to pass
      // over them before it can read its own head.
      co_await client->end_request();
      co_await client->request(Method::Post, "/echo?x=1");
      co_await client->write("a request body");
      Response echo = co_await client->end_request();
      // The echo names the method and the whole target, so this also shows that no bytes of the
      // blob were left in the way.
      EXPECT_EQ(co_await client->read_all(), "POST /echo?x=1\n");
      co_await client->request(Method::Head, "/blob.bin");
      Response head = co_await client->end_request();
      EXPECT_EQ(head.code, 200);
      // The answer to a HEAD ends with its head. Waiting for the length of the blob would hang
      // here.
      EXPECT_EQ(co_await client->read_all(), "");
      client->close();
      // The second close returns at once because closed_ is set; the destructor makes a third
      // call.
      client->close();
    }
  });
}

// nginx refuses an upload of a declared length over its limit with 413 before reading it, and
// closes: over TLS and plain TCP the 413 comes back instead of a broken pipe.
TEST_F(NginxPeer, EarlyRefusalOfAnUploadIsTheAnswer) {
  // 4 MiB, meant to be more than the socket buffers take in, so that the upload is still under way
  // when nginx closes.
  std::string upload(4 << 20, 'u');
  run_body_in_loop([&]() -> Async<void> {
    for (Protocol protocol : {Protocol::Https, Protocol::Http}) {
      for (bool declared : {true}) {
        std::string authority = protocol == Protocol::Https ? https_authority() : http_authority();
        tls::RootCertificates trust = root;
        HeaderMap none;
        std::unique_ptr<Client> client = co_await Client::connect(
            authority, std::move(none), protocol, nullptr, std::move(trust));
        HeaderMap length;
        // With the length in the head, nginx can refuse the upload without reading any of the
        // body.
        if (declared) length.set("Content-Length", std::to_string(upload.size()));
        co_await client->request(Method::Post, "/small/upload", length);
        // Returns normally even if the connection breaks midway: the Client holds EPIPE or
        // ECONNRESET back for end_request.
        co_await client->write(upload);
        Response response = co_await client->end_request();
        EXPECT_EQ(response.code, 413) << declared;
        std::string page = co_await client->read_all();
        // The error page repeats the code, so finding it shows that the body survived the broken
        // upload as well as the head.
        EXPECT_NE(page.find("413"), std::string::npos) << page;
        client->close();
      }
    }
  });
}

// gzip_static serves a file compressed by the gzip tool, whose header names the file (FNAME).
TEST_F(NginxPeer, FileCompressedByTheGzipToolIsDecoded) {
  std::filesystem::create_directories(dir / "www/static");
  peers::write_file(dir / "www/static/notes.txt", text);
  // -k keeps the original file next to the compressed one.
  ASSERT_EQ(peers::run({"gzip", "-k", (dir / "www/static/notes.txt").string()}, dir / "gzip.log"),
            0);
  std::string packed = peers::read_file(dir / "www/static/notes.txt.gz");
  // Byte 3 of a gzip header holds the flags, and bit 0x08 says that a file name follows. Without
  // it the test would not reach the decoder's handling of that field.
  ASSERT_NE(packed[3] & 0x08, 0);
  run_body_in_loop([&]() -> Async<void> {
    std::string url = "http://" + http_authority() + "/static/notes.txt";
    HeaderMap none;
    io::Data nothing;
    auto [response, body] =
        co_await request(std::move(url), Method::Get, std::move(none), std::move(nothing));
    EXPECT_EQ(response.code, 200);
    EXPECT_EQ(*response.headers.find("Content-Encoding"), "gzip");
    EXPECT_EQ(body, text);
  });
}

// The one-shot functions take no roots and use the system's, so the test CA comes in through
// SSL_CERT_FILE, which OpenSSL reads for its default certificate file.
TEST_F(NginxPeer, OneShotRequestsAndSystemRoots) {
  ::setenv("SSL_CERT_FILE", certificates.ca_cert.c_str(), 1);
  run_body_in_loop([&]() -> Async<void> {
    std::string url = "https://" + https_authority() + "/text.txt";
    auto [response, body] = co_await request(url, Method::Get, {}, io::Data());
    EXPECT_EQ(response.code, 200);
    EXPECT_EQ(body, text);
    // With the caller's own Accept-Encoding the body comes as sent.
    HeaderMap identity{{"Accept-Encoding", "gzip"}};
    // These headers become the connection's defaults. As Accept-Encoding is already among them,
    // the client leaves the gzip body undecoded.
    auto [raw, raw_body] = co_await request(url, Method::Get, std::move(identity), io::Data());
    EXPECT_NE(raw_body, text);
    // The two bytes that open a gzip stream.
    EXPECT_EQ(raw_body.substr(0, 2), "\x1f\x8b");
    std::string missing = "https://" + https_authority() + "/missing";
    auto [not_found, not_found_body] = co_await request(missing, Method::Get, {}, io::Data());
    EXPECT_EQ(not_found.code, 404);
    // An error status is returned like any other response and does not throw; its body goes
    // through the prefix reader instead of the bounded one.
    EXPECT_NE(not_found_body.find("404"), std::string::npos);
    // post_stream has written the head but not ended the body, so the write below still belongs to
    // the same request.
    std::unique_ptr<Client> streamed =
        co_await post_stream("https://" + https_authority() + "/echo", {});
    co_await streamed->write("streamed");
    Response echo = co_await streamed->end_request();
    EXPECT_EQ(co_await streamed->read_all(), "POST /echo\n");
    streamed->close();
  });
}

// The brackets belong in the Host header and the authority, but neither the resolver nor the
// certificate check accepts them. The request succeeds only if both were given "::1".
TEST_F(NginxPeer, Ipv6LiteralIsResolvedAndCheckedWithoutBrackets) {
  run_body_in_loop([&]() -> Async<void> {
    std::string authority = "[::1]:" + std::to_string(nginx->https_port());
    tls::RootCertificates trust = root;
    std::unique_ptr<Client> client =
        co_await Client::connect(authority, {}, Protocol::Https, nullptr, std::move(trust));
    co_await client->request(Method::Get, "/echo");
    Response response = co_await client->end_request();
    EXPECT_EQ(response.code, 200);
    EXPECT_EQ(co_await client->read_all(), "GET /echo\n");
    client->close();
  });
}

TEST_F(NginxPeer, NameMismatchFailsWithTheLibraryText) {
  run_body_in_loop([&]() -> Async<void> {
    std::string authority = "127.0.0.2:" + std::to_string(nginx->https_port());
    std::string error;
    try {
      tls::RootCertificates trust = root;
      co_await Client::connect(authority, {}, Protocol::Https, nullptr, std::move(trust));
    } catch (const tls::TlsError& failure) {
      error = failure.what();
    } catch (const os_error::OSError& failure) {
      error = failure.what();
    }
    // The certificate names 127.0.0.1 and localhost, not 127.0.0.2.
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
  });
}

TEST_F(NginxPeer, TunnelThroughTinyproxy) {
  // The first proxy forwards freely, while the second demands credentials, which the client does
  // not send.
  peers::Tinyproxy proxy(dir.path(), false, nginx->https_port());
  peers::Tinyproxy guarded(dir / "nginx", true, nginx->https_port());
  run_body_in_loop([&]() -> Async<void> {
    std::string proxy_authority = "127.0.0.1:" + std::to_string(proxy.port());
    // The connection to the proxy is an ordinary Client over plain HTTP. Moving it into the next
    // connect turns it into the transport below TLS.
    std::unique_ptr<Client> tunnel = co_await Client::connect(proxy_authority, {}, Protocol::Http);
    tls::RootCertificates trust = root;
    std::unique_ptr<Client> client = co_await Client::connect(
        https_authority(), {}, Protocol::Https, std::move(tunnel), std::move(trust));
    co_await client->request(Method::Get, "/text.txt");
    Response response = co_await client->end_request();
    EXPECT_EQ(response.code, 200);
    // The TLS session runs through the tunnel to nginx itself, so the certificate is checked
    // against localhost and not against the proxy's address.
    EXPECT_EQ(co_await client->read_all(), text);
    client->close();

    std::string guarded_authority = "127.0.0.1:" + std::to_string(guarded.port());
    std::unique_ptr<Client> refused =
        co_await Client::connect(guarded_authority, {}, Protocol::Http);
    std::string error;
    try {
      tls::RootCertificates again = root;
      co_await Client::connect(https_authority(), {}, Protocol::Https, std::move(refused),
                               std::move(again));
    } catch (const ProxyError& failure) {
      // The exception carries the proxy's whole response, so a caller can tell a demand for
      // credentials from other refusals.
      EXPECT_EQ(failure.response.code, 407);
      error = failure.what();
    }
    // rfind with position 0 tests for a prefix; the headers printed after it depend on the proxy.
    EXPECT_EQ(error.rfind("ProxyError({code: 407, reason: \"Proxy Authentication Required\"", 0),
              0u)
        << error;
  });
}

TEST(PythonPeer, Http10BodyUntilClose) {
  peers::TempDir dir;
  peers::write_file(dir / "page.txt", "served until the connection closes\n");
  // The port is chosen before the server starts, so the test has to wait until something listens
  // on it.
  int port = peers::free_port();
  // http.server answers with HTTP/1.0 by default, so this is a peer that does not keep the
  // connection open.
  peers::Process server({"python3", "-m", "http.server", std::to_string(port), "--bind",
                         "127.0.0.1", "--directory", dir.path().string()},
                        dir / "server.log");
  peers::wait_for_port(port, dir / "server.log");
  run_body_in_loop([&]() -> Async<void> {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/page.txt";
    auto [response, body] = co_await request(url, Method::Get, {}, io::Data());
    EXPECT_EQ(response.code, 200);
    EXPECT_EQ(body, "served until the connection closes\n");
  });
}

// A loopback peer that reads one request head and answers with scripted bytes, then closes.
struct ScriptedPeer {
  std::unique_ptr<socket::TcpServer> server;
  // Sent byte for byte, so a case can hold malformed or truncated HTTP.
  std::string answer;
  std::string request;

  Async<void> serve() {
    auto [connection, peer] = co_await server->accept();
    // Reads the head and nothing more. A request body stays unread in the socket, which is what
    // turns the close below into a broken upload for the client.
    std::optional<std::string> head = co_await connection->read_until("\r\n\r\n");
    // A missing head becomes an empty string, so the checks on the request fail visibly instead of
    // reading an empty optional.
    request = head.value_or("");
    co_await connection->write(answer);
    // The close matters as much as the bytes: it marks the end of a body without a length and cuts
    // a chunk short.
    connection->close();
  }
};

// Runs one GET against a peer that sends `answer`. Returns the interim codes with the final
// response and its body, and stores the request head in request_seen.
Async<std::pair<std::vector<int>, std::pair<Response, std::string>>> exchange_with(
    std::string answer, std::string& request_seen) {
  ScriptedPeer peer;
  // Port 0 lets the kernel pick a free port, which is read back from address() below.
  peer.server =
      co_await socket::TcpServer::create(socket::Addr::parse("127.0.0.1:0"), true, false, false);
  peer.answer = std::move(answer);
  std::vector<int> interim;
  std::pair<Response, std::string> result;
  co_await with_task_group([&](TaskGroup<void>& group) -> Async<void> {
    group.spawn_coroutine([&]() { return peer.serve(); }, false, false);
    std::string authority = "127.0.0.1:" + std::to_string(peer.server->address().port());
    std::unique_ptr<Client> client = co_await Client::connect(authority, {}, Protocol::Http);
    co_await client->request(Method::Get, "/");
    // Collects the codes in order of arrival; the final response is returned and does not pass
    // through this handler.
    result.first = co_await client->end_request([&](const Response& informational) -> Async<void> {
      interim.push_back(informational.code);
      co_return;
    });
    result.second = co_await client->read_all();
    client->close();
  });
  // Reached only when the exchange did not throw, so after an error the caller's string keeps its
  // old value.
  request_seen = peer.request;
  co_return std::pair{std::move(interim), std::move(result)};
}

TEST(ScriptedPeer, ByteExactEdgeCases) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<int> interim;
    int code;
    std::string body;
    std::string error;
  };
  // The first case hides an escaped quote and a semicolon in a chunk extension, which must not
  // disturb the size 4 before it. 101 ends the exchange although it is a 1xx code. The last case
  // announces nine bytes and delivers three, which has to be an error and not a short body.
  const Case cases[] = {
      {"chunk extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;a=\"x\\\"y\";b\r\nwxyz\r\n"
       "0;last\r\nX-Trailer: 1\r\n\r\n",
       {},
       200,
       "wxyz",
       ""},
      {"100 then 200",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       {100},
       200,
       "ok",
       ""},
      {"101 is final", "HTTP/1.1 101 Switching Protocols\r\n\r\n", {}, 101, "", ""},
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", {}, 0, "", "HttpVersionNotSupported(\"HTTP/2\")"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nall until the end", {}, 200, "all until the end", ""},
      {"cut inside a chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc",
       {},
       200,
       "",
       "ReaderClosed"},
  };
  for (const Case& c : cases) {
    std::string request;
    std::vector<int> interim;
    std::pair<Response, std::string> result;
    std::string error;
    run_body_in_loop([&]() -> Async<void> {
      try {
        auto outcome = co_await exchange_with(c.answer, request);
        interim = std::move(outcome.first);
        result = std::move(outcome.second);
      } catch (const std::exception& failure) {
        error = failure.what();
      }
    });
    EXPECT_EQ(error, c.error) << c.name;
    // After an error neither the result nor the request was filled in, so there is nothing more to
    // compare.
    if (!c.error.empty()) continue;
    EXPECT_EQ(interim, c.interim) << c.name;
    EXPECT_EQ(result.first.code, c.code) << c.name;
    EXPECT_EQ(result.second, c.body) << c.name;
    // The port differs on each run, so the comparison stops in front of it.
    EXPECT_EQ(request.rfind("GET / HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nUser-Agent: brindle-http-client/1.1\r\n"), std::string::npos);
    // No headers were given, so this is the value that the sender adds by itself and that switches
    // decoding on.
    EXPECT_NE(request.find("\r\nAccept-Encoding: gzip,identity"), std::string::npos);
  }
}

// A peer that answers with a body delimited by the close: the Client reads it, and the next
// request on that Client raises a typed error instead of ending the process.
TEST(ScriptedPeer, RequestAfterACloseDelimitedBodyRaises) {
  run_body_in_loop([&]() -> Async<void> {
    ScriptedPeer peer;
    peer.server =
        co_await socket::TcpServer::create(socket::Addr::parse("127.0.0.1:0"), true, false, false);
    // With neither a length nor chunked coding, the body ends where the connection does, so the
    // reader is spent afterwards.
    peer.answer = "HTTP/1.0 200 OK\r\n\r\nold style";
    co_await with_task_group([&](TaskGroup<void>& group) -> Async<void> {
      group.spawn_coroutine([&]() { return peer.serve(); }, false, false);
      std::string authority = "127.0.0.1:" + std::to_string(peer.server->address().port());
      std::unique_ptr<Client> client = co_await Client::connect(authority, {}, Protocol::Http);
      co_await client->request(Method::Get, "/");
      Response response = co_await client->end_request();
      EXPECT_EQ(response.code, 200);
      EXPECT_EQ(co_await client->read_all(), "old style");
      // request tests the reader before it sends, so the error comes from the Client's own state
      // and not from a failed write.
      EXPECT_THROW(co_await client->request(Method::Get, "/again"), ConnectionSpent);
      client->close();
    });
  });
}

// Uses the gzip tool, so the compressed input does not depend on the project's own encoder.
std::string gzip_of_zeros(size_t count) {
  std::string command = "head -c " + std::to_string(count) + " /dev/zero | gzip -c";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// A one-shot request keeps its body in memory, so the body has a bound; a small gzip bomb must
// not grow into gigabytes before anyone looks.
TEST(ScriptedPeer, OneShotBodiesAreBounded) {
  // 16 MiB of zeros, which gzip shrinks to a tiny fraction.
  std::string bomb = gzip_of_zeros(16 << 20);
  // Guards the premise: under 64 KiB packed means growing more than 256 times when decoded.
  ASSERT_LT(bomb.size(), 64u * 1024);
  struct Case {
    const char* name;
    std::string answer;
    int64_t cap;
    std::string error;
  };
  // The cap counts decoded bytes, so the bomb fails at 1 MiB although its Content-Length is below
  // 64 KiB. The two plain cases sit on either side of the limit: 4096 bytes pass a cap of 4096,
  // and 5000 do not.
  const Case cases[] = {
      {"gzip bomb",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(bomb.size()) + "\r\n\r\n" + bomb,
       1 << 20, "HttpLimitExceeded(\"body longer than 1048576 bytes\")"},
      {"plain body past the cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'x'), 4096,
       "HttpLimitExceeded(\"body longer than 4096 bytes\")"},
      {"body at the cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(4096, 'x'), 4096, ""},
      {"the default cap holds the bomb whole",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(bomb.size()) + "\r\n\r\n" + bomb,
       default_max_body_bytes, ""},
  };
  for (const Case& c : cases) {
    std::string error;
    size_t body_size = 0;
    run_body_in_loop([&]() -> Async<void> {
      ScriptedPeer peer;
      peer.server = co_await socket::TcpServer::create(socket::Addr::parse("127.0.0.1:0"), true,
                                                       false, false);
      peer.answer = c.answer;
      co_await with_task_group([&](TaskGroup<void>& group) -> Async<void> {
        group.spawn_coroutine([&]() { return peer.serve(); }, false, false);
        // Without a path the URL resolves to "/".
        std::string url = "http://127.0.0.1:" + std::to_string(peer.server->address().port());
        try {
          HeaderMap headers;
          io::Data nothing;
          auto [response, body] = co_await request(std::move(url), Method::Get, std::move(headers),
                                                   std::move(nothing), nullptr, c.cap);
          body_size = body.size();
        } catch (const HttpLimitExceeded& failure) {
          error = failure.what();
        }
      });
    });
    EXPECT_EQ(error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_GT(body_size, 0u) << c.name;
    }
  }
}

// A server that refuses an upload answers at once and closes without reading the body; our
// next write then fails with EPIPE or ECONNRESET. The answer already on the wire is what the
// caller needs, not the broken pipe.
TEST(ScriptedPeer, EarlyAnswerDuringAnUploadIsReturned) {
  // 8 MiB, well over what the peer reads before it closes, so that the client is still writing
  // when the connection goes.
  std::string upload(8 << 20, 'u');
  // The chunked round uses the one-shot call, which declares no length. The other declares it on a
  // Client, so both ways of framing the body meet the broken send.
  for (bool chunked : {true, false}) {
    int code = 0;
    std::string body;
    std::string error;
    run_body_in_loop([&]() -> Async<void> {
      ScriptedPeer peer;
      peer.server = co_await socket::TcpServer::create(socket::Addr::parse("127.0.0.1:0"), true,
                                                       false, false);
      peer.answer =
          "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
          "too large";
      co_await with_task_group([&](TaskGroup<void>& group) -> Async<void> {
        group.spawn_coroutine([&]() { return peer.serve(); }, false, false);
        std::string authority = "127.0.0.1:" + std::to_string(peer.server->address().port());
        try {
          if (chunked) {
            std::string url = "http://" + authority + "/upload";
            HeaderMap headers;
            io::Data data(upload);
            auto [response, content] =
                co_await request(std::move(url), Method::Post, std::move(headers), std::move(data));
            code = response.code;
            body = std::move(content);
          } else {
            HeaderMap none;
            std::unique_ptr<Client> client =
                co_await Client::connect(authority, std::move(none), Protocol::Http);
            HeaderMap length{{"Content-Length", std::to_string(upload.size())}};
            co_await client->request(Method::Put, "/upload", length);
            // The failure stays inside the Client at this point; end_request finds the 413 and
            // returns it in place of the error.
            co_await client->write(upload);
            Response response = co_await client->end_request();
            code = response.code;
            body = co_await client->read_all();
            client->close();
          }
        } catch (const std::exception& failure) {
          error = failure.what();
        }
      });
    });
    // The text must be empty: a broken pipe that reached the caller would show here.
    EXPECT_EQ(error, "") << chunked;
    EXPECT_EQ(code, 413) << chunked;
    EXPECT_EQ(body, "too large") << chunked;
  }
}

// A body delimited by the end of the connection is whole over TLS only when the peer ends with
// its close alert; a bare end of the connection there is a truncation.
TEST(SServerPeer, CloseDelimitedBodyOverTlsNeedsTheCloseAlert) {
  peers::TempDir dir;
  peers::Certificates certificates = peers::make_certificates(dir.path());
  for (bool clean : {true, false}) {
    int port = peers::free_port();
    std::vector<std::string> argv = {"openssl",  "s_server",
                                     "-accept",  std::to_string(port),
                                     "-cert",    certificates.leaf_cert.string(),
                                     "-key",     certificates.leaf_key.string(),
                                     "-naccept", "1"};
    // -www answers with a page of its own, delimited by the close, and sends its close alert.
    if (clean) argv.push_back("-www");
    // The log of the previous round already holds "ACCEPT", so keeping it would end the wait
    // before the new server listens.
    std::filesystem::remove(dir / "s_server.log");
    peers::Process server(argv, dir / "s_server.log", true);
    peers::wait_for_log(dir / "s_server.log", "ACCEPT");
    std::string body;
    std::string error;
    run_body_in_loop([&]() -> Async<void> {
      tls::RootCertificates trust = tls::RootFile{certificates.ca_cert.string()};
      HeaderMap none;
      std::string authority = "localhost:" + std::to_string(port);
      std::unique_ptr<Client> client = co_await Client::connect(
          std::move(authority), std::move(none), Protocol::Https, nullptr, std::move(trust));
      co_await client->request(Method::Get, "/");
      // Without -www, s_server sends its standard input to the client, so the test writes the
      // response by hand. It has no length, so its body runs until the close.
      if (!clean) server.write_stdin("HTTP/1.0 200 OK\r\n\r\npartial");
      Response response = co_await client->end_request();
      EXPECT_EQ(response.code, 200);
      try {
        if (!clean) {
          // Takes the seven bytes of "partial" before the kill, since a reset could discard data
          // that has not been read yet.
          body = co_await client->read_exactly(7);
          // Killed only once it has read our request: a kill with unread bytes in its socket
          // would end the connection with a reset instead of a bare end.
          peers::wait_for_log(dir / "s_server.log", "GET / HTTP/1.1");
          // SIGKILL leaves the process no chance to send close_notify, so the kernel alone ends
          // the connection.
          server.kill(SIGKILL);
        }
        // In the killed round this has to throw, which leaves `body` as it was.
        body += co_await client->read_all();
      } catch (const tls::TlsError& failure) {
        error = failure.what();
      } catch (const os_error::OSError& failure) {
        // The killed peer's kernel may answer with a reset instead of a plain end: an error too.
        error = failure.error_number == ECONNRESET ? "reset" : failure.what();
      }
      client->close();
    });
    if (clean) {
      EXPECT_EQ(error, "");
      EXPECT_NE(body.find("<HTML>"), std::string::npos) << body;
    } else {
      EXPECT_EQ(body, "partial");
      // A reset is accepted as it stands; with a plain end of the connection the exact truncation
      // message is required.
      if (error != "reset") {
        EXPECT_EQ(error,
                  "TlsError(\"body truncated: the connection ended without a TLS close_notify\")");
      }
    }
  }
}

// The iterator has a descriptor of its own open while it counts. It is part of each count, so it
// cancels out when two are compared.
int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// A loopback listener whose accept queue is full: a further connect waits for an answer that
// does not come (the kernel drops the SYN), which is what a dead address looks like.
struct FullListener {
  int listener = -1;
  // Kept open for the life of the listener, since closing them could free places in the queue.
  std::vector<int> fillers;
  int port = 0;

  FullListener() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 0);
    // The bind used port 0, so the port the kernel chose has to be read back before anything can
    // connect.
    socklen_t length = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
    // On Linux a backlog of 0 still leaves room for one connection, so several are started. The
    // sockets are non-blocking, so connect returns at once even for those that get no answer.
    for (int i = 0; i < 3; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers.push_back(fd);
    }
    // Gives the kernel time to finish the handshakes that fill the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~FullListener() {
    for (int fd : fillers)
      ::close(fd);
    ::close(listener);
  }
};

// A deadline at each stage of opening a connection and reading an answer (connect, TLS
// handshake, response head, CONNECT through a proxy) ends the attempt and leaves no descriptor.
TEST(ScriptedPeer, DeadlinesLeaveNoDescriptorOpen) {
  enum class Stage { Connect, Handshake, Head, ProxyConnect };
  for (Stage stage : {Stage::Connect, Stage::Handshake, Stage::Head, Stage::ProxyConnect}) {
    // Created before the first count, so its descriptors appear in both counts.
    FullListener full;
    int before = 0, after = 0;
    bool timed_out = false;
    std::string error;
    run_body_in_loop([&]() -> Async<void> {
      // A peer that accepts and then says nothing.
      std::unique_ptr<socket::TcpServer> silent = co_await socket::TcpServer::create(
          socket::Addr::parse("127.0.0.1:0"), true, false, false);
      // Holding the accepted connections keeps them open; dropping one would show the client a
      // closed connection instead of silence.
      std::vector<std::unique_ptr<socket::Tcp>> accepted;
      std::string silent_authority = "127.0.0.1:" + std::to_string(silent->address().port());
      co_await with_task_group([&](TaskGroup<void>& group) -> Async<void> {
        // This loop has no end of its own; return_immediately below is what lets the group finish
        // with it still waiting in accept.
        group.spawn_bg(
            [&]() -> Async<void> {
              for (;;) {
                auto [connection, peer] = co_await silent->accept();
                accepted.push_back(std::move(connection));
              }
            },
            true);
        // Counted once the silent server exists, so a difference later comes from the attempt,
        // apart from the accepted ends.
        before = open_descriptors();
        try {
          auto attempt = co_await with_timeout_opt(300, [&]() -> Async<void> {
            HeaderMap none;
            switch (stage) {
              case Stage::Connect: {
                std::string authority = "127.0.0.1:" + std::to_string(full.port);
                // Waits in the TCP connect itself, as the full queue leaves it unanswered.
                co_await Client::connect(std::move(authority), std::move(none), Protocol::Http);
                break;
              }
              case Stage::Handshake: {
                std::string authority = silent_authority;
                // The TCP connect succeeds and the client then waits for a server hello, so the
                // socket already belongs to a half-built Client when the deadline comes.
                co_await Client::connect(std::move(authority), std::move(none), Protocol::Https);
                break;
              }
              case Stage::Head: {
                std::string authority = silent_authority;
                std::unique_ptr<Client> client =
                    co_await Client::connect(std::move(authority), std::move(none), Protocol::Http);
                co_await client->request(Method::Get, "/");
                // The request has gone out and the wait is for the first byte of the response
                // head.
                co_await client->end_request();
                break;
              }
              case Stage::ProxyConnect: {
                std::string proxy_authority = silent_authority;
                HeaderMap proxy_headers;
                std::unique_ptr<Client> proxy = co_await Client::connect(
                    std::move(proxy_authority), std::move(proxy_headers), Protocol::Http);
                std::string authority = "localhost:443";
                // The wait is for the answer to CONNECT, while the inner connect owns the proxy
                // Client. Ending the attempt must close that connection too.
                co_await Client::connect(std::move(authority), std::move(none), Protocol::Https,
                                         std::move(proxy));
                break;
              }
            }
          });
          // An empty result means that the deadline ended the attempt; one that finished in time
          // would hold a value.
          timed_out = !attempt;
        } catch (const std::exception& failure) {
          error = failure.what();
        }
        // The silent peer's own ends of the connections stay open until the end.
        after = open_descriptors() - int(accepted.size());
        group.return_immediately();
      });
      for (auto& connection : accepted)
        connection->close();
      silent->close();
    });
    // The printed error separates an attempt that failed early from one that ran to completion.
    EXPECT_TRUE(timed_out) << int(stage) << ": " << error;
    EXPECT_EQ(after, before) << int(stage);
  }
}

TEST(Client, CreateNeedsAnOriginUrl) {
  run_body_in_loop([&]() -> Async<void> {
    // The first URL has a path other than "/" and the second has no "://". Both are refused before
    // dialling, so nothing needs to listen on port 9.
    for (const char* url : {"https://127.0.0.1:9/api", "127.0.0.1:9"}) {
      std::string error;
      try {
        co_await Client::create(url);
      } catch (const URIParseError& failure) {
        error = failure.what();
      }
      EXPECT_EQ(error, "InvalidFormat") << url;
    }
  });
}

TEST(Client, UnsafeRequestTextIsRefusedBeforeConnecting) {
  run_body_in_loop([&]() -> Async<void> {
    HeaderMap plain;
    // The map refuses the value at once, so the line break does not get as far as a request.
    EXPECT_THROW(plain.set("X-Api-Key", "k\r\nX-Evil: 1"), InvalidHeaderField);
    // The authority becomes the Host value, where the text after the line break would form a
    // header of its own. Setting Host raises before the connect, so a refused connection cannot be
    // the error seen here.
    EXPECT_THROW(co_await Client::connect("127.0.0.1:9\r\nX: y", std::move(plain), Protocol::Http),
                 InvalidHeaderField);
    std::string bad_url = "http://127.0.0.1:9/a\r\nb";
    // The path is checked before the connection is opened; dialling first would bring out a
    // connection error of another type.
    EXPECT_THROW(co_await request(bad_url, Method::Get, {}, io::Data()), InvalidRequestText);
  });
}

}  // namespace
}  // namespace async::http
