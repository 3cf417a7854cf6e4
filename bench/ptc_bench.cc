// Host overhead of one script tool call through the loopback endpoint: a no-op program-callable
// tool called by an in-process raw HTTP client (new connection per call, as scripts do) against
// the same tool called directly through execute_tool_call; four concurrent clients; and the
// per-call cost with 0, 256 and 1,000 entries already in the program's trace (it must stay
// flat).
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_tool/ptc/server.h"
#include "agent_tool/tools.h"
#include "async/event_loop.h"
#include "async/socket.h"
#include "async/task_group.h"

namespace {

using agent_tool::Json;
using agent_tool::ptc::Program;
using agent_tool::ptc::Service;
using async::Async;

agent_tool::Tools noop_tools() {
  agent_tool::AgentToolDefinition tool;
  tool.name = "noop";
  tool.description = "does nothing";
  tool.parameters = Json::object({{"type", "object"}});
  tool.executor =
      agent_tool::ToolExecutor::sync([](const Json&) { return agent_tool::respond("ok"); });
  tool.program_callable = true;
  return agent_tool::Tools({tool});
}

// One request, read to the server's close; false when the reply is not a tool answer.
Async<bool> one_call(int32_t port, std::string request) {
  async::socket::Addr addr = async::socket::Addr::parse("127.0.0.1:" + std::to_string(port));
  std::unique_ptr<async::socket::Tcp> tcp = co_await async::socket::Tcp::connect(addr);
  async::io::Data data(std::move(request));
  co_await tcp->write(std::move(data));
  std::string raw;
  while (true) {
    std::optional<std::string> data = co_await tcp->read_some();
    if (!data || data->empty()) break;
    raw += *data;
  }
  co_return raw.find("\"is_error\":false") != std::string::npos;
}

std::string request_for(const std::string& token) {
  std::string body = "{\"version\":1,\"name\":\"noop\",\"arguments\":{}}";
  return "POST /call HTTP/1.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Runs `body` with a started service and one registered program whose trace already holds
// `prefill` entries.
void with_program(benchmark::State& state, int prefill,
                  std::function<Async<void>(Service&, std::shared_ptr<Program>&)> body) {
  async::with_event_loop(
      [&]() -> Async<void> {
        co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
          agent_tool::ptc::ImageDirectory none = []() -> Async<std::optional<std::string>> {
            co_return std::nullopt;
          };
          agent_tool::Tools tools = noop_tools();
          std::optional<agent_tool::ptc::BindingFactory> no_binding;
          std::shared_ptr<Service> service = co_await Service::start(
              group, std::move(tools), 120000, 5000, std::move(none), std::move(no_binding));
          // Kept as the tool set's trace slot keeps it: the latest publication, read once.
          std::optional<agent_tool::TraceValue> latest;
          std::shared_ptr<Program> program = service->register_program(
              [&latest](agent_tool::TraceValue trace) { latest = std::move(trace); });
          std::string request = request_for(program->token());
          for (int i = 0; i < prefill; ++i) {
            std::string copy = request;
            bool ok = co_await one_call(service->port(), std::move(copy));
            if (!ok) state.SkipWithError("prefill call failed");
          }
          co_await body(*service, program);
          co_await Program::close(program, true);
        });
      },
      64);
}

void sequential(benchmark::State& state, int prefill) {
  with_program(state, prefill,
               [&](Service& service, std::shared_ptr<Program>& program) -> Async<void> {
                 std::string request = request_for(program->token());
                 for (auto _ : state) {
                   std::string copy = request;
                   bool ok = co_await one_call(service.port(), std::move(copy));
                   if (!ok) state.SkipWithError("call failed");
                   // Stay under the 1024-call budget: a fresh program when it runs out.
                   if (program->call_count() >= 1000) {
                     state.PauseTiming();
                     co_await Program::close(program, true);
                     program = service.register_program();
                     request = request_for(program->token());
                     state.ResumeTiming();
                   }
                 }
               });
}

void BM_PtcCall_Ours(benchmark::State& state) {
  sequential(state, 0);
}
BENCHMARK(BM_PtcCall_Ours)->Unit(benchmark::kMicrosecond);

void BM_PtcCall_Direct(benchmark::State& state) {
  agent_tool::Tools tools = noop_tools();
  async::with_event_loop(
      [&]() -> Async<void> {
        for (auto _ : state) {
          agent_tool::AgentToolCall call("noop", Json::object());
          agent_tool::Tools copy = tools;
          agent_tool::ToolAction action =
              co_await agent_tool::execute_tool_call(std::move(call), std::move(copy));
          benchmark::DoNotOptimize(action);
        }
      },
      64);
}
BENCHMARK(BM_PtcCall_Direct)->Unit(benchmark::kMicrosecond);

// Per-call cost with the trace already holding `state.range(0)` entries; only the first call's
// time counts, on a fresh program each round.
void BM_PtcCall_TraceSize(benchmark::State& state) {
  int prefill = static_cast<int>(state.range(0));
  with_program(state, prefill,
               [&](Service& service, std::shared_ptr<Program>& program) -> Async<void> {
                 std::string request = request_for(program->token());
                 int calls = prefill;
                 for (auto _ : state) {
                   std::string copy = request;
                   bool ok = co_await one_call(service.port(), std::move(copy));
                   if (!ok) state.SkipWithError("call failed");
                   if (++calls >= 1020) {
                     // Keep the trace at its size: one call out, a fresh program refilled.
                     state.PauseTiming();
                     co_await Program::close(program, true);
                     program = service.register_program();
                     request = request_for(program->token());
                     for (calls = 0; calls < prefill; ++calls) {
                       std::string fill = request;
                       co_await one_call(service.port(), std::move(fill));
                     }
                     state.ResumeTiming();
                   }
                 }
               });
}
BENCHMARK(BM_PtcCall_TraceSize)->Arg(0)->Arg(256)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Four clients at once on four programs; the time of one round of four calls.
void BM_PtcCall_FourClients(benchmark::State& state) {
  with_program(state, 0, [&](Service& service, std::shared_ptr<Program>&) -> Async<void> {
    std::vector<std::shared_ptr<Program>> programs;
    for (int i = 0; i < 4; ++i)
      programs.push_back(service.register_program());
    int rounds = 0;
    for (auto _ : state) {
      co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
        for (auto& program : programs) {
          group.spawn_coroutine(
              [&service, request = request_for(program->token())]() -> Async<void> {
                std::string copy = request;
                co_await one_call(service.port(), std::move(copy));
              },
              false, false);
        }
        co_return;
      });
      if (++rounds >= 1000) {
        state.PauseTiming();
        for (auto& program : programs) {
          co_await Program::close(program, true);
          program = service.register_program();
        }
        rounds = 0;
        state.ResumeTiming();
      }
    }
    for (auto& program : programs)
      co_await Program::close(program, true);
  });
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_PtcCall_FourClients)->Unit(benchmark::kMicrosecond);

}  // namespace
