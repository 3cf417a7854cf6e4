// The chat client against the scripted chat-completions fake on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "async/event_loop.h"
#include "async/task_group.h"
#include "deepseek/client.h"
#include "deepseek/internal/retry.h"
#include "tests/fake_chat/fake_chat_server.h"
#include "x/failure.h"

namespace deepseek::client {
namespace {

using async::Async;

// The fixture's clients carry this key. The Authorization header check looks for it in the
// request, and ApiKeyNeverInTexts has the fake echo it to see that it is cut out of the texts.
const std::string kKey = "sk-test-7f3a9c";

// What one call left behind. A reply fills `response` and leaves `error` empty; a failure leaves
// `response` empty, so tests check `response` first and print `error` when that check fails.
struct Outcome {
  std::optional<ChatResponse> response;
  std::string error;                 // the failure text when the call failed
  std::vector<std::string> deltas;   // "r:" reasoning and "c:" content fragments in order
  std::vector<std::string> retries;  // "<attempt>/<max>: <reason>"
};

// One call to make. Tests fill it by position, as in `{chat, true, c.notice}`, so reordering the
// fields or inserting one would silently change what the existing braces mean.
struct Call {
  Client client;
  // False passes a null handler to `chat`, which selects the plain request instead of the streamed
  // one.
  bool stream = true;
  // This changes the client's behaviour and not only what is recorded: without `on_retry`, an
  // attempt that has already streamed data is not retried.
  bool with_retry_notice = true;
  std::optional<int32_t> max_tokens = std::nullopt;
};

// Makes the call on an event loop of its own and turns a thrown failure into text, so that tests
// can compare it. `messages`, `handler` and `outcome` live in this frame because the coroutine
// refers to them while the loop runs.
Outcome run(const Call& call,
            std::vector<ChatMessage> messages = {{Role::user(), Content::of_text("hi")}}) {
  Outcome outcome;
  StreamHandler handler{[&](std::string text) -> Async<void> {
                          // The two callbacks write to one list with a prefix each, so a test can
                          // check the order between reasoning and content as well as the
                          // fragments.
                          outcome.deltas.push_back("c:" + text);
                          co_return;
                        },
                        [&](std::string text) -> Async<void> {
                          outcome.deltas.push_back("r:" + text);
                          co_return;
                        }};
  // `on_retry` has to stay unset, not merely do nothing, for a call without a notice: the client
  // tests whether the callback exists when it decides if a broken stream may be tried again.
  if (call.with_retry_notice) {
    handler.on_retry = [&](int32_t attempt, int32_t max, std::string reason) {
      outcome.retries.push_back(std::to_string(attempt) + "/" + std::to_string(max) + ": " +
                                reason);
    };
  }
  async::with_event_loop(
      [&]() -> Async<void> {
        try {
          // For a plain call the handler is built but not passed, so `deltas` and `retries` stay
          // empty whatever the service answers.
          outcome.response = co_await call.client.chat(messages, {}, std::nullopt, call.max_tokens,
                                                       call.stream ? &handler : nullptr);
        } catch (const std::exception& error) {
          outcome.error = error.what();
        }
      },
      4);
  return outcome;
}

// The fixture pairs a scripted fake with a client that points at it. A test scripts the replies,
// makes calls through `run`, then compares the outcome and the requests that the fake recorded.
class ChatCall : public testing::Test {
 protected:
  // The script is JSON. A list holds replies used up in order, one for each request; the object
  // form with "repeat" goes on giving its replies. The caller owns the server and keeps it alive
  // while it reads `requests()`.
  std::unique_ptr<fake_chat::Server> serve(const std::string& script) {
    return std::make_unique<fake_chat::Server>(script, std::filesystem::temp_directory_path());
  }
  // Unless a test is about the idle limit, the limit is one that no loaded machine reaches: a slow
  // first byte from the fake is not a silence to retry.
  Client client(const fake_chat::Server& server, int32_t attempts = 5, int32_t idle_ms = 60'000) {
    // `retry_attempts` counts the first attempt too, so 5 means at most four retries. The back-off
    // of 1 ms keeps the tests with retries short; a test about the waiting itself sets its own.
    return Client(kKey, ThinkingMode::High,
                  {.model = Model::parse("deepseek-flash"),
                   .api_url = server.url(),
                   .retry_attempts = attempts,
                   .retry_backoff_ms = 1,
                   .idle_timeout_ms = idle_ms});
  }
};

bool starts_with(const std::string& text, const std::string& prefix) {
  // Searching backwards from position 0 can match only at the very start, so a long text is not
  // scanned for later occurrences.
  return text.rfind(prefix, 0) == 0;
}

TEST_F(ChatCall, StreamedReplyMergesDeltasAndToolCalls) {
  // The tool call with index 1 arrives before the one with index 0, and both come in fragments.
  // The arguments of c2 are joined from `{"a"` and `:1}`. The comment line, the bare event line
  // and the empty content must leave no trace in the reply.
  auto server = serve(R"([{"sse": [
      {"reasoning": "think"}, {"raw": ": keep-alive\n\nevent: ping\n"},
      {"content": "Hel"}, {"delay_ms": 20}, {"content": "lo"}, {"content": ""},
      {"tool_calls": [{"index": 1, "id": "c2", "function": {"name": "plan", "arguments": "{\"a\""}}]},
      {"tool_calls": [{"index": 0, "id": "c1", "type": "function", "function": {"name": "read", "arguments": ""}}]},
      {"tool_calls": [{"index": 1, "function": {"arguments": ":1}"}}, {"index": 0, "function": {"arguments": "{}"}}]},
      {"data": "{\"choices\":[{\"delta\":\n{\"content\":\"!\"}}]}"},
      {"usage": {"prompt_tokens": 7, "completion_tokens": 3, "total_tokens": 10}}
    ], "eol": "\r\n"}])");
  Outcome outcome = run({client(*server)});
  ASSERT_TRUE(outcome.response) << outcome.error;
  EXPECT_EQ(outcome.response->content, "Hello!");
  EXPECT_EQ(outcome.response->reasoning_content, "think");
  // The calls are ordered by their index and not by arrival, so c1 stands before c2.
  EXPECT_EQ(outcome.response->tool_calls,
            (std::vector<ToolCall>{{"c1", "read", "{}"}, {"c2", "plan", "{\"a\":1}"}}));
  EXPECT_EQ(outcome.response->usage, (Usage{7, 3, 10, 0, 0}));
  // Four fragments are expected although five content or reasoning events carry text fields
  // without the raw lines: the empty content must not reach the handler.
  EXPECT_EQ(outcome.deltas, (std::vector<std::string>{"r:think", "c:Hel", "c:lo", "c:!"}));
  EXPECT_TRUE(outcome.retries.empty());

  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  Json request = x::json::parse(requests[0]);
  const auto& head = request.at("head").as_array();
  // The first entry of the head is the request line; the header lines follow, which is why the
  // loop below starts at 1.
  EXPECT_EQ(head[0], Json("POST /chat/completions HTTP/1.1"));
  std::vector<std::string> names;
  for (size_t i = 1; i < head.size(); ++i) {
    const std::string& line = head[i].as_string();
    names.push_back(line.substr(0, line.find(':')));
  }
  // A name that is absent gives `names.size()`, which is larger than every real position. The
  // order checks alone would therefore accept a missing Accept-Encoding, and the exact comparison
  // of that header line further down rules this out.
  auto position = [&](const char* name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  EXPECT_LT(position("Content-Type"), position("Authorization"));
  EXPECT_LT(position("Authorization"), position("Accept-Encoding"));
  EXPECT_NE(std::find(head.begin(), head.end(), Json("Authorization: Bearer " + kKey)), head.end());
  EXPECT_NE(std::find(head.begin(), head.end(), Json("Accept-Encoding: identity")), head.end());
  // The body is compared as text and not as parsed JSON, so the order of the fields is pinned
  // along with their values.
  EXPECT_EQ(
      request.at("body").as_string(),
      R"({"model":"deepseek-flash","messages":[{"role":"user","content":"hi"}],"stream":true,)"
      R"("stream_options":{"include_usage":true},"thinking":{"type":"enabled"},)"
      R"("reasoning_effort":"high"})");
}

