// One streamed chat reply of 100,000 content deltas over loopback: our SSE reading and reply
// assembly (Ours) against reading the same bytes through our HTTP client without decoding them
// (RawRead).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "async/event_loop.h"
#include "async/http.h"
#include "bench/temp_dir.h"
#include "deepseek/client.h"
#include "tests/fake_chat/fake_chat_server.h"

namespace {

constexpr int kDeltas = 100'000;

// A repeating script whose one reply is rendered once by the fake and then sent as is.
std::unique_ptr<fake_chat::Server> start_server() {
  std::string script =
      R"({"replies": [{"sse": [{"repeat": {"count": )" + std::to_string(kDeltas) +
      R"(, "events": [{"content": "token "}]}}], "cache": true}], "repeat": true})";
  return std::make_unique<fake_chat::Server>(script, bench_support::temp_root());
}

deepseek::client::Client make_client(const fake_chat::Server& server) {
  return deepseek::client::Client("bench-key", deepseek::ThinkingMode::No,
                                  {.model = deepseek::Model::parse("deepseek-flash"),
                                   .api_url = server.url(),
                                   .retry_attempts = 1});
}

// Reads one reply's body through the HTTP client without looking at it; returns its size.
async::Async<int64_t> raw_read(const std::string& url) {
  async::http::HeaderMap headers;
  headers.set("Content-Type", "application/json");
  headers.set("Accept-Encoding", "identity");
  auto http = co_await async::http::post_stream(url, std::move(headers));
  co_await http->write(std::string_view("{}"));
  co_await http->end_request();
  int64_t bytes = 0;
  for (;;) {
    auto chunk = co_await http->read_some();
    if (!chunk) break;
    bytes += int64_t(chunk->size());
  }
  http->close();
  co_return bytes;
}

void BM_SseStream_Ours(benchmark::State& state) {
  auto server = start_server();
  deepseek::client::Client client = make_client(*server);
  std::vector<deepseek::ChatMessage> messages{
      {deepseek::Role::user(), deepseek::Content::of_text("go")}};
  int64_t deltas = 0, body_bytes = 0;
  deepseek::client::StreamHandler handler{[&](std::string) -> async::Async<void> {
                                            ++deltas;
                                            co_return;
                                          },
                                          [](std::string) -> async::Async<void> { co_return; }};
  async::with_event_loop(
      [&]() -> async::Async<void> {
        body_bytes = co_await raw_read(server->url());  // the same bytes each time
        for (auto _ : state) {
          auto reply = co_await client.chat(messages, {}, std::nullopt, std::nullopt, &handler);
          benchmark::DoNotOptimize(reply.content.data());
        }
      },
      4);
  if (deltas != int64_t(state.iterations()) * kDeltas) state.SkipWithError("deltas lost");
  state.SetItemsProcessed(deltas);
  state.SetBytesProcessed(int64_t(state.iterations()) * body_bytes);
}
BENCHMARK(BM_SseStream_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SseStream_RawRead(benchmark::State& state) {
  auto server = start_server();
  int64_t body_bytes = 0;
  async::with_event_loop(
      [&]() -> async::Async<void> {
        co_await raw_read(server->url());  // the fake renders the reply on first use
        for (auto _ : state)
          body_bytes += co_await raw_read(server->url());
      },
      4);
  // Items are the deltas the same bytes carry, so the two rates compare directly.
  state.SetItemsProcessed(int64_t(state.iterations()) * kDeltas);
  state.SetBytesProcessed(body_bytes);
}
BENCHMARK(BM_SseStream_RawRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
