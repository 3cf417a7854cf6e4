// Whole agent turns against an in-process chat server on loopback.
//
// BM_TurnPrefetch/<1|0>: one reply with 8 calls of a 100 ms sleeper, run together (1) or one by
// one (0); wall time of the turn.
// BM_StepOverhead_Ours/<N>: a session holding N tool results of 10 KB; the time from the end of
// the reply that calls a 10 KB tool to the first bytes of the next request (reading the reply's
// end, the tool run, recording, step preparation, request encoding and connecting), measured by
// the server. Its counter to_last_byte_us is the time to the last byte of that request.
// BM_StepOverhead_EncodeOnly/<N>: writing the same request JSON with our writer, nothing else:
// the JSON tree of the request and its compact text, as the chat call used to send it.
// BM_StepOverhead_WriteOnly/<N>: the same body written straight from the message records
// (every message encoded again, no tree), the chat call's writer when nothing was kept.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/turn_loop.h"
#include "async/event_loop.h"
#include "async/task_group.h"
#include "bench/temp_dir.h"
#include "deepseek/client.h"
#include "testing/agent_turns.h"
#include "x/json.h"

namespace {

using agent::Session;
using agent::SessionItem;
using Clock = std::chrono::steady_clock;
using x::json::Json;

std::string sse_event(const Json& value) {
  return "data: " + x::json::to_string(value) + "\n\n";
}

std::string chunk(const Json& delta) {
  return sse_event(
      Json::object({{"id", "b"},
                    {"object", "chat.completion.chunk"},
                    {"choices", Json::array({Json::object({{"index", 0}, {"delta", delta}})})}}));
}

std::string http_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A reply calling `name` `count` times with the given arguments.
std::string calls_reply(const std::string& name, int count, const std::string& arguments) {
  Json calls = Json::array();
  for (int i = 0; i < count; ++i) {
    calls.push_back(
        Json::object({{"index", i},
                      {"id", "call-" + std::to_string(i)},
                      {"type", "function"},
                      {"function", Json::object({{"name", name}, {"arguments", arguments}})}}));
  }
  std::string body = chunk(Json::object({{"tool_calls", calls}}));
  body += sse_event(Json::object(
      {{"id", "b"}, {"choices", Json::array()}, {"usage", agent::testing::usage_json(100)}}));
  body += "data: [DONE]\n\n";
  return http_reply(body);
}

std::string text_reply(const std::string& text) {
  std::string body = chunk(Json::object({{"content", text}}));
  body += sse_event(Json::object(
      {{"id", "b"}, {"choices", Json::array()}, {"usage", agent::testing::usage_json(100)}}));
  body += "data: [DONE]\n\n";
  return http_reply(body);
}

// Answers requests with its replies in turn, one connection per request, and measures the
// gap between the end of each reply and the arrival of the request that follows it.
class ReplyServer {
 public:
  explicit ReplyServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ReplyServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/chat/completions";
  }
  // Seconds from the end of a reply to the request after it, for the replies at odd positions.
  double take_gap() {
    std::lock_guard lock(mutex_);
    return std::exchange(gap_, 0.0);
  }
  // Seconds from the end of a reply to the last byte of the request after it, summed.
  double take_gap_to_last_byte() {
    std::lock_guard lock(mutex_);
    return std::exchange(gap_to_last_byte_, 0.0);
  }
  size_t last_request_bytes() const { return last_request_bytes_; }

 private:
  void serve() {
    for (size_t index = 0;; ++index) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Clock::time_point arrived;
      size_t bytes = read_request(fd, arrived);
      Clock::time_point finished = Clock::now();
      if (index % replies_.size() != 0) {
        std::lock_guard lock(mutex_);
        gap_ += std::chrono::duration<double>(arrived - reply_end_).count();
        gap_to_last_byte_ += std::chrono::duration<double>(finished - reply_end_).count();
        last_request_bytes_ = bytes;
      }
      const std::string& reply = replies_[index % replies_.size()];
      for (size_t sent = 0; sent < reply.size();) {
        ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
      }
      reply_end_ = Clock::now();
      ::shutdown(fd, SHUT_WR);
      char drain[256];
      while (::recv(fd, drain, sizeof drain, 0) > 0) {
      }
      ::close(fd);
    }
  }

  // Reads one request (a Content-Length or a chunked body); `arrived` is when its first bytes
  // came. Only the head and the last bytes are kept.
  static size_t read_request(int fd, Clock::time_point& arrived) {
    std::string head;
    std::string tail;
    std::vector<char> buffer(1 << 20);
    size_t received = 0;
    size_t need = std::string::npos;
    bool chunked = false;
    while (true) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      if (received == 0) arrived = Clock::now();
      received += size_t(n);
      if (need == std::string::npos && !chunked) {
        head.append(buffer.data(), size_t(n));
        size_t head_end = head.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        chunked = head.find("Transfer-Encoding: chunked") != std::string::npos;
        if (!chunked) {
          size_t at = head.find("Content-Length: ");
          size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
          need = head_end + 4 + length;
        }
        tail = head.substr(head_end + 4);
      } else {
        tail.append(buffer.data(), size_t(n));
      }
      if (tail.size() > 16) tail.erase(0, tail.size() - 16);
      if (chunked && tail.size() >= 5 && tail.compare(tail.size() - 5, 5, "0\r\n\r\n") == 0) break;
      if (need != std::string::npos && received >= need) break;
    }
    return received;
  }

  std::vector<std::string> replies_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  double gap_ = 0;
  double gap_to_last_byte_ = 0;
  Clock::time_point reply_end_;
  std::atomic<size_t> last_request_bytes_{0};
};