TEST_F(ChatCall, StreamedRetriesOn429And5xx) {
  auto server = serve(R"([{"status": 429, "body": "slow"}, {"status": 503, "body": "busy"},
                          {"sse": [{"content": "ok"}]}])");
  Outcome outcome = run({client(*server)});
  ASSERT_TRUE(outcome.response) << outcome.error;
  EXPECT_EQ(outcome.response->content, "ok");
  // A notice carries the number of the attempt about to start, not of the one that failed: the 429
  // of attempt 1 is announced as 2/5 and the 503 of attempt 2 as 3/5.
  EXPECT_EQ(outcome.retries,
            (std::vector<std::string>{"2/5: HTTP 429: slow", "3/5: HTTP 503: busy"}));
  EXPECT_EQ(server->requests().size(), 3u);
}

TEST_F(ChatCall, StreamedFailureTexts) {
  // A failure text also holds parts that vary from run to run, such as the elapsed time. Each case
  // therefore pins the beginning and one later fragment instead of the whole text.
  struct Case {
    const char* name;
    std::string script;
    int32_t attempts;
    bool notice;
    std::string prefix;    // the failure text starts with this
    std::string contains;  // and holds this
    // The requests the fake recorded. This tells a retried failure from a final one, independently
    // of the attempt count that the text claims.
    size_t requests;
  } cases[] = {
      {"400 is not retried", R"([{"status": 400, "body": "bad request"}])", 5, true,
       "Model request failed: Failure(\"DeepSeek API error 400: bad request\"). This error cannot "
       "be retried automatically. Model: deepseek-flash; stage: response_body; attempts: 1/5; ",
       "; HTTP status: 400", 1},
      {"408 is not retried", R"([{"status": 408, "body": "late"}])", 5, true,
       "Model request failed: Failure(\"DeepSeek API error 408: late\").", "attempts: 1/5", 1},
      {"retry limit", R"({"replies": [{"status": 503, "body": "busy"}], "repeat": true})", 5, true,
       "Model request failed: HTTP 503: busy. The retry limit was reached. Model: deepseek-flash; "
       "stage: response_body; attempts: 5/5; ",
       "; HTTP status: 503", 5},
      {"cut after data without notice", R"([{"sse": [{"content": "a"}], "end": "cut"}])", 5, false,
       "Model request failed: Stream transport error: ",
       ". Not retried because response data was already received. Model: deepseek-flash; stage: "
       "sse_read; attempts: 1/5; ",
       1},
      {"eof without done", R"([{"sse": [{"content": "a"}], "end": "eof"}])", 1, true,
       "Model request failed: Stream ended before [DONE]. The retry limit was reached. Model: "
       "deepseek-flash; stage: sse_read; attempts: 1/1; ",
       "; HTTP status: 200; stream events: 1; buffered event: false; last event: ", 1},
      {"empty data", R"([{"sse": [{"data": ""}]}])", 5, true,
       "Model request failed: Failure(\"DeepSeek stream decode error: ",
       ". Not retried because response data was already received.", 1},
      {"error object without a code is reported, not retried",
       R"([{"sse": [{"json": {"error": {"message": "x"}}}], "end": "eof"}])", 5, true,
       "Model request failed: Failure(\"DeepSeek stream error: x\"). This error cannot be retried "
       "automatically.",
       "stream events: 0", 1},
      {"error object with a client code is reported, not retried",
       R"([{"sse": [{"content": "a"}, {"json": {"error": {"message": "context too long",
            "code": 400}}}], "end": "eof"}])",
       5, true, "Model request failed: Failure(\"DeepSeek stream error 400: context too long\").",
       "stream events: 1", 1},
      {"error object with a retryable code, used up",
       R"({"replies": [{"sse": [{"json": {"error": {"message": "overloaded", "code": "503"}}}],
           "end": "hang"}], "repeat": true})",
       2, false, "Model request failed: Stream error 503: overloaded. The retry limit was reached.",
       "attempts: 2/2", 2},
      {"head never comes", R"([{"stall": true}])", 1, true,
       "Model request failed: Request idle for 2000 ms: DeepSeek response headers. The retry limit "
       "was reached. Model: deepseek-flash; stage: response_headers; attempts: 1/1; ",
       "elapsed: ", 1},
      {"stream goes silent", R"([{"sse": [{"content": "a"}], "end": "hang"}])", 1, true,
       "Model request failed: Request idle for 2000 ms: DeepSeek stream.", "stream events: 1", 1},
      {"line trickles in slower than the limit",
       R"([{"sse": [{"content": "a"}, {"raw": "data: {\"cho"}, {"delay_ms": 1400},
                    {"raw": "ices\":[]}"}, {"delay_ms": 1400}, {"raw": "\n\n"}]}])",
       1, true, "Model request failed: Request idle for 2000 ms: DeepSeek stream.",
       "buffered event: false", 1},
      {"refused connection", "[]", 2, true, "Model request failed: ", "attempts: 2/2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new server, so its script begins at the first reply and its request count
    // at zero.
    auto server = serve(c.script);
    // A short idle limit only for the cases about it, which fail by it however slow the machine;
    // long enough for the fake's head to come in time on a loaded one (a line that trickles in
    // fails by the limit whenever its pieces come late too).
    const bool about_idleness = c.prefix.find("Request idle for 2000 ms") != std::string::npos;
    Client chat = client(*server, c.attempts, about_idleness ? 2000 : 60'000);
    if (std::string(c.name) == "refused connection") {
      // The address is replaced by a loopback port where no service is expected, so connecting
      // itself fails. The fake still runs, and its count of 0 shows that neither attempt reached
      // it.
      chat.api_url = "http://127.0.0.1:1/chat/completions";
    }
    Outcome outcome = run({chat, true, c.notice});
    ASSERT_FALSE(outcome.response);
    EXPECT_TRUE(starts_with(outcome.error, c.prefix)) << outcome.error;
    EXPECT_NE(outcome.error.find(c.contains), std::string::npos) << outcome.error;
    EXPECT_EQ(server->requests().size(), c.requests);
  }
}

