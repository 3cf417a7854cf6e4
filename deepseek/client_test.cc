// The client's settings, request choice and stream assembly, without a network.
#include "deepseek/client.h"

#include <gtest/gtest.h>

#include "async/http.h"
#include "deepseek/internal/client_errors.h"
#include "deepseek/internal/fast_chunk.h"
#include "deepseek/internal/progress.h"
#include "deepseek/internal/sse.h"
#include "deepseek/internal/stream_reply.h"
#include "halyard_protocol/json_decode.h"
#include "x/failure.h"

namespace deepseek::client {
namespace {

using x::json::parse;

// Each expected value is written out here, so changing a default in the client fails this test
// instead of passing unnoticed.
TEST(Client, DefaultsAndEndpoints) {
  Client client("key", ThinkingMode::High);
  EXPECT_EQ(client.model.to_string(), "deepseek-v4-pro");
  EXPECT_EQ(client.api_url, "https://api.deepseek.com/chat/completions");
  EXPECT_EQ(client.retry_attempts, 5);
  EXPECT_EQ(client.retry_backoff_ms, 500);
  EXPECT_EQ(client.idle_timeout_ms, 120'000);
  auto path_of = [](const char* model) {
    std::string url = Client("k", ThinkingMode::No, {.model = Model::parse(model)}).api_url;
    return url.substr(url.find('/', 8));
  };
  EXPECT_EQ(path_of("kimi-k2.7-code"), "/v1/chat/completions");
  EXPECT_EQ(path_of("glm-5.3-flash"), "/api/paas/v4/chat/completions");
  EXPECT_EQ(path_of("deepseek-flash"), "/chat/completions");
  EXPECT_EQ(std::string(kOpenRouterChatUrl).substr(std::string(kOpenRouterChatUrl).find('/', 8)),
            "/api/v1/chat/completions");
  // Explicit settings win over derived ones. The URL is kept as given even though this model would
  // choose another, and zero retries stays zero instead of being read as unset and becoming 5.
  Client explicit_url(
      "k", ThinkingMode::No,
      {.model = Model::parse("glm-5.3"), .api_url = "http://x/y", .retry_attempts = 0});
  EXPECT_EQ(explicit_url.api_url, "http://x/y");
  EXPECT_EQ(explicit_url.retry_attempts, 0);
}

// Image support depends on the model and the URL together. The router constant is matched exactly,
// so the same address with a trailing slash no longer counts as the router and the flash model
// keeps its images.
TEST(Client, ImageRoutes) {
  Model flash = Model::parse("deepseek-flash");
  EXPECT_TRUE(Client("k", ThinkingMode::No, {.model = flash}).supports_image_input());
  EXPECT_FALSE(supports_image_route(flash, kOpenRouterChatUrl));
  EXPECT_TRUE(supports_image_route(flash, std::string(kOpenRouterChatUrl) + "/"));
  // These models are refused on a DeepSeek host too, so here the refusal comes from the model and
  // not from the route.
  for (const char* model : {"deepseek-v4-pro", "kimi-k2.7-code", "glm-5.3-flash"}) {
    EXPECT_FALSE(supports_image_route(Model::parse(model), "https://api.deepseek.com/x")) << model;
  }
}

TEST(Client, EncodingForEndpoint) {
  std::vector<ChatMessage> text{{Role::user(), Content::of_text("hi")}};
  std::vector<ChatMessage> image{
      {Role::user(),
       {{ContentPart::text("see"), ContentPart::image_url("data:image/png;base64,x")}}}};
  Model flash = Model::parse("deepseek-flash");
  // Folds both outcomes into one string, the "model" value of the encoded body or the refusal
  // text, so each case below is a single comparison. An exception other than ImageRequestError is
  // not caught and fails the test.
  auto model_key = [&](std::string_view url, const Model& model,
                       const std::vector<ChatMessage>& messages) {
    try {
      Json body = encode_chat_request_for_endpoint(url, model, {}, ThinkingMode::No, false,
                                                   std::nullopt, messages);
      return body.at("model").as_string();
    } catch (const ImageRequestError& error) {
      return std::string(error.what());
    }
  };
  const std::string router(kOpenRouterChatUrl);
  const std::string images_refused = "images require a DeepSeek image-capable endpoint";
  EXPECT_EQ(model_key("https://api.deepseek.com/chat/completions", flash, image), "deepseek-flash");
  EXPECT_EQ(model_key(router, flash, image), images_refused);
  // "u" matches no known endpoint, so these two refusals can only come from the model.
  EXPECT_EQ(model_key("u", Model::parse("deepseek-v4-pro"), image), images_refused);
  EXPECT_EQ(model_key("u", Model::parse("kimi-k2.7-code"), image), images_refused);
  // The model is renamed only when the URL equals the router constant byte for byte. A trailing
  // slash or an upper-case host leaves "deepseek-flash" as it is.
  EXPECT_EQ(model_key(router, flash, text), "deepseek/deepseek-v4.1-flash");
  EXPECT_EQ(model_key(router + "/", flash, text), "deepseek-flash");
  EXPECT_EQ(model_key("HTTPS://OPENROUTER.AI/api/v1/chat/completions", flash, text),
            "deepseek-flash");
  // The router does not rename every model: this one goes out under its own name.
  EXPECT_EQ(model_key(router, Model::parse("glm-5.3"), text), "glm-5.3");
}

// An empty fragment and no fragment are different results. "data:" is a data line with an empty
// value, while comments, other fields and the wrongly cased "Data:" give nullopt. The space after
// the colon is optional, and a trailing carriage return, space or tab is trimmed.
TEST(Stream, DataLines) {
  struct Case {
    const char* line;
    std::optional<std::string_view> value;
  } cases[] = {
      {"data: {\"a\":1}", "{\"a\":1}"},
      {"data:{\"a\":1}\r", "{\"a\":1}"},
      {"data:", ""},
      {"data: [DONE] \t", "[DONE]"},
      {": comment", std::nullopt},
      {"event: x", std::nullopt},
      {"Data: x", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sse_data_fragment(c.line), c.value) << c.line;
}

TEST(Stream, EventsAreJoinedCountedAndDecoded) {
  StreamProgress progress;
  std::vector<std::string> pending;
  // With no pending lines there is no event, so the counter must stay at zero.
  EXPECT_EQ(take_sse_event(pending, progress).kind, SseEvent::Kind::Nothing);
  EXPECT_EQ(progress.events, 0);
  // Two data lines make up one event. The split falls between JSON tokens, so a line break at the
  // join would not change the parsed value.
  pending = {"{\"a\":", "1}"};
  // Set by hand because no line reader runs here; taking the event must clear it again.
  progress.buffered_event = true;
  SseEvent event = take_sse_event(pending, progress);
  EXPECT_EQ(event.kind, SseEvent::Kind::Chunk);
  EXPECT_EQ(event.chunk, parse(R"({"a":1})"));
  EXPECT_TRUE(pending.empty());
  EXPECT_FALSE(progress.buffered_event);
  EXPECT_EQ(progress.events, 1);
  EXPECT_TRUE(progress.last_event_at_ms.has_value());
  pending = {"[DONE]"};
  EXPECT_EQ(take_sse_event(pending, progress).kind, SseEvent::Kind::Done);
  // One empty data line is still an event, unlike an empty list. It reaches the JSON parser and
  // fails there, and the error text ends with the offending data, which is empty here.
  pending = {""};
  try {
    take_sse_event(pending, progress);
    ADD_FAILURE();
  } catch (const x::Failure& failure) {
    EXPECT_EQ(std::string(failure.what()).rfind("DeepSeek stream decode error: ", 0), 0u);
    EXPECT_TRUE(std::string(failure.what()).ends_with("; data: "));
  }
  // The chunk, the [DONE] marker and the event that failed to decode all count; the first call,
  // with nothing pending, does not.
  EXPECT_EQ(progress.events, 3);
}

TEST(Stream, DeltasAndToolCallsMerge) {
  StreamAccumulator accumulator;
  auto apply = [&](const char* chunk) {
    // The parsed chunk must outlive the fragments, so the lambda copies both into a string before
    // it returns.
    Json parsed = parse(chunk);  // the fragments are views into it
    DeltaFragments fragments = collect_stream_json(accumulator, parsed);
    return std::string(fragments.reasoning) + "|" + std::string(fragments.content);
  };
  // When both reasoning fields hold text, only "reasoning_content" is used; the next chunk shows
  // that a null there falls back to "reasoning".
  EXPECT_EQ(
      apply(R"({"choices":[{"delta":{"reasoning_content":"r1","reasoning":"x","content":"c1"}}]})"),
      "r1|c1");
  EXPECT_EQ(
      apply(R"({"choices":[{"delta":{"reasoning_content":null,"reasoning":"r2","content":""}}]})"),
      "r2|");
  // Index 1 arrives before index 0, so slot 0 has to exist, still blank, until later chunks fill
  // it.
  EXPECT_EQ(
      apply(
          R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"nb","arguments":"{\"x\""}}]}}]})"),
      "|");
  // The entry without an index lands in slot 0. Index 1.7 is cut to 1, its empty id and name do
  // not erase "b" and "nb", and its arguments are appended: {"x" followed by :1} gives {"x":1}.
  EXPECT_EQ(
      apply(
          R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{}"}},{"index":1.7,"id":"","function":{"name":"","arguments":":1}"}}]}}]})"),
      "|");
  // Neither the negative index nor the bare number 5 may raise an error or leave a trace in the
  // result. Slot 0 gets its id and name here, after its arguments.
  apply(
      R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"id":"neg"},5,{"index":0,"id":"a","function":{"name":"na"}}]}}]})");
  apply(R"({"usage":{"prompt_tokens":3},"choices":[]})");
  // A null usage must not wipe the 3 prompt tokens stored by the previous chunk, and a null error
  // is no error.
  apply(R"({"usage":null,"error":null})");
  // Only the first choice is read, so "ignored" never reaches the content, and a delta that is not
  // an object is passed over.
  apply(R"({"choices":[{"delta":"text"},{"delta":{"content":"ignored"}}]})");
  apply(R"([1,2])");
  ASSERT_EQ(accumulator.tool_calls.size(), 2u);
  ChatResponse response = accumulator.response();
  EXPECT_EQ(response.content, "c1");
  EXPECT_EQ(response.reasoning_content, "r1r2");
  EXPECT_EQ(response.tool_calls,
            (std::vector<ToolCall>{{"a", "na", "{}"}, {"b", "nb", "{\"x\":1}"}}));
  EXPECT_EQ(response.usage.prompt_tokens, 3);
}

