/*
 * Starts a real Service on a loopback port and checks replies, traces, budgets, images and
 * shutdown as a script would meet them. Harness::run sets up an event loop, a task group and the
 * service, then runs the test body inside that group, so leaving the body closes the service.
 * Requests are hand-built bytes on a fresh connection, or curl runs, and replies are read until
 * the server closes. Fake tools and test body share one Fakes object: the tools count and order
 * their runs there, and the body releases held calls through it. Harness settings take effect only
 * when they are set before run.
 */
#include "agent_tool/ptc/server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include "async/event_loop.h"
#include "async/process.h"
#include "async/timeout.h"
#include "testing/loop.h"

namespace agent_tool::ptc {
namespace {

using async::Async;

// The length is given explicitly: 8 bytes of PNG signature plus 5 of "image" make 13. The
// signature is enough for the bytes to be taken as image/png, and the size is compared with the
// files written later.
const std::string kPng("\x89PNG\r\n\x1a\nimage", 13);

// Counts every executor run, so refusals can assert that no tool ran.
struct Fakes {
  int runs = 0;
  int active = 0;
  // High-water mark of active, raised when a slow call starts; unlike active it survives the end
  // of the calls.
  int most_active = 0;
  // "start <tag>" and "end <tag>" in the order they happened. A call that is cancelled leaves its
  // start without an end.
  std::vector<std::string> order;
  // Slow calls with "held" run until this is set.
  bool released = false;
};

// Tools made here are callable by programs unless the caller clears the flag. The result is
// returned by value, so a caller can set concurrent or approval_gated on its own copy before
// adding it to the list.
AgentToolDefinition fake(std::string_view name, ToolExecutor executor) {
  AgentToolDefinition tool;
  tool.name.assign(name);
  tool.description = "d";
  tool.parameters = Json::object({{"type", "object"}});
  tool.executor = std::move(executor);
  tool.program_callable = true;
  return tool;
}

// The counting executors hold the shared pointer, so the counters live as long as the tools do,
// even when a call finishes late. The names and flags matter to the tests: "write" is the one
// gated tool, "together" the one concurrent tool, and "hidden" the one that programs may not call.
Tools fake_tools(std::shared_ptr<Fakes> fakes) {
  std::vector<AgentToolDefinition> list;
  list.push_back(fake("echo", ToolExecutor::sync([fakes](const Json& arguments) {
                        ++fakes->runs;
                        return respond("echo", {}, false, "one line", arguments);
                      })));
  // One coroutine serves three tools that differ only in their flags, so differences in the tests
  // come from the service. The arguments are taken by value because the body suspends, and a
  // reference could dangle by the time it resumes.
  auto slow = [fakes](Json arguments) -> Async<ToolAction> {
    ++fakes->runs;
    ++fakes->active;
    fakes->most_active = std::max(fakes->most_active, fakes->active);
    const Json* ms = arguments.find("ms");
    std::string tag = arguments.find("tag") ? arguments.at("tag").as_string() : "";
    fakes->order.push_back("start " + tag);
    try {
      // The presence of "held" counts, whatever its value. Polling a flag instead of sleeping for
      // a fixed time lets a test keep calls active for as long as it needs, independent of machine
      // speed.
      if (arguments.find("held")) {
        while (!fakes->released)
          co_await async::sleep(1);
      } else {
        co_await async::sleep(ms ? static_cast<int32_t>(ms->as_int64()) : 50);
      }
    } catch (...) {
      // Cancellation by deadline or close arrives as an exception out of the sleep. The count is
      // put back and the exception passed on; swallowing it would let the call finish with "slept"
      // as if it had not been cancelled.
      --fakes->active;
      throw;
    }
    --fakes->active;
    fakes->order.push_back("end " + tag);
    co_return respond("slept");
  };
  list.push_back(fake("slow", ToolExecutor::async(slow)));
  AgentToolDefinition concurrent = fake("together", ToolExecutor::async(slow));
  concurrent.concurrent = true;
  list.push_back(concurrent);
  AgentToolDefinition gated = fake("write", ToolExecutor::async(slow));
  // Gating has two visible effects: the name is listed under approval_tools in the script's
  // environment, and the call deadline does not apply to it.
  gated.approval_gated = true;
  list.push_back(gated);
  list.push_back(fake("images", ToolExecutor::sync([fakes](const Json& arguments) {
                        ++fakes->runs;
                        std::vector<halyard_protocol::Image> images;
                        for (int64_t i = 0; i < arguments.at("n").as_int64(); ++i)
                          images.push_back(std::get<halyard_protocol::Image>(
                              halyard_protocol::Image::from_bytes(kPng)));
                        // The key alone turns the result into an error; {"error":false} would do
                        // so too.
                        bool error = arguments.find("error") != nullptr;
                        return respond("pictures", std::move(images), error);
                      })));
  list.push_back(fake("stop", ToolExecutor::sync([fakes](const Json&) {
                        ++fakes->runs;
                        // A control action instead of an output. A script has no loop to stop, so
                        // the service answers such a call with an error although the tool did run.
                        return ToolAction::finish("done");
                      })));
  list.push_back(fake("big", ToolExecutor::sync([fakes](const Json& arguments) {
                        ++fakes->runs;
                        // The letter x needs no JSON escaping, so n characters of text add exactly
                        // n to the reply. The size-limit test depends on that.
                        return respond(std::string(arguments.at("n").as_int64(), 'x'));
                      })));
  AgentToolDefinition hidden =
      fake("hidden", ToolExecutor::sync([](const Json&) { return respond(""); }));
  hidden.program_callable = false;
  list.push_back(hidden);
  return Tools(std::move(list));
}

struct Reply {
  // Stays 0 when the server closes without sending a complete head, which fails a status check
  // instead of throwing in the parser.
  int status = 0;
  std::string head;
  std::string body;
  Json json;
};

// Joins the chunks of a chunked body. For "2\r\n{}\r\n0\r\n\r\n" the size line ends at 1 and gives
// 2, "{}" is taken, and 1 + 2 + 2 + 2 = 7 bytes are dropped; the next size, 0, ends the loop.
// Sizes are hexadecimal. Data that ends between chunks yields what was gathered so far.
std::string dechunk(std::string_view data) {
  std::string out;
  while (true) {
    size_t end = data.find("\r\n");
    if (end == std::string_view::npos) return out;
    size_t size = std::stoul(std::string(data.substr(0, end)), nullptr, 16);
    if (size == 0) return out;
    out += data.substr(end + 2, size);
    data.remove_prefix(end + 2 + size + 2);
  }
}

Reply parse_reply(const std::string& raw) {
  Reply reply;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  reply.head = raw.substr(0, end);
  // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
  reply.status = std::stoi(raw.substr(9, 3));
  std::string rest = raw.substr(end + 4);
  reply.body = reply.head.find("chunked") != std::string::npos ? dechunk(rest) : rest;
  // A 403 has no body, and its json stays at the default value. A body that is present must be
  // JSON, or the parser raises and the test fails.
  if (!reply.body.empty()) reply.json = x::json::parse(reply.body);
  return reply;
}

// Sends the bytes and reads until the server closes.
Async<Reply> raw_exchange(int32_t port, std::string request) {
  async::socket::Addr addr = async::socket::Addr::parse("127.0.0.1:" + std::to_string(port));
  std::unique_ptr<async::socket::Tcp> tcp = co_await async::socket::Tcp::connect(addr);
  if (!request.empty()) {
    async::io::Data data(std::move(request));
    co_await tcp->write(std::move(data));
  }
  std::string raw;
  while (true) {
    std::optional<std::string> data = co_await tcp->read_some();
    // No value and an empty string both count as the end of the stream. The exchange depends on
    // the server closing after its reply; a connection kept open would leave this loop waiting.
    if (!data || data->empty()) break;
    raw += *data;
  }
  co_return parse_reply(raw);
}

// `extra` must consist of whole header lines, each with its own "\r\n", since it is placed between
// two headers unchanged. Content-Length counts bytes, so the body may contain any UTF-8.
std::string call_request(const std::string& token, const std::string& body,
                         const std::string& extra = "") {
  return "POST /call HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Both values are pasted in without escaping: the name must be free of quotes and backslashes, and
// `arguments` must be JSON text. Some tests use this to send null or very large objects.
std::string call_body(const std::string& name, const std::string& arguments = "{}") {
  return "{\"version\":1,\"name\":\"" + name + "\",\"arguments\":" + arguments + "}";
}

struct Harness {
  std::shared_ptr<Fakes> fakes = std::make_shared<Fakes>();
  std::shared_ptr<Service> service;
  std::optional<std::string> image_dir;
  int32_t deadline_ms = 120000;
  int32_t delivery_ms = 5000;
  std::optional<BindingFactory> binding;

  // Runs `body` with a started service inside a task group of its own.
  void run(std::function<Async<void>(Harness&)> body) {
    testing_support::run_in_loop([this, body]() -> Async<void> {
      auto in_group = [this, &body](async::TaskGroup<void>& group) -> Async<void> {
        // The directory is copied into the callable, which the service keeps and calls when images
        // arrive. Without a value here the service is given no place to write image files.
        std::optional<std::string> dir = image_dir;
        ImageDirectory directory = [dir]() -> Async<std::optional<std::string>> { co_return dir; };
        Tools tools = fake_tools(fakes);
        std::optional<BindingFactory> factory = binding;
        // Starting in the group ties the service to it: the accept loop and the call tasks run
        // there, and the close is one of its deferred actions. A test body therefore need not
        // close the service itself.
        service = co_await Service::start(group, std::move(tools), deadline_ms, delivery_ms,
                                          std::move(directory), std::move(factory));
        co_await body(*this);
      };
      co_await async::with_task_group<void>(std::move(in_group));
      // The group has ended and with it the accept loop, so the harness gives up its reference
      // while the event loop still exists.
      service.reset();
    });
  }
  // Not a coroutine: the request is built before the caller suspends.
  Async<Reply> call(const std::shared_ptr<Program>& program, std::string_view name,
                    std::string_view arguments = "{}") {
    std::string request =
        call_request(program->token(), call_body(std::string(name), std::string(arguments)));
    return raw_exchange(service->port(), std::move(request));
  }
};

TEST(PtcService, RegistrationIdsTokensAndEnvironment) {
  Harness h;
  h.run([](Harness& h) -> Async<void> {
    auto first = h.service->register_program();
    auto second = h.service->register_program();
    EXPECT_EQ(first->id(), "program-1");
    EXPECT_EQ(second->id(), "program-2");
    EXPECT_NE(first->token(), second->token());
    for (const auto& p : {first, second}) {
      // 32 random bytes written as lower-case hexadecimal, two digits for each byte, give 64
      // characters.
      EXPECT_EQ(p->token().size(), 64u);
      EXPECT_EQ(p->token().find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    co_await Program::close(first, true);
    co_await Program::close(second, true);
    // Closing programs 1 and 2 does not free their numbers: the counter only goes up, so an id
    // names one program for the life of the service.
    EXPECT_EQ(h.service->register_program()->id(), "program-3");

    auto env = first->env();
    EXPECT_EQ(env.size(), 1u);
    Json object = x::json::parse(env.at("HALYARD_PTC"));
    EXPECT_EQ(object.as_object().members()[0].key, "version");
    std::string url = "http://127.0.0.1:" + std::to_string(h.service->port()) + "/call";
    EXPECT_NE(h.service->port(), 0);
    // Compared as text, so the member order and the absence of spaces are part of the check. The
    // program is already closed here and env() still answers, because the program keeps its token.
    // "write" is listed alone, being the only gated tool.
    EXPECT_EQ(env.at("HALYARD_PTC"), "{\"version\":1,\"url\":\"" + url + "\",\"token\":\"" +
                                         first->token() + "\",\"approval_tools\":[\"write\"]}");
    EXPECT_EQ(unavailable_env().at("HALYARD_PTC"), "{\"version\":1,\"available\":false}");
    co_return;
  });
}

TEST(PtcService, SixtyFourLivePrograms) {
  Harness h;
  h.run([](Harness& h) -> Async<void> {
    std::vector<std::shared_ptr<Program>> live;
    for (int i = 0; i < 64; ++i)
      live.push_back(h.service->register_program());
    try {
      h.service->register_program();
      ADD_FAILURE();
    } catch (const PtcError& error) {
      EXPECT_STREQ(error.what(), "PTC session has 64 active programs");
    }
    // One closed program makes room for one new one. The next id is program-65 and not program-66,
    // which shows that the refused registration used up no number.
    co_await Program::close(live[10], true);
    EXPECT_EQ(h.service->register_program()->id(), "program-65");

    h.service->random_source = [](uint8_t*, size_t) { return false; };
    // 64 programs are live again at this point. Stopping one first is needed, as otherwise the
    // limit would refuse the registration before the failing random source could be seen. stop()
    // frees the place at once, without being awaited.
    live[0]->stop();
    try {
      h.service->register_program();
      ADD_FAILURE();
    } catch (const PtcError& error) {
      EXPECT_STREQ(error.what(), "PTC: secure random capability unavailable");
    }
    // An empty function restores the service's own random source. That program-66 follows shows
    // that the failed attempt took neither a number nor a place.
    h.service->random_source = nullptr;
    EXPECT_EQ(h.service->register_program()->id(), "program-66");
    // The group closes the service once more when the body ends, and that second close does
    // nothing.
    co_await h.service->close();
    try {
      h.service->register_program();
      ADD_FAILURE();
    } catch (const PtcError& error) {
      EXPECT_STREQ(error.what(), "PTC service is closed");
    }
  });
}

TEST(PtcService, ForbiddenAndInvalidRequestsRunNoTool) {
  Harness h;
  h.run([](Harness& h) -> Async<void> {
    auto program = h.service->register_program();
    const std::string body = call_body("echo");
    struct Case {
      const char* name;
      std::string request;
      int status;
    } cases[] = {
        {"wrong token", call_request(std::string(64, 'a'), body), 403},
        {"lower-case scheme",
         "POST /call HTTP/1.1\r\nAuthorization: bearer " + program->token() +
             "\r\nContent-Length: 2\r\n\r\n{}",
         403},
        {"two spaces",
         "POST /call HTTP/1.1\r\nAuthorization: Bearer  " + program->token() +
             "\r\nContent-Length: 2\r\n\r\n{}",
         403},
        {"origin", call_request(program->token(), body, "Origin: http://x\r\n"), 403},
        {"empty origin", call_request(program->token(), body, "Origin:\r\n"), 403},
        {"no authorization", "POST /call HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 403},
        {"GET", "GET /call HTTP/1.1\r\n\r\n", 200},
        {"query", "POST /call?a HTTP/1.1\r\n\r\n", 200},
        {"bare LF", "POST /call HTTP/1.1\nA: b\n\n", 200},
        {"trailer",
         "POST /call HTTP/1.1\r\nAuthorization: Bearer " + program->token() +
             "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX\r\n\r\n",
         200},
        {"not json", call_request(program->token(), "{"), 200},
    };
    // Two kinds of refusal are told apart. A well-formed request without the right authorization,
    // or with an Origin header even if empty, gets a bare 403. A request that breaks the HTTP or
    // JSON rules gets status 200 with an error object, so that a script can read the reason. The
    // GET case carries no token and still gets 200, so its request line is judged before the
    // authorization.
    for (const Case& c : cases) {
      std::string request = c.request;
      Reply reply = co_await raw_exchange(h.service->port(), std::move(request));
      EXPECT_EQ(reply.status, c.status) << c.name;
      if (c.status == 403) {
        EXPECT_NE(reply.head.find("HTTP/1.1 403 Forbidden"), std::string::npos) << c.name;
        EXPECT_NE(reply.head.find("Content-Length: 0"), std::string::npos) << c.name;
      } else {
        EXPECT_EQ(reply.body,
                  "{\"version\":1,\"content\":\"Invalid PTC request: expected bounded HTTP and "
                  "UTF-8 JSON within 5 seconds; no tool executed\",\"is_error\":true}")
            << c.name;
      }
    }
    EXPECT_EQ(h.fakes->runs, 0);
    // The refusals left no entry either, so they cost the program nothing of its call or trace
    // budget.
    EXPECT_EQ(program->call_count(), 0u);
  });
}

TEST(PtcService, GoodCallRepliesWithDataAndBriefAndTracesIt) {
  Harness h;
  h.run([](Harness& h) -> Async<void> {
    // Publications are read only after the call ended: each still shows the entries as they
    // were when it was made.
    std::vector<TraceValue> published;
    // The sink writes into a local of this coroutine, so the program must be closed before the
    // frame goes away.
    auto program = h.service->register_program(
        [&published](TraceValue trace) { published.push_back(std::move(trace)); });
    std::string request = call_request(program->token(), call_body("echo", "{\"k\":\"v/w\"}"),
                                       "X-Other:  \t padded \r\n");
    // Spaces and tabs around the whole authorization value are trimmed.
    request.replace(request.find("Bearer"), 0, " \t");
    Reply reply = co_await raw_exchange(h.service->port(), std::move(request));
    EXPECT_NE(reply.head.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(reply.head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(reply.body,
              "{\"version\":1,\"content\":\"echo\",\"is_error\":false,\"data\":{\"k\":\"v/w\"},"
              "\"brief\":\"one line\"}");
    EXPECT_EQ(published.size(), 2u);
    // EXPECT macros carry on after a failure, and the ASSERT macros use a plain return, which a
    // coroutine may not contain. The test leaves by hand before it indexes into a vector that is
    // too short.
    if (published.size() != 2) co_return;
    // TraceValue builds its JSON when it is read, which here is after the call has finished. It
    // still says "running" because a finished call replaces its entry with a new object, while the
    // earlier publication goes on sharing the old one.
    EXPECT_EQ(x::json::to_string(published[0].get()),
              "{\"ptc_calls\":[{\"name\":\"echo\",\"arguments\":{\"k\":\"v/"
              "w\"},\"status\":\"running\"}]}");
    EXPECT_EQ(
        x::json::to_string(published[1].get()),
        "{\"ptc_calls\":[{\"name\":\"echo\",\"arguments\":{\"k\":\"v/w\"},\"status\":\"done\","
        "\"result\":" +
            reply.body + "}]}");
    // After the call the budget is charged with the compact size of the finished entry; nothing of
    // the amount reserved at admission remains.
    EXPECT_EQ(program->used(), static_cast<int64_t>(x::json::to_string(program->call(0)).size()));
    co_await Program::close(program, true);
    // The token of an ended program is refused.
    Reply after = co_await h.call(program, "echo");
    EXPECT_EQ(after.status, 403);
    EXPECT_EQ(h.fakes->runs, 1);
  });
}

TEST(PtcService, ShapeAndNameErrors) {
  Harness h;
  h.run([](Harness& h) -> Async<void> {
    auto program = h.service->register_program();
    const std::string shape = "PTC requires version=1, name, and arguments";
    struct Case {
      std::string body;
      std::string content;
    } cases[] = {
        {"{\"version\":2,\"name\":\"echo\",\"arguments\":{}}", shape},
        {"{\"version\":\"1\",\"name\":\"echo\",\"arguments\":{}}", shape},
        {"{\"version\":1,\"arguments\":{}}", shape},
        {"{\"version\":1,\"name\":3,\"arguments\":{}}", shape},
        {"{\"version\":1,\"name\":\"echo\"}", shape},
        {"[1]", shape},
        {call_body("nope"), "PTC tool unavailable: nope"},
        {call_body("hidden"), "PTC tool unavailable: hidden"},
        {call_body(std::string(130, 'n')), "PTC tool unavailable: " + std::string(128, 'n') + "…"},
        {call_body("stop"), "PTC tool returned unsupported loop control"},
    };
    // A missing or mistyped member gets the shape message, and the string "1" does not pass as
    // version 1. A tool that exists but is not callable reads just like an unknown one. Names are
    // cut for the message: of 130 letters 128 remain, followed by an ellipsis.
    for (const Case& c : cases) {
      std::string request = call_request(program->token(), c.body);
      Reply reply = co_await raw_exchange(h.service->port(), std::move(request));
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(x::json::to_string(reply.json), x::json::to_string(error_result(c.content)))
          << c.body;
    }
    // A null is a value and passes, whereas leaving out "arguments" is a shape error.
    Reply null_args = co_await h.call(program, "echo", "null");
    EXPECT_EQ(null_args.json.at("is_error").as_bool(), false);
  });
}

TEST(PtcService, ReplyCapOf65536Units) {
  Harness h;
  h.run([](Harness& h) -> Async<void> {
    auto program = h.service->register_program();
    // {"version":1,"content":"<n x>","is_error":false} is n + 45 units.
    const int64_t overhead = static_cast<int64_t>(
        x::json::to_string(output_json(ToolOutput{"", {}, false, {}, {}})).size());
    // The wrapper around the text is measured from an empty output, so n is whatever is left up to
    // 65536. The limit is inclusive: a reply of exactly 65536 is delivered whole, and one
    // character more replaces the content.
    std::string exact_n = "{\"n\":" + std::to_string(65536 - overhead) + "}";
    Reply exact = co_await h.call(program, "big", exact_n);
    EXPECT_EQ(exact.body.size(), 65536u);
    std::string over_n = "{\"n\":" + std::to_string(65537 - overhead) + "}";
    Reply over = co_await h.call(program, "big", over_n);
    const std::string cap =
        "Tool executed, but its result exceeded the PTC 64K character limit. Do not retry a "
        "mutation merely to retrieve output.";
    EXPECT_EQ(over.json.at("content").as_string(), cap);
    // The trace keeps the short replacement too, so an oversized result does not use up the trace
    // budget.
    EXPECT_EQ(program->call(1).at("result").at("content").as_string(), cap);
  });
}

TEST(PtcService, FifthActiveCallIsRefusedAndPermitSerialises) {
  Harness h;
  h.run([](Harness& h) -> Async<void> {
    auto one = h.service->register_program();
    // Two programs are needed because the permit for non-concurrent tools belongs to the service:
    // "a" and "b" must take turns even though they come from different programs.
    auto two = h.service->register_program();
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      std::vector<async::Task<Reply>> calls;
      // The calls run until released, so they are active however slowly they get there.
      calls.push_back(
          group.spawn([&]() { return h.call(one, "slow", "{\"held\":true,\"tag\":\"a\"}"); }));
      calls.push_back(
          group.spawn([&]() { return h.call(two, "slow", "{\"held\":true,\"tag\":\"b\"}"); }));
      calls.push_back(
          group.spawn([&]() { return h.call(one, "together", "{\"held\":true,\"tag\":\"c\"}"); }));
      calls.push_back(
          group.spawn([&]() { return h.call(one, "together", "{\"held\":true,\"tag\":\"d\"}"); }));
      // Running: one of a and b (the other waits for the permit), c and d.
      while (h.fakes->active < 3)
        co_await async::sleep(1);
      // one has three calls running; its fourth is admitted, the fifth refused.
      calls.push_back(
          group.spawn([&]() { return h.call(one, "together", "{\"held\":true,\"tag\":\"e\"}"); }));
      while (h.fakes->active < 4)
        co_await async::sleep(1);
      // The answer arrives while the other calls are still held, so the refusal does not wait for
      // the permit, which a non-concurrent tool such as echo would otherwise need.
      Reply fifth = co_await h.call(one, "echo");
      EXPECT_EQ(fifth.json.at("content").as_string(),
                "PTC program exhausted its 1024-call or four-active-call budget");
      // Must come before the waits below, since the held calls end only once this is set.
      h.fakes->released = true;
      for (auto& call : calls) {
        Reply reply = co_await call.wait();
        EXPECT_EQ(reply.json.at("content").as_string(), "slept");
      }
    });
    // The two non-concurrent calls did not overlap each other.
    auto& order = h.fakes->order;
    // An entry that is missing gives the size of the list, which is later than any real position,
    // so a lost "end" makes the comparison below fail.
    auto pos = [&](const std::string& s) {
      return std::find(order.begin(), order.end(), s) - order.begin();
    };
    // Either call may get the permit first. What is checked is that the first one ended before the
    // other started.
    bool a_first = pos("start a") < pos("start b");
    EXPECT_TRUE(a_first ? pos("end a") < pos("start b") : pos("end b") < pos("start a"));
    EXPECT_GE(h.fakes->most_active, 3);
    Reply again = co_await h.call(one, "echo");
    EXPECT_FALSE(again.json.at("is_error").as_bool());
  });
}

TEST(PtcService, CallBudgetAndTraceBudget) {
  Harness h;
  h.run([](Harness& h) -> Async<void> {
    auto program = h.service->register_program();
    // The calls run one after another, so the limit of four active calls plays no part. A finished
    // echo entry takes 132 characters, and 1024 of them make 135168, far below the trace budget of
    // 524288; the next refusal therefore comes from the call budget.
    for (int i = 0; i < 1024; ++i) {
      Reply reply = co_await h.call(program, "echo");
      if (reply.json.at("is_error").as_bool()) {
        ADD_FAILURE() << i << reply.body;
        break;
      }
    }
    Reply refused = co_await h.call(program, "echo");
    EXPECT_EQ(refused.json.at("content").as_string(),
              "PTC program exhausted its 1024-call or four-active-call budget");
    EXPECT_EQ(h.fakes->runs, 1024);

    auto heavy = h.service->register_program();
    // With a little over 60000 characters an entry, eight calls use about 481000 of the 524288
    // characters and a ninth does not fit. "slow" is used because echo would return the arguments
    // as data and store them twice.
    std::string arg = "{\"s\":\"" + std::string(60000, 'a') + "\"}";
    int admitted = 0;
    while (true) {
      Reply reply = co_await h.call(heavy, "slow", arg);
      if (reply.json.at("is_error").as_bool()) {
        EXPECT_EQ(reply.json.at("content").as_string(),
                  "PTC trace budget exhausted; no tool executed");
        break;
      }
      ++admitted;
    }
    // A refused call adds no entry, so the entries match the admitted calls exactly.
    EXPECT_EQ(static_cast<size_t>(admitted), heavy->call_count());
    EXPECT_LE(heavy->used(), Program::trace_budget);
  });
}

TEST(PtcService, DeadlineAndApprovalGatedCalls) {
  Harness h;
  h.deadline_ms = 150;
  h.run([](Harness& h) -> Async<void> {
    std::vector<Json> published;
    auto program = h.service->register_program(
        [&published](TraceValue trace) { published.push_back(trace.get()); });
    // The tool would take 2000 ms but is cancelled at 150 ms. The reply warns of possible changes,
    // because the tool had already started.
    Reply late = co_await h.call(program, "slow", "{\"ms\":2000}");
    std::string content = late.json.at("content").as_string();
    EXPECT_EQ(content.rfind("PTC call failed: ", 0), 0u) << content;
    EXPECT_NE(content.find("PTC call deadline exceeded"), std::string::npos);
    EXPECT_TRUE(content.ends_with("; changes may have occurred"));
    // A call that passes its deadline counts as done with an error result; "interrupted" is the
    // status of calls cut off by closing the program.
    EXPECT_EQ(program->call(0).at("status").as_string(), "done");
    EXPECT_EQ(program->call(0).at("result"), late.json);
    EXPECT_EQ(published.back().at("ptc_calls").as_array()[0].at("status").as_string(), "done");
    // 400 ms is well past the 150 ms deadline, so this succeeds only because gated tools are
    // exempt from it.
    Reply gated = co_await h.call(program, "write", "{\"ms\":400}");
    EXPECT_EQ(gated.json.at("content").as_string(), "slept");
    // The sink writes into this frame: end the program before it goes.
    co_await Program::close(program, true);
  });
}

TEST(PtcService, ImagesAreRetainedWrittenAndCounted) {
  testing_support::TempDir dir;
  Harness h;
  h.image_dir = dir.path;
  h.run([&dir](Harness& h) -> Async<void> {
    std::vector<std::pair<std::string, size_t>> outputs;
    auto program = h.service->register_program(
        {},
        [&outputs](const std::string& text, const std::vector<halyard_protocol::Image>& images) {
          outputs.emplace_back(text, images.size());
        });
    // Five images exceed the limit of four by themselves. None of them is kept, not even the first
    // four, and the count stays at 0.
    Reply five = co_await h.call(program, "images", "{\"n\":5}");
    EXPECT_EQ(five.json.at("content").as_string(),
              "Image result could not be retained: PTC permits at most four images per program; "
              "start another program for more images");
    EXPECT_EQ(program->image_count(), 0);
    // Images of an error result are not retained or counted. Had this one counted, the two calls
    // of two images below would not both fit.
    Reply error = co_await h.call(program, "images", "{\"n\":1,\"error\":true}");
    EXPECT_TRUE(error.json.at("is_error").as_bool());
    Reply two = co_await h.call(program, "images", "{\"n\":2}");
    EXPECT_EQ(two.body, "{\"version\":1,\"content\":\"pictures\",\"is_error\":false}");
    Reply more = co_await h.call(program, "images", "{\"n\":2}");
    EXPECT_FALSE(more.json.at("is_error").as_bool());
    Reply third = co_await h.call(program, "images", "{\"n\":1}");
    EXPECT_TRUE(third.json.at("is_error").as_bool());
    EXPECT_EQ(program->image_count(), 4);
    EXPECT_EQ(outputs.size(), 2u);
    if (outputs.size() != 2) co_return;
    // The output sink receives the whole output so far, not the new part: the second delivery
    // holds both texts, each led by a newline, and all four images.
    EXPECT_EQ(outputs[1], (std::pair<std::string, size_t>("\npictures\npictures", 4)));

    Json trace = program->trace();
    const x::json::Array& snapshots = trace.at("ptc_images").as_array();
    EXPECT_EQ(snapshots.size(), 4u);
    if (snapshots.size() != 4) co_return;
    // The index is that of the call within the program. Calls 0 and 1 retained nothing, so the
    // first pair of snapshots belongs to call 2 and the second pair to call 3.
    EXPECT_EQ(snapshots[0].at("call_index").as_int64(), 2);
    EXPECT_EQ(snapshots[3].at("call_index").as_int64(), 3);
    for (size_t i = 0; i < 4; ++i) {
      std::string path = snapshots[i].at("path").as_string();
      EXPECT_EQ(path.rfind(dir.path + "/ptc-image-", 0), 0u);
      // "/ptc-image-" is 11 characters long, and 36 more complete the file name.
      EXPECT_EQ(path.size(), dir.path.size() + 11 + 36);
      struct stat st {};
      EXPECT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_size, static_cast<off_t>(kPng.size()));
      EXPECT_EQ(snapshots[i].at("media_type").as_string(), "image/png");
    }
    // Someone removed one file: the discard still succeeds.
    std::filesystem::remove(snapshots[0].at("path").as_string());
    // Discarding removes the files and their snapshots from the trace. The images held in memory
    // remain, so the result below can still carry all four.
    co_await Program::close(program, true);
    EXPECT_FALSE(program->trace_error());
    EXPECT_EQ(program->trace().find("ptc_images"), nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
    ToolAction action = program->result(respond("ran"));
    const ToolOutput* output = action.if_output();
    EXPECT_EQ(output->text, "ran\npictures\npictures");
    EXPECT_EQ(output->images.size(), 4u);
    EXPECT_FALSE(output->is_error);
  });
}

TEST(PtcService, CloseInterruptsRunningCallsAndCompletesTheAnswer) {
  Harness h;
  h.run([](Harness& h) -> Async<void> {
    std::vector<Json> published;
    auto program = h.service->register_program(
        [&published](TraceValue trace) { published.push_back(trace.get()); });
    Reply reply;
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      group.spawn_coroutine(
          [&]() -> Async<void> { reply = co_await h.call(program, "slow", "{\"held\":true}"); },
          false, false);
      // Closed while the call runs, however long it takes to get there.
      while (h.fakes->active == 0)
        co_await async::sleep(1);
      co_await Program::close(program, true);
    });
    EXPECT_EQ(program->call(0).at("status").as_string(), "interrupted");
    // The client is not cut off: its request is still answered with status 200 and an error
    // object, although the program has ended.
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.json.at("is_error").as_bool());
    EXPECT_EQ(published.back().at("ptc_calls").as_array()[0].at("status").as_string(),
              "interrupted");
    size_t deliveries = published.size();
    // The data is a bare string, which has no members to add a trace to. It moves under "output"
    // in a new object that starts with the trace. The unfinished call also adds a notice to the
    // text and turns a successful result into an error.
    ToolAction action = program->result(respond("out", {}, false, std::nullopt, Json("text")));
    const ToolOutput* output = action.if_output();
    EXPECT_EQ(output->text,
              "out\nPTC stopped unfinished tool calls; changes may have occurred. Await every call "
              "before exiting.");
    EXPECT_TRUE(output->is_error);
    EXPECT_EQ(output->data->at("output").as_string(), "text");
    EXPECT_EQ(output->data->as_object().members()[0].key, "ptc_calls");
    // Later publications go nowhere.
    co_await Program::publish_trace(program);
    EXPECT_EQ(published.size(), deliveries);
  });
}

TEST(PtcService, TraceMergeAndErrors) {
  Harness h;
  h.delivery_ms = 100;
  h.run([](Harness& h) -> Async<void> {
    auto quiet = h.service->register_program();
    quiet->handoff("job-1", {});
    EXPECT_EQ(x::json::to_string(quiet->trace()), "{\"ptc_calls\":[],\"ptc_job_id\":\"job-1\"}");
    // A job id by itself is not worth attaching: with no calls and no trace error the data comes
    // back as it was, whether absent or a plain 3.
    EXPECT_FALSE(quiet->attach_trace(std::nullopt).has_value());
    EXPECT_EQ(quiet->attach_trace(Json(3)), Json(3));

    auto program = h.service->register_program();
    // The sink sleeps for 100 s against a delivery limit of 100 ms. The time-out is recorded in
    // the program and leaves the call's own reply untouched.
    program->handoff("job-2", [](Json) -> Async<void> { co_await async::sleep(100000); });
    Reply reply = co_await h.call(program, "echo");
    EXPECT_FALSE(reply.json.at("is_error").as_bool());
    EXPECT_EQ(program->trace_error(), std::optional<std::string>("TimeoutError"));
    Json data = Json::object({{"a", 1}, {"ptc_calls", 2}});
    // A member that already exists keeps its place and gets the new value, so "ptc_calls" stays
    // second while the 2 becomes the array. The job id and the error are added as well.
    Json merged = *program->attach_trace(data);
    EXPECT_EQ(merged.as_object().members()[1].key, "ptc_calls");
    EXPECT_TRUE(merged.at("ptc_calls").is_array());
    EXPECT_EQ(merged.at("ptc_job_id").as_string(), "job-2");
    EXPECT_EQ(merged.at("ptc_trace_error").as_string(), "TimeoutError");
    ToolAction action = program->result(respond("x"));
    EXPECT_EQ(action.if_output()->text,
              "x\nPTC finalization failed: TimeoutError. Calls may have executed; inspect the "
              "retained trace.");
    // Control actions carry no text to extend, so they remain control actions even when a trace
    // error is recorded.
    ToolAction control = program->result(ToolAction::finish("a"));
    EXPECT_EQ(control.if_control() != nullptr, true);
  });
}

TEST(PtcService, BindingCloseFailureIsRecorded) {
  Harness h;
  int closes = 0;
  h.binding = [&closes](const std::string& id) {
    ProgramBinding binding{Tools(std::vector<AgentToolDefinition>{}), {}, {}};
    binding.close = [&closes, id]() -> Async<void> {
      ++closes;
      // The line break in the message becomes a space in the recorded error, which keeps it on one
      // line. Closing the program does not raise; the failure is found in trace_error().
      throw PtcError("owner " + id + "\nbroke");
      // Not reached, but it makes the lambda a coroutine. Without it the exception would leave the
      // plain call instead of the awaited result.
      co_return;
    };
    binding.pinned = []() { return true; };
    return binding;
  };
  h.run([&closes](Harness& h) -> Async<void> {
    auto program = h.service->register_program();
    EXPECT_TRUE(program->pinned());
    co_await Program::close(program, true);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(program->trace_error(),
              std::optional<std::string>("closing the program: owner program-1 broke"));
    // No call was made, yet the trace is attached even to absent data, because there is an error
    // to report.
    std::optional<Json> data = program->attach_trace(std::nullopt);
    EXPECT_EQ(
        x::json::to_string(*data),
        "{\"ptc_calls\":[],\"ptc_trace_error\":\"closing the program: owner program-1 broke\"}");
  });
}

TEST(PtcService, SeventeenthConnectionWaitsAndStallsTimeOut) {
  Harness h;
  h.run([](Harness& h) -> Async<void> {
    auto program = h.service->register_program();
    std::vector<std::unique_ptr<async::socket::Tcp>> stalls;
    async::socket::Addr addr =
        async::socket::Addr::parse("127.0.0.1:" + std::to_string(h.service->port()));
    // Taken before the first connection, so the time measured covers the whole read window of the
    // first stalled request.
    int64_t started = async::monotonic_now();
    for (int i = 0; i < 16; ++i) {
      std::unique_ptr<async::socket::Tcp> tcp = co_await async::socket::Tcp::connect(addr);
      // The head announces 10 body bytes and one is sent, so each connection holds its place until
      // the 5000 ms read window ends.
      std::string head = "POST /call HTTP/1.1\r\nAuthorization: Bearer " + program->token() +
                         "\r\nContent-Length: 10\r\n\r\n{";
      async::io::Data data(std::move(head));
      co_await tcp->write(std::move(data));
      // The sockets are kept because dropping one would close it and free its place early.
      stalls.push_back(std::move(tcp));
    }
    Reply seventeenth = co_await h.call(program, "echo");
    int64_t waited = async::monotonic_now() - started;
    // The seventeenth request has to wait for a place, which comes when the first stall times out
    // after about 5000 ms. The bound of 4500 leaves room for timer inaccuracy.
    EXPECT_GE(waited, 4500);
    EXPECT_FALSE(seventeenth.json.at("is_error").as_bool());
    std::optional<std::string> stalled = co_await stalls[0]->read_some();
    EXPECT_TRUE(stalled.has_value());
    if (stalled) {
      EXPECT_NE(stalled->find("Invalid PTC request"), std::string::npos);
    }
    EXPECT_EQ(h.fakes->runs, 1);
  });
}

// Once the script tool expects a script, a program serves the connections that the script or a
// process below it holds, and no other: not before the script is named, not to a process beside
// it that learned the token.
TEST(PtcService, AProgramThatExpectsItsScriptServesOnlyItsProcesses) {
  Harness h;
  h.run([](Harness& h) -> Async<void> {
    pid_t stranger = 0;
    char sleep_program[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {sleep_program, seconds, nullptr};
    EXPECT_EQ(::posix_spawn(&stranger, sleep_program, nullptr, nullptr, argv, environ), 0);
    auto program = h.service->register_program();
    program->expect_script();
    EXPECT_EQ((co_await h.call(program, "echo")).status, 403);
    // The connection is held by the test process, which is the parent of the sleeping one. Descent
    // counts downwards from the named process, so a parent is refused even with the right token.
    program->serve_only_from(stranger);
    EXPECT_EQ((co_await h.call(program, "echo")).status, 403);
    program->serve_only_from(::getpid());
    EXPECT_EQ((co_await h.call(program, "echo")).status, 200);
    // A process the script started.
    std::vector<std::string> args{
        "-sS",
        "-o",
        "/dev/null",
        "-w",
        "%{http_code}",
        "-H",
        "Authorization: Bearer " + program->token(),
        "--data-binary",
        call_body("echo", "{}"),
        "http://127.0.0.1:" + std::to_string(h.service->port()) + "/call"};
    std::string curl = "curl";
    // curl is started by this process and opens its own connection, so it is served as a process
    // below the named one.
    async::process::CollectedBoth below =
        co_await async::process::collect_output(std::move(curl), std::move(args));
    EXPECT_EQ(below.stdout, "200") << below.stderr;
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
    EXPECT_EQ(h.fakes->runs, 2);
  });
}

TEST(PtcService, CurlDrivesTheEndpoint) {
  Harness h;
  h.run([](Harness& h) -> Async<void> {
    auto program = h.service->register_program();
    std::string url = "http://127.0.0.1:" + std::to_string(h.service->port()) + "/call";
    std::string auth = "Authorization: Bearer " + program->token();
    std::string body = call_body("echo", "{\"x\":1}");
    std::string large = call_body("echo", "{\"s\":\"" + std::string(3000, 'q') + "\"}");
    std::string huge = call_body("echo", "{\"s\":\"" + std::string(70000, 'q') + "\"}");
    // Two curl conventions matter here: "-H Expect:" removes a header curl might add itself, while
    // "Origin;" with a semicolon sends the header with an empty value.
    struct Case {
      const char* name;
      std::vector<std::string> args;
      std::string expected;  // the reply body, or a part of it
    } cases[] = {
        {"good", {"-H", auth, "--data-binary", body}, "\"is_error\":false,\"data\":{\"x\":1}"},
        {"chunked",
         {"-H", auth, "-H", "Transfer-Encoding: chunked", "--data-binary", body},
         "\"is_error\":false,\"data\":{\"x\":1}"},
        {"expect 100-continue", {"-H", auth, "--data-binary", large}, "\"is_error\":false"},
        {"no expect", {"-H", auth, "-H", "Expect:", "--data-binary", large}, "\"is_error\":false"},
        {"wrong token",
         {"-H", "Authorization: Bearer " + std::string(64, '0'), "--data-binary", body},
         "403"},
        {"origin", {"-H", auth, "-H", "Origin: http://evil", "--data-binary", body}, "403"},
        {"empty origin", {"-H", auth, "-H", "Origin;", "--data-binary", body}, "403"},
        {"oversize body",
         {"-H", auth, "-H", "Expect:", "--data-binary", huge},
         "Invalid PTC request"},
        {"oversize head",
         {"-H", auth, "-H", "X-Pad: " + std::string(9000, 'p'), "--data-binary", body},
         "Invalid PTC request"},
    };
    for (Case& c : cases) {
      // The status code is written after the body, so the output ends with it. A 403 has an empty
      // body, which makes "403" the expected text and also the mark of a refusal.
      std::vector<std::string> args{"-sS", "-w", "%{http_code}"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.push_back(url);
      std::string program_name = "curl";
      async::process::CollectedBoth run =
          co_await async::process::collect_output(std::move(program_name), std::move(args));
      EXPECT_NE(run.stdout.find(c.expected), std::string::npos) << c.name << ": " << run.stdout;
      bool forbidden = c.expected == "403";
      EXPECT_EQ(run.stdout.ends_with(forbidden ? "403" : "200"), true) << c.name;
    }
    // The good, chunked and two large-body cases reach the tool; the five others are turned away
    // before it.
    EXPECT_EQ(h.fakes->runs, 4);
  });
}

}  // namespace
}  // namespace agent_tool::ptc