// What a service sends is bounded: a stream line, and a body read whole. Passing a bound fails
// the attempt with a clear error and is not retried. (The fake takes a while to render these
// replies and the sanitizer build to read them, so the idle limit is generous.)
TEST_F(ChatCall, OversizedLinesAndBodiesFailTheAttempt) {
  // The sizes lie just past the bounds: 17000 pieces of 1000 bytes make 17,000,000 against
  // 16,777,216 for a line, and 66000 pieces of 1024 bytes make 67,584,000 against 67,108,864 for a
  // body. The second case uses status 503, which is normally retried; the size failure is thrown
  // while the body is read, before the status is turned into an error, so it is final.
  struct Case {
    const char* name;
    std::string script;
    int32_t attempts;
    bool notice;
    std::string prefix;
    std::string contains;
    size_t requests;
  } cases[] = {
      {"a line without end",
       R"([{"sse": [{"repeat": {"count": 17000, "events": [{"raw": ")" + std::string(1000, 'x') +
           R"("}]}}], "cache": true, "end": "hang"}])",
       5, true,
       "Model request failed: Failure(\"DeepSeek stream line longer than 16777216 bytes\"). This "
       "error cannot be retried automatically.",
       "stage: sse_read", 1},
      {"error body past the bound",
       R"([{"status": 503, "sse": [{"repeat": {"count": 66000,
           "events": [{"raw": ")" +
           std::string(1024, 'y') + R"("}]}}], "cache": true}])",
       5, true,
       "Model request failed: Failure(\"DeepSeek response body longer than 67108864 bytes\"). This "
       "error cannot be retried automatically.",
       "stage: response_body", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(c.script);
    Outcome outcome = run({client(*server, c.attempts, 60'000), true, c.notice});
    ASSERT_FALSE(outcome.response);
    EXPECT_TRUE(starts_with(outcome.error, c.prefix)) << outcome.error;
    EXPECT_NE(outcome.error.find(c.contains), std::string::npos) << outcome.error;
    // One request proves that the failure was final, since the clients here are allowed five
    // attempts.
    EXPECT_EQ(server->requests().size(), c.requests);
  }
}

TEST_F(ChatCall, StreamInterruptions) {
  // The rule under test: before any data has arrived, an interrupted stream is retried with or
  // without a notice; after data, only when the handler can be told, because it has already been
  // given fragments of the abandoned reply.
  struct Case {
    const char* name;
    std::string script;
    bool notice;
    std::string content;
    size_t requests;
  } cases[] = {
      {"cut after data with a notice is retried",
       R"([{"sse": [{"content": "a"}], "end": "cut"}, {"sse": [{"content": "b"}]}])", true, "b", 2},
      {"cut before data is retried without a notice",
       R"([{"sse": [], "end": "cut"}, {"sse": [{"content": "b"}]}])", false, "b", 2},
      {"done then silence completes",
       R"([{"sse": [{"content": "a"}, {"raw": "data: [DONE]\n"}], "end": "hang"}])", false, "a", 1},
      {"done without blank line then end completes",
       R"([{"sse": [{"content": "a"}, {"raw": "data: [DONE]"}], "end": "eof"}])", false, "a", 1},
      {"created status streams", R"([{"status": 201, "sse": [{"content": "a"}]}])", false, "a", 1},
      {"rate limit reported in the stream before data is retried without a notice",
       R"([{"sse": [{"json": {"error": {"message": "Rate limit exceeded", "code": 429}}}],
            "end": "hang"}, {"sse": [{"content": "b"}]}])",
       false, "b", 2},
      {"failure reported in the stream after data is retried with a notice",
       R"([{"sse": [{"content": "a"}, {"json": {"error": {"message": "upstream", "code": 502}}}],
            "end": "eof"}, {"sse": [{"content": "b"}]}])",
       true, "b", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(c.script);
    // The silence after [DONE] ends by the idle limit, well within the fake's 30 s hang; the other
    // cases end without it.
    const bool by_silence = std::string(c.name) == "done then silence completes";
    Outcome outcome = run({client(*server, 5, by_silence ? 5'000 : 60'000), true, c.notice});
    ASSERT_TRUE(outcome.response) << outcome.error;
    // After a retry the content is "b" and not "ab": the reply is built from the last attempt
    // alone, although the handler saw the fragments of both.
    EXPECT_EQ(outcome.response->content, c.content);
    EXPECT_EQ(server->requests().size(), c.requests);
  }
}

