// Chunked bodies: any bytes after a chunked head decode to a body or fail cleanly, and a body
// encoded by the writer decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "async/http.h"
#include "async/internal/gzip_internal.h"
#include "async/tests/memory_streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = data[0] % 8 + 1;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  memory_streams::PieceReader raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + input,
                                  piece);
  memory_streams::RecordingWriter encoded;
  memory_streams::run([&]() -> async::Async<void> {
    try {
      async::http::Reader reader(raw);
      co_await reader.read_response(false, async::http::Method::Get);
      co_await reader.read_all();
    } catch (const std::exception&) {
    }
    async::http::Sender sender(encoded, {});
    co_await sender.send_request(async::http::Method::Post, "/", {});
    co_await sender.write(input);
    co_await sender.end_body();
  });
  // Round trip: the request body framed by the writer reads back unchanged.
  std::string framed = input.empty() ? std::string("0\r\n\r\n")
                                     : encoded.text.substr(encoded.text.find("\r\n\r\n") + 4);
  memory_streams::PieceReader back("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + framed,
                                   piece);
  std::string decoded;
  memory_streams::run([&]() -> async::Async<void> {
    async::http::Reader reader(back);
    co_await reader.read_response(false, async::http::Method::Get);
    decoded = co_await reader.read_all();
  });
  if (decoded != input) __builtin_trap();
  return 0;
}