// An "error" object inside the stream is the service's own failure report: retried (as a
// StreamError) for 429 and 5xx codes, a failure with the service's message otherwise.
TEST(Stream, ErrorObjectsFailTheAttempt) {
  struct Case {
    const char* chunk;
    bool retryable;
    // For retryable cases this is the whole error detail, for the others only the message inside
    // the Failure. A numeric string such as "502" works as a code, a non-numeric code is left out
    // of the text, and an error without a message is shown as its JSON.
    std::string text;
  } cases[] = {
      {R"({"error":{"message":"Rate limit exceeded","code":429}})", true,
       "Stream error 429: Rate limit exceeded"},
      {R"({"error":{"message":"upstream failed","code":"502","type":"server"}})", true,
       "Stream error 502: upstream failed"},
      {R"({"error":{"message":"too long","code":400}})", false,
       "DeepSeek stream error 400: too long"},
      {R"({"error":{"message":"odd","code":"invalid_request_error"}})", false,
       "DeepSeek stream error: odd"},
      {R"({"error":"plain text"})", false, "DeepSeek stream error: \"plain text\""},
      {R"({"choices":[],"error":{"code":503}})", true, "Stream error 503: {\"code\":503}"},
  };
  for (const Case& c : cases) {
    StreamAccumulator accumulator;
    Json parsed = parse(c.chunk);
    std::exception_ptr error;
    try {
      collect_stream_json(accumulator, parsed);
    } catch (...) {
      error = std::current_exception();
    }
    ASSERT_TRUE(error) << c.chunk;
    EXPECT_EQ(is_stream_interruption(error), c.retryable) << c.chunk;
    // Compares the detail for retryable cases only; for the rest it compares the text with itself,
    // and the block below does the real check.
    EXPECT_EQ(c.retryable ? error_detail(error) : std::string(c.text), c.text) << c.chunk;
    if (!c.retryable) {
      EXPECT_EQ(
          error_detail(error), "Failure(" + std::string("\"") +
                                   [&] {
                                     // The detail of a Failure quotes its message, so inner quotes
                                     // need a backslash: "plain text" becomes \"plain text\".
                                     std::string escaped;
                                     for (char ch : c.text) {
                                       if (ch == '"') escaped += '\\';
                                       escaped += ch;
                                     }
                                     return escaped;
                                   }() +
                                   "\")")
          << c.chunk;
    }
  }
}