// The idle limit counts only the silence of the connection: a callback that takes twice the limit
// does not end the call. (The limit is still wide enough for a loaded machine's slow first byte.)
TEST_F(ChatCall, IdleLimitSparesSlowCallbacks) {
  auto server = serve(R"([{"sse": [{"content": "a"}, {"content": "b"}]}])");
  // With a single attempt, an idle timeout would end the call with an error instead of being
  // hidden by a retry.
  Client chat = client(*server, 1, 2000);
  std::vector<ChatMessage> messages{{Role::user(), Content::of_text("hi")}};
  std::string content, error;
  StreamHandler handler{[&](std::string text) -> Async<void> {
                          // Only the first fragment sleeps, because `content` is still empty then.
                          // The 4000 ms are twice the idle limit of 2000 ms set above.
                          if (content.empty()) co_await async::sleep(4000);
                          content += text;
                        },
                        [](std::string) -> Async<void> { co_return; }};
  async::with_event_loop(
      [&]() -> Async<void> {
        try {
          co_await chat.chat(messages, {}, std::nullopt, std::nullopt, &handler);
        } catch (const std::exception& e) {
          error = e.what();
        }
      },
      4);
  EXPECT_EQ(error, "");
  // Both fragments arrive in order, so the second waited for the slow first callback and was
  // neither lost nor delivered ahead of it.
  EXPECT_EQ(content, "ab");
}