void run_turn(const std::string& url, agent_tool::Tools tools, const Session& session) {
  async::with_event_loop(
      [&]() -> async::Async<void> {
        agent_runtime::AgentRuntime runtime(bench_support::temp_root());
        auto body = [&](async::TaskGroup<void>& group) -> async::Async<void> {
          agent::TurnOptions options;
          options.tools = tools;
          options.api_url = url;
          options.retry_attempts = 1;
          agent::AppendItem append = [](Session s, SessionItem item) -> async::Async<Session> {
            co_return s.append(std::move(item), 0);
          };
          auto turn =
              agent::run_turn_in_scope(runtime, agent_runtime::AgentTaskScope(group), "bench-key",
                                       deepseek::Model::parse("deepseek-flash"), session,
                                       halyard_protocol::Content::text_only("go"), std::nullopt,
                                       std::move(append), std::move(options));
          Session done = co_await std::move(turn);
          if (!done.last_terminal()) throw std::runtime_error("turn did not end");
        };
        co_await async::with_task_group<void>(body);
      },
      8);
}

void BM_TurnPrefetch(benchmark::State& state) {
  bool prefetch = state.range(0) != 0;
  ReplyServer server({calls_reply("sleep", 8, R"({"id":"s","ms":100})"), text_reply("ok")});
  auto log = std::make_shared<std::vector<std::string>>();
  agent_tool::Tools tools({agent::testing::sleeper_tool(log, prefetch)});
  Session session(agent_session::SessionId("bench"), "system");
  for (auto _ : state) {
    run_turn(server.url(), tools, session);
    log->clear();
  }
}
BENCHMARK(BM_TurnPrefetch)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string kTenKb(10'000, 'r');

// A session whose history holds `count` tool calls answered with 10 KB each.
Session session_with_results(int64_t count) {
  Session session(agent_session::SessionId("bench"), "system");
  session =
      session.append(agent_session::UserMessage(halyard_protocol::Content::text_only("go")), 0);
  for (int64_t i = 0; i < count; ++i) {
    std::string id = "old-" + std::to_string(i);
    session = session.append(
        agent_session::AssistantMessage("", {deepseek::ToolCall{id, "blob", "{}"}}), 0);
    session = session.append(
        agent_session::ToolResult(id, "blob", halyard_protocol::Content::text_only(kTenKb), false),
        0);
  }
  return session;
}

agent_tool::Tools blob_tools() {
  return agent_tool::Tools({agent::testing::action_tool("blob", agent_tool::respond(kTenKb))});
}

void BM_StepOverhead_Ours(benchmark::State& state) {
  ReplyServer server({calls_reply("blob", 1, "{}"), text_reply("ok")});
  Session session = session_with_results(state.range(0));
  agent_tool::Tools tools = blob_tools();
  double to_last_byte = 0;
  for (auto _ : state) {
    run_turn(server.url(), tools, session);
    state.SetIterationTime(server.take_gap());
    to_last_byte += server.take_gap_to_last_byte();
  }
  state.counters["request_bytes"] = double(server.last_request_bytes());
  state.counters["to_last_byte_us"] =
      benchmark::Counter(to_last_byte * 1e6, benchmark::Counter::kAvgIterations);
}
// A fixed count: the measured gap is a small part of a turn that sends the whole transcript
// twice, so a minimum of measured time would run for minutes.
BENCHMARK(BM_StepOverhead_Ours)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_StepOverhead_EncodeOnly(benchmark::State& state) {
  Session session = session_with_results(state.range(0) + 1);
  std::vector<deepseek::ChatMessage> messages = session.chat_messages();
  agent_tool::Tools tools = blob_tools();
  deepseek::Model model = deepseek::Model::parse("deepseek-flash");
  std::string url = "http://127.0.0.1/chat/completions";
  std::string out;
  for (auto _ : state) {
    Json body = deepseek::client::encode_chat_request_for_endpoint(
        url, model, tools.function_tools(), deepseek::ThinkingMode::Max, true, std::nullopt,
        messages);
    out = x::json::to_string(body);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["request_bytes"] = double(out.size());
}
BENCHMARK(BM_StepOverhead_EncodeOnly)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_StepOverhead_WriteOnly(benchmark::State& state) {
  Session session = session_with_results(state.range(0) + 1);
  std::vector<deepseek::ChatMessage> messages = session.chat_messages();
  agent_tool::Tools tools = blob_tools();
  deepseek::Model model = deepseek::Model::parse("deepseek-flash");
  std::string url = "http://127.0.0.1/chat/completions";
  std::string out;
  for (auto _ : state) {
    deepseek::EncodedMessages encoded(messages);
    deepseek::EncodedTools tool_forms(tools.function_tools());
    out = deepseek::client::write_chat_request_for_endpoint(url, model, tool_forms,
                                                            deepseek::ThinkingMode::Max, true,
                                                            std::nullopt, encoded, std::nullopt)
              .joined();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["request_bytes"] = double(out.size());
}
BENCHMARK(BM_StepOverhead_WriteOnly)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