// The fast chunk reader takes only what it reads exactly as the general parser does, and
// leaves everything else (tool calls, usage, errors, odd or invalid text) to it.
TEST(Stream, FastChunkReaderAgreesWithTheGeneralParser) {
  struct Case {
    std::string data;
    bool fast;  // taken by the fast reader
  } cases[] = {
      {R"({"id":"x","choices":[{"index":0,"delta":{"content":"hi"},"finish_reason":null}]})", true},
      {R"( { "choices" : [ { "delta" : { "content" : "a\"b\\c\/\n\t\u00e9\ud83d\ude00" } } ] } )",
       true},
      {R"({"choices":[{"delta":{"content":"lone \ud800 and \udc00 and \ud800\u0041"}}]})", true},
      {R"({"choices":[{"delta":{"reasoning_content":"r","reasoning":"x","content":null}}]})", true},
      {R"({"choices":[{"delta":{"reasoning_content":null,"reasoning":"r2"}}]})", true},
      {R"({"choices":[{"delta":{"content":""}}],"usage":null,"error":null,"x":[1,-2.5e3,true,{}]})",
       true},
      {R"({"choices":[{"delta":"text"},{"delta":{"content":"second"}}]})", true},
      {R"({"choices":[],"other":{"nested":[[[]]]}})", true},
      {R"({"choices":[{"delta":{"tool_calls":null,"content":"c"}}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a"}]}}]})", false},
      {R"({"choices":[],"usage":{"prompt_tokens":1}})", false},
      {R"({"error":{"message":"m","code":400}})", false},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      {R"({"choices":[],"choices":[]})", false},
      {R"({"ch\u006fices":[]})", false},
      {R"([{"choices":[]}])", false},
      {R"({"choices":[{"delta":{"content":"a"}}]} x)", false},
      {R"({"choices":[{"delta":{"content":"a)", false},
      {R"({"choices":[{"delta":{"content":"\x"}}]})", false},
      {R"({"choices":[{"delta":{"content":1.}}]})", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"tab\there\"}}]}", false},
  };
  for (const Case& c : cases) {
    // Each reader has its own accumulator, kept over both rounds, so the totals are compared as
    // well as the fragments: after two rounds of "hi" both must hold "hihi".
    StreamAccumulator slow, fast;
    StreamScratch scratch;
    for (int round = 0; round < 2; ++round) {  // the second round may reuse the shape
      DeltaFragments fragments;
      bool taken = apply_stream_data_fast(fast, c.data, scratch, fragments);
      EXPECT_EQ(taken, c.fast) << c.data;
      std::string reasoning, content, error;
      // The general parser may reject the data. Its error is kept because the fast reader must not
      // accept anything the general one refuses.
      try {
        Json chunk = parse_stream_data(c.data);
        DeltaFragments expected = collect_stream_json(slow, chunk);
        reasoning = expected.reasoning;
        content = expected.content;
      } catch (const std::exception& failure) {
        error = failure.what();
      }
      // Data the fast reader declines has no fast result to compare.
      if (!taken) continue;
      EXPECT_EQ(error, "") << c.data;
      EXPECT_EQ(fragments.reasoning, reasoning) << c.data;
      EXPECT_EQ(fragments.content, content) << c.data;
      EXPECT_EQ(fast.content, slow.content) << c.data;
      EXPECT_EQ(fast.reasoning, slow.reasoning) << c.data;
    }
  }
}