// Whether a TCP socket held open by some process is connected to the port on loopback (a
// client's end that has been closed is left to the kernel, with no inode).
bool held_connection_to(int port) {
  // This Linux table lists the IPv4 sockets. The server's end of the same connection is listed
  // too, but there the port is the local one, so comparing the remote port finds only the client's
  // end.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    // The fields are separated by blanks, and the inode is the tenth. The ones before it are read
    // only to get there.
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // Addresses are written as hexadecimal `address:port`, so the part after the colon is parsed
    // in base 16: `0100007F:1F90` gives port 8080.
    const int remote_port = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    if (remote_port == port && inode != "0") return true;
  }
  return false;
}

// Cancellation passes through the client unchanged: it is not retried and not turned into a
// "Model request failed" text, whether it arrives while the stream is read or during the wait
// before a retry. The call is cancelled once it has got there (the first delta read; the retry
// announced; for a plain call, which announces nothing, its request answered and its connection
// closed), and ends well before the pause of the stream or the back-off would.
TEST_F(ChatCall, CancellationPassesThroughUnchanged) {
  struct Case {
    const char* name;
    std::string script;
    bool stream;
  } cases[] = {
      {"mid-stream", R"([{"sse": [{"content": "a"}, {"delay_ms": 60000}, {"content": "b"}]},
                         {"sse": [{"content": "again"}]}])",
       true},
      {"during the back-off of a stream",
       R"([{"status": 503, "body": "busy"}, {"sse": [{"content": "again"}]}])", true},
      {"during the back-off of a plain call",
       R"([{"status": 503, "body": "busy"},
           {"body_json": {"choices": [{"message": {"content": "again"}}]}}])",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(c.script);
    // The idle limit of 120 s is longer than the 60 s pause in the scripted stream, so a timeout
    // cannot end the call in place of the cancellation.
    Client chat = client(*server, 5, 120'000);
    // A back-off of a minute leaves ample time to cancel during the wait, and makes a call that
    // sat it out clearly slower than the 30 s allowed below.
    chat.retry_backoff_ms = 60'000;
    std::vector<ChatMessage> messages{{Role::user(), Content::of_text("hi")}};
    std::vector<std::string> deltas, retries;
    StreamHandler handler{[&](std::string text) -> Async<void> {
                            deltas.push_back(text);
                            co_return;
                          },
                          [](std::string) -> Async<void> { co_return; },
                          [&](int32_t attempt, int32_t, std::string reason) {
                            retries.push_back(std::to_string(attempt) + ": " + reason);
                          }};
    // For the plain call both conditions are needed. Before it connects there is no held
    // connection either, so the recorded request shows that the attempt took place, and the closed
    // socket then shows that the attempt is over and the back-off has been reached.
    auto got_there = [&] {
      if (std::string(c.name) == "mid-stream") return !deltas.empty();
      if (c.stream) return !retries.empty();
      return !server->requests().empty() && !held_connection_to(server->port());
    };
    // The three results are kept apart: a cancellation, a normal return, and any other failure,
    // whose text goes to `error`. A client that wrapped the cancellation in a failure of its own
    // would show up there.
    bool cancelled = false;
    bool returned = false;
    std::string error;
    std::chrono::steady_clock::time_point cancelled_at;
    async::with_event_loop(
        [&]() -> Async<void> {
          co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
            auto call = group.spawn([&]() -> Async<void> {
              try {
                co_await chat.chat(messages, {}, std::nullopt, std::nullopt,
                                   c.stream ? &handler : nullptr);
                returned = true;
              } catch (const async::Cancelled&) {
                cancelled = true;
                // The cancellation is noted and passed on, so the task itself still ends as
                // cancelled.
                throw;
              } catch (const std::exception& failure) {
                error = failure.what();
              }
            });
            // Sleeping between the checks gives the spawned call the chance to run; a loop that
            // never suspended could hold it up.
            while (!got_there())
              co_await async::sleep(5);
            // The clock is read before `cancel()`, so the measured time includes everything the
            // call does to wind down.
            cancelled_at = std::chrono::steady_clock::now();
            call.cancel();
            try {
              // Waiting lets the call finish unwinding before the group ends. That the task was
              // cancelled is the expected result here, so the exception reporting it is dropped.
              co_await call.wait();
            } catch (const async::WaitedTaskAlreadyCancelled&) {
            }
          });
        },
        4);
    auto elapsed = std::chrono::steady_clock::now() - cancelled_at;
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(returned);
    EXPECT_EQ(error, "");
    // Half of the 60 s pause and back-off: a call that waited either of them out fails here, while
    // a slow machine still has plenty of room.
    EXPECT_LT(elapsed, std::chrono::seconds(30));
    // Each script holds a further reply, "again", that a retry would have fetched; a single
    // request shows that none was made.
    EXPECT_EQ(server->requests().size(), 1u);
    if (std::string(c.name) == "mid-stream") {
      EXPECT_EQ(deltas, std::vector<std::string>{"a"});
      EXPECT_TRUE(retries.empty());
    }
  }
}

