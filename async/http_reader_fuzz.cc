// Any byte sequence read as a response (head and body, gzip decoding on) either yields a body or
// fails with one of the reader's errors; never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "async/http.h"
#include "async/internal/gzip_internal.h"
#include "async/tests/memory_streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = data[0] % 16 + 1;
  std::string wire(reinterpret_cast<const char*>(data + 1), size - 1);
  memory_streams::PieceReader stream(wire, piece);
  memory_streams::run([&]() -> async::Async<void> {
    async::http::Reader reader(stream);
    try {
      for (int i = 0; i < 3; ++i) {
        async::http::Response response =
            co_await reader.read_response(true, async::http::Method::Get);
        char buffer[997];
        while (co_await reader.read(buffer, sizeof buffer) > 0) {
        }
      }
    } catch (const std::exception&) {
    }
  });
  return 0;
}