// Events that repeat the last one's shape have only their content string read; a change
// anywhere else goes back to the full reading.
TEST(Stream, RepeatedShapeReadsOnlyTheContent) {
  StreamAccumulator accumulator;
  StreamScratch scratch;
  auto feed = [&](const std::string& data) {
    DeltaFragments fragments;
    EXPECT_TRUE(apply_stream_data_fast(accumulator, data, scratch, fragments)) << data;
    return std::string(fragments.reasoning) + "|" + std::string(fragments.content);
  };
  // The content is inserted as raw JSON, quotes included, so a caller can also pass extra keys or
  // broken text. The id comes before the content, which lets a test change the text outside the
  // content string.
  auto event = [](const std::string& content, const std::string& id = "a") {
    return R"({"id":")" + id + R"(","choices":[{"delta":{"reasoning":"r","content":)" + content +
           R"(}}]})";
  };
  EXPECT_EQ(feed(event(R"("one")")), "r|one");
  EXPECT_TRUE(scratch.has_shape);
  EXPECT_EQ(feed(event(R"("two \"quoted\"")")), "r|two \"quoted\"");
  EXPECT_EQ(feed(event(R"("")")), "r|");
  // The new id differs from the remembered shape, so this event needs the full reading.
  EXPECT_EQ(feed(event(R"("three")", "b")), "r|three");
  // A content value that is not one string does not fit the shape.
  DeltaFragments fragments;
  // The text before and after the content matches the last shape, but the middle holds a string
  // plus another key. It is valid JSON, so the full reading still accepts it and yields "x".
  EXPECT_TRUE(
      apply_stream_data_fast(accumulator, event(R"("x","y":"z")", "b"), scratch, fragments));
  EXPECT_EQ(fragments.content, "x");
  // Two strings with no comma between them are not valid JSON, so the event is declined and must
  // add nothing to the totals below.
  EXPECT_FALSE(apply_stream_data_fast(accumulator, event(R"("x"  "y")", "b"), scratch, fragments));
  EXPECT_EQ(accumulator.content, "onetwo \"quoted\"threex");
  // One "r" for each of the five accepted events: the reasoning is added again even when only the
  // content string is read.
  EXPECT_EQ(accumulator.reasoning, "rrrrr");
}

TEST(Stream, EmptyReplyAndSkippedSlots) {
  StreamAccumulator empty;
  EXPECT_EQ(empty.response(), ChatResponse{});
  StreamAccumulator skipped;
  // Index 2 alone creates slots 0 and 1 as well. The response keeps them as blank calls, so
  // positions still match the service's indexes.
  collect_stream_json(skipped,
                      parse(R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c"}]}}]})"));
  ChatResponse response = skipped.response();
  ASSERT_EQ(response.tool_calls.size(), 3u);
  EXPECT_EQ(response.tool_calls[0], (ToolCall{"", "", ""}));
  EXPECT_EQ(response.tool_calls[2].id, "c");
  // Usage is held as raw JSON and decoded only in response(), so a value of the wrong type
  // surfaces there.
  StreamAccumulator bad_usage;
  bad_usage.usage = Json("x");
  EXPECT_THROW(bad_usage.response(), halyard_protocol::JsonDecodeError);
}

TEST(Stream, FarToolCallIndexFailsTheAttempt) {
  StreamAccumulator accumulator;
  // 64 is the first index past the limit. The others are far larger: 2147483647 is the largest
  // 32-bit int, so adding one to it would overflow, and 1e300 fits no built-in integer type. The
  // range must be checked before the value is converted or used as a size.
  for (const char* index : {"2e9", "2147483647", "1e300", "64"}) {
    try {
      collect_stream_json(accumulator,
                          parse(std::string(R"({"choices":[{"delta":{"tool_calls":[{"index":)") +
                                index + R"(,"id":"x"}]}}]})"));
      ADD_FAILURE() << index;
    } catch (const x::Failure& failure) {
      EXPECT_EQ(std::string(failure.what()).rfind("DeepSeek stream tool call index ", 0), 0u)
          << failure.what();
    }
  }
  // The failure must come before any slots are added; index 63 below is the last one allowed and
  // makes 64 slots.
  EXPECT_TRUE(accumulator.tool_calls.empty());
  Json near = parse(R"({"choices":[{"delta":{"tool_calls":[{"index":63,"id":"x"}]}}]})");
  collect_stream_json(accumulator, near);
  EXPECT_EQ(accumulator.tool_calls.size(), 64u);
}

TEST(Progress, StreamedAndFailureMessage) {
  Client client("sk-secret", ThinkingMode::No,
                {.model = Model::parse("glm-5.3"), .retry_attempts = 0});
  RequestProgress progress;
  EXPECT_FALSE(progress.streamed());
  progress.begin_attempt();
  progress.http_status = 200;
  // The stage shares this object, so the flag set below is seen through progress without assigning
  // the stage again.
  auto stream = std::make_shared<StreamProgress>();
  progress.stage = RequestStage{RequestStage::Kind::SseRead, stream};
  EXPECT_FALSE(progress.streamed());
  // A partly received event is enough to count as streamed, even with zero complete events.
  stream->buffered_event = true;
  EXPECT_TRUE(progress.streamed());
  progress.stop_reason = StopReason::DataAlreadyReceived;
  std::string text =
      progress.failure_message(client, std::make_exception_ptr(RetryableApiError::stream_ended()));
  // Elapsed time varies between runs, so the message is checked by its start and its end. Zero
  // retries still means one attempt, hence "1/1".
  EXPECT_EQ(text.rfind("Model request failed: Stream ended before [DONE]. Not retried because "
                       "response data was already received. Model: glm-5.3; stage: sse_read; "
                       "attempts: 1/1; elapsed: ",
                       0),
            0u)
      << text;
  EXPECT_TRUE(text.ends_with("; HTTP status: 200; stream events: 0; buffered event: true")) << text;

  // The decode stage has no stream object and carries its own event count and last event time,
  // which the message must report in the same way.
  progress.stage = RequestStage{RequestStage::Kind::Decode, nullptr, 4, now_ms()};
  EXPECT_TRUE(progress.streamed());
  progress.stop_reason = StopReason::NotRetryable;
  // The error repeats the client's key, and the message must replace it before anyone sees the
  // text.
  text = progress.failure_message(
      client, std::make_exception_ptr(x::Failure("DeepSeek API error 401: bad key sk-secret")));
  EXPECT_NE(
      text.find(R"(Failure("DeepSeek API error 401: bad key [redacted]"). This error cannot)"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("; stream events: 4; last event: "), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
}

TEST(Progress, ErrorDetails) {
  struct Case {
    std::exception_ptr error;
    std::string detail;
    // An interruption is narrower than a retryable error: HTTP 503 is a RetryableApiError, yet it
    // is false here because it is not a break in a running stream.
    bool interruption;
  } cases[] = {
      {std::make_exception_ptr(RetryableApiError::http_status(503, "busy")), "HTTP 503: busy",
       false},
      {std::make_exception_ptr(RetryableApiError::idle_timeout("DeepSeek stream", 50)),
       "Request idle for 50 ms: DeepSeek stream", true},
      {std::make_exception_ptr(RetryableApiError::stream_ended()), "Stream ended before [DONE]",
       true},
      {std::make_exception_ptr(RetryableApiError::stream_error(429, "slow down")),
       "Stream error 429: slow down", true},
      {std::make_exception_ptr(
           RetryableApiError::stream_transport(std::make_exception_ptr(x::Failure("cut\n")))),
       R"(Stream transport error: Failure("cut\n"))", true},
      {std::make_exception_ptr(ImageRequestError()), "UnsupportedProvider", false},
      {std::make_exception_ptr(async::http::IncorrectBodyLength()),
       "HTTP response body length mismatch", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_detail(c.error), c.detail);
    EXPECT_EQ(is_stream_interruption(c.error), c.interruption) << c.detail;
  }
  // Back-to-back copies are replaced one by one, so the search has to continue right after each
  // match.
  EXPECT_EQ(redact_api_key("sk-12345 sk-12345sk-12345 x", "sk-12345"),
            "[redacted] [redacted][redacted] x");
  // An empty key would match at every position, so it must leave the text unchanged.
  EXPECT_EQ(redact_api_key("abc", ""), "abc");
}

}  // namespace
}  // namespace deepseek::client