// Bytes that are not UTF-8 inside a stream line fail the attempt with the decoder's error; after
// data arrived that is final, not retried.
TEST_F(ChatCall, InvalidUtf8InAStreamLine) {
  // "data: {...\"content\":\"ok\"...}" then a line with the byte 0xFF inside a string.
  std::string body =
      "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}\n\ndata: [DONE]\n\n";
  // The body is handed to the fake in base64 because the lone byte 0xFF is not valid UTF-8 and
  // could not stand in the JSON script as it is.
  static constexpr char kBase64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  // Three bytes become four digits of six bits each. For the first three, "dat", the group is
  // 0x646174, which splits into 25, 6, 5 and 52 and gives "ZGF0".
  for (size_t i = 0; i < body.size(); i += 3) {
    // The cast to `uint8_t` comes first because `char` may be signed: the byte 0xFF would
    // otherwise widen to a negative value and set all the higher bits of the group.
    uint32_t group = uint32_t(uint8_t(body[i])) << 16;
    if (i + 1 < body.size()) group |= uint32_t(uint8_t(body[i + 1])) << 8;
    if (i + 2 < body.size()) group |= uint8_t(body[i + 2]);
    encoded += kBase64[(group >> 18) & 63];
    encoded += kBase64[(group >> 12) & 63];
    // A final group of one byte ends in two padding signs and one of two bytes in a single sign,
    // so the length stays a multiple of four.
    encoded += i + 1 < body.size() ? kBase64[(group >> 6) & 63] : '=';
    encoded += i + 2 < body.size() ? kBase64[group & 63] : '=';
  }
  auto server = serve(
      R"([{"headers": [["Content-Type", "text/event-stream"]], "framing": "close", "body_base64": ")" +
      encoded + R"("}, {"sse": [{"content": "again"}]}])");
  // The call has no retry notice, so the "ok" that was already delivered makes the decoding
  // failure final. The second reply in the script would be fetched only by a retry.
  Outcome outcome = run({client(*server), true, false});
  ASSERT_FALSE(outcome.response);
  EXPECT_EQ(outcome.deltas, std::vector<std::string>{"c:ok"});
  EXPECT_TRUE(starts_with(outcome.error, "Model request failed: malformed UTF-8 input. "))
      << outcome.error;
  EXPECT_NE(outcome.error.find("Not retried because response data was already received."),
            std::string::npos)
      << outcome.error;
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(ChatCall, PlainCalls) {
  // Plain calls report their errors directly, without the "Model request failed" wording and the
  // progress details that the streamed path adds.
  struct Case {
    const char* name;
    std::string script;
    int32_t attempts;
    std::string result;  // the content, or the failure text's start
    size_t requests;
  } cases[] = {
      {"two 503 then success",
       R"([{"status": 503, "body": "x"}, {"status": 502, "body": "y"},
           {"body_json": {"choices": [{"message": {"content": "done"}}]}}])",
       5, "done", 3},
      {"gzip and chunked body",
       R"([{"body_json": {"choices": [{"message": {"content": "zip"}}]}, "gzip": true,
            "framing": "chunked", "chunk_size": 7}])",
       5, "zip", 1},
      {"persistent 503", R"({"replies": [{"status": 503, "body": "busy"}], "repeat": true})", 3,
       "DeepSeek API error 503: busy", 3},
      {"400 once", R"([{"status": 400, "body": "no"}])", 5, "DeepSeek API error 400: no", 1},
      {"not json", R"([{"body": "<html>"}])", 5, "DeepSeek response is not JSON: ", 1},
      {"not a reply", R"([{"body": "{}"}])", 5,
       "DeepSeek response decode error: JsonDecodeError((/choices, ChatResponse::from_json: "
       "expected choices array)); body: {}",
       1},
      {"a slow reply is waited for, not retried",
       R"([{"delay_ms": 800, "body_json": {"choices": [{"message": {"content": "late"}}]}}])", 5,
       "late", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(c.script);
    // The idle limit of 300 ms is shorter than the 800 ms the slow reply takes. That case still
    // succeeds, because the wait for a plain reply is held only to the overall bound.
    Outcome outcome = run({client(*server, c.attempts, 300), false});
    // Content and failure text share one expected column, so a case states a single beginning
    // whichever way it ends.
    std::string result = outcome.response ? outcome.response->content : outcome.error;
    EXPECT_TRUE(starts_with(result, c.result)) << result;
    EXPECT_EQ(server->requests().size(), c.requests);
    if (!server->requests().empty()) {
      Json request = x::json::parse(server->requests()[0]);
      const std::string& body = request.at("body").as_string();
      // The fragment requires "thinking" to follow "stream":false directly, which also shows that
      // a plain request carries no "stream_options".
      EXPECT_NE(body.find(R"(}],"stream":false,"thinking")"), std::string::npos) << body;
    }
  }
}

// The plain reply has one overall bound; passing it fails the call without a retry, so a
// reply the service is still working on is not requested (and billed) again.
TEST_F(ChatCall, PlainReplyBoundIsNotRetried) {
  auto server = serve(
      R"([{"delay_ms": 1500, "body_json": {"choices": [{"message": {"content": "late"}}]}},
          {"body_json": {"choices": [{"message": {"content": "again"}}]}}])");
  // The idle limit of 100 ms and the overall bound of 300 ms differ on purpose: the reply comes
  // after 1500 ms, and the number in the error tells which of the two ended the call.
  Client chat = client(*server, 5, 100);
  chat.plain_reply_limit_ms = 300;
  Outcome outcome = run({chat, false});
  EXPECT_EQ(outcome.error, "DeepSeek response not complete within 300 ms");
  EXPECT_EQ(server->requests().size(), 1u);
}

// Attempt counts below 1 mean one attempt, down to the smallest 32-bit value.
TEST_F(ChatCall, RetryAttemptsBelowOneMeanOneAttempt) {
  // The smallest value is included because subtracting one from it or negating it would overflow,
  // which 0 and -1 would not reveal.
  for (int32_t attempts : {0, -1, std::numeric_limits<int32_t>::min()}) {
    auto server = serve(R"({"replies": [{"status": 503, "body": "busy"}], "repeat": true})");
    Outcome streamed = run({client(*server, attempts)});
    EXPECT_NE(streamed.error.find("; attempts: 1/1; "), std::string::npos) << streamed.error;
    EXPECT_TRUE(streamed.retries.empty());
    Outcome plain = run({client(*server, attempts), false});
    EXPECT_EQ(plain.error, "DeepSeek API error 503: busy");
    // The streamed and the plain call use the same server, so two requests mean one attempt for
    // each.
    EXPECT_EQ(server->requests().size(), 2u) << attempts;
  }
}

TEST_F(ChatCall, ApiKeyNeverInTexts) {
  // The quotes are part of the string, so it can be put into the script as a JSON value.
  const std::string echo = "\"invalid key " + kKey + "\"";
  // The 503 brings the key into the retry notice and the 401 into the final failure text, so one
  // call covers both ways out.
  auto server =
      serve(R"([{"status": 503, "body": )" + echo + R"(}, {"status": 401, "body": )" + echo + "}]");
  Outcome streamed = run({client(*server)});
  ASSERT_FALSE(streamed.response);
  ASSERT_EQ(streamed.retries.size(), 1u);
  EXPECT_EQ(streamed.retries[0], "2/5: HTTP 503: invalid key [redacted]");
  EXPECT_NE(streamed.error.find("DeepSeek API error 401: invalid key [redacted]"),
            std::string::npos)
      << streamed.error;
  EXPECT_EQ(streamed.error.find(kKey), std::string::npos);

  auto plain_server = serve(R"([{"status": 401, "body": )" + echo + "}]");
  Outcome plain = run({client(*plain_server), false});
  EXPECT_EQ(plain.error, "DeepSeek API error 401: invalid key [redacted]");
}

TEST_F(ChatCall, ArgumentChecksSendNothing) {
  // One server with an empty script serves both refusals, and the check of its requests below
  // covers them together.
  auto server = serve("[]");
  for (int32_t bad : {0, -1}) {
    // The limit is checked before the request text is built and outside the retry handling, so the
    // message arrives bare, without the "Model request failed" wording.
    Outcome outcome = run({client(*server), true, true, bad});
    EXPECT_EQ(outcome.error, "max_tokens must be positive");
  }
  Client pro = client(*server);
  pro.model = Model::parse("deepseek-v4-pro");
  Outcome refused =
      run({pro}, {{Role::user(), {{ContentPart::text("see"), ContentPart::image_url("data:x")}}}});
  // The request text is written before the first attempt starts. An image refused at that point
  // therefore causes neither a connection nor a retry.
  EXPECT_EQ(refused.error, "images require a DeepSeek image-capable endpoint");
  EXPECT_TRUE(server->requests().empty());

  auto ok = serve(R"([{"sse": [{"content": "a"}]}])");
  // The smallest accepted limit, the neighbour of the refused 0, has to go through.
  Outcome limited = run({client(*ok), true, true, 1});
  ASSERT_TRUE(limited.response) << limited.error;
  EXPECT_TRUE(x::json::parse(ok->requests()[0])
                  .at("body")
                  .as_string()
                  .ends_with(R"("reasoning_effort":"high","max_tokens":1})"));
}

TEST(RetryPolicy, WaitsDoubleUpToAMinute) {
  // Lists the first four waits for a given back-off. `current` starts at the policy's initial
  // delay and is moved on by each call of `next_delay`, so it has to be one variable kept across
  // the loop.
  auto waits = [](int32_t backoff) {
    Client client("k", ThinkingMode::No, {.retry_backoff_ms = backoff});
    async::RetryPolicy policy = retry_policy(client);
    int32_t current = std::get<async::ExponentialDelay>(policy).initial;
    std::vector<int32_t> out;
    for (int i = 0; i < 4; ++i)
      out.push_back(*async::internal::retry::next_delay(policy, current));
    return out;
  };
  EXPECT_EQ(waits(500), (std::vector<int32_t>{500, 1000, 2000, 4000}));
  // 40,000 doubled would be 80,000, which is cut to 60,000; from there on the wait stays the same.
  EXPECT_EQ(waits(40'000), (std::vector<int32_t>{40'000, 60'000, 60'000, 60'000}));
  // Doubling zero gives zero, so a back-off of 0 retries without a pause every time.
  EXPECT_EQ(waits(0), (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(Client("k", ThinkingMode::No).retry_backoff_ms, 500);
}

}  // namespace
}  // namespace deepseek::client
