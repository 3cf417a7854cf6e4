// Compaction and next-prompt prediction against the scripted chat-completions fake.
#include <gtest/gtest.h>

#include "testing/session_items.h"

#include <filesystem>

#include "agent_session/compact.h"
#include "agent_session/prediction.h"
#include "agent_session/store.h"
#include "async/task_group.h"
#include "halyard_protocol/emit.h"
#include "testing/loop.h"
#include "tests/fake_chat/fake_chat_server.h"
#include "x/json.h"

namespace agent_session {
namespace {

using async::Async;
using halyard_protocol::Content;
using testing_support::run_in_loop;

using testing_support::session_items::user;

// Three events stamped 1, 2 and 3, so the last sequence is 3 and a summary appended next gets 4;
// several tests count on these numbers. append returns the extended session, hence the
// reassignment at each step. The prompt has a wording of its own so that a request body can be
// searched for it.
Session conversation() {
  Session session(SessionId("s1"), "the session's own prompt");
  session = session.append(user("fix the bug"), 1);
  session = session.append(AssistantMessage("fixed"), 2);
  session = session.append(TurnTerminal::finished("fixed"), 3);
  return session;
}

// A plain (unstreamed) chat-completions reply.
std::string reply(const Json& message) {
  // The usage counts 11 and 4 are read back by the prediction test and have to change together
  // with it.
  Json body =
      Json::object({{"choices", Json::array({Json::object({{"index", 0}, {"message", message}})})},
                    {"usage", Json::object({{"prompt_tokens", 11}, {"completion_tokens", 4}})}});
  return x::json::to_string(Json::object({{"body_json", body}}));
}
std::string content_reply(const std::string& content) {
  return reply(Json::object({{"role", "assistant"}, {"content", content}}));
}

// Joins replies that are already JSON text into one JSON array, so two replies a and b become
// [a,b]. The replies are used up in request order, and an entry needn't come from reply(): the
// timeout test passes a stall object instead.
std::unique_ptr<fake_chat::Server> serve(const std::vector<std::string>& replies) {
  std::string script = "[";
  for (std::size_t i = 0; i < replies.size(); ++i)
    script += (i ? "," : "") + replies[i];
  script += "]";
  return std::make_unique<fake_chat::Server>(script, std::filesystem::temp_directory_path());
}

Json request_body(const fake_chat::Server& server, std::size_t index) {
  const std::vector<std::string> requests = server.requests();
  // A request that was never made gives a default Json instead of an access past the end of the
  // vector.
  if (index >= requests.size()) return Json();
  // Two parses are needed: the recorded request is itself JSON, and its body field holds the sent
  // body as a string.
  return x::json::parse(x::json::parse(requests[index]).at("body").as_string());
}

// The text of a request message's content (a string, or text parts).
std::string text_of(const Json& message) {
  const Json& content = message.at("content");
  if (content.is_string()) return content.as_string();
  std::string text;
  for (const Json& part : content.as_array())
    text += part.at("text").as_string();
  return text;
}

compact::ModelSettings settings_for(const fake_chat::Server& server) {
  // Filled by position, so the order must follow the fields of ModelSettings. The last two values
  // are the retry attempts and the backoff in milliseconds; as both have the same type, swapping
  // those fields would still compile.
  return compact::ModelSettings{"sk-test", deepseek::Model::parse("deepseek-flash"), server.url(),
                                1, 1};
}

// Same values as settings_for, but as a finished client: prediction::generate takes a client,
// whereas compact_session builds its own from the settings.
deepseek::client::Client client_for(const fake_chat::Server& server) {
  return deepseek::client::Client("sk-test", deepseek::ThinkingMode::No,
                                  {.model = deepseek::Model::parse("deepseek-flash"),
                                   .api_url = server.url(),
                                   .retry_attempts = 1,
                                   .retry_backoff_ms = 1});
}

// A plain function rather than a coroutine: session and settings are copied into the by-value
// parameters of compact_session during the call, so the references aren't needed once it returns.
Async<Session> compact_with(std::shared_ptr<store::SessionStore> store, const Session& session,
                            const compact::ModelSettings& settings) {
  return compact::compact_session(std::move(store), session, settings);
}

// Turns the end of an awaitable into text that can be compared: the message of a std::exception,
// or "ok" with the result thrown away. This lets a test go on after an expected failure and look
// at several in one run.
template <class A>
Async<std::string> outcome(A awaitable) {
  try {
    co_await std::move(awaitable);
  } catch (const std::exception& error) {
    co_return std::string(error.what());
  }
  co_return std::string("ok");
}

TEST(Compaction, MessagesReplaceTheSystemPromptAndEndWithTheCheckpoint) {
  const std::vector<deepseek::ChatMessage> messages = compact::compaction_messages(conversation());
  // At least three: the system message, one or more from the conversation, and the checkpoint
  // instruction.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front().role, deepseek::Role::system());
  EXPECT_EQ(messages.front().content.text(), compact::summarizer_prompt);
  EXPECT_EQ(messages.back().role, deepseek::Role::user());
  EXPECT_EQ(messages.back().content.text(), compact::checkpoint_instruction);
  // The byte lengths catch an accidental edit that comparing a constant with itself, as above,
  // can't notice. The prediction instruction is pinned here as well.
  EXPECT_EQ(compact::summarizer_prompt.size(), 427u);
  EXPECT_EQ(compact::checkpoint_instruction.size(), 492u);
  EXPECT_EQ(prediction::prediction_instruction.size(), 1666u);
}

TEST(Compaction, SummaryIsStoredAndTheRequestIsPlain) {
  testing_support::TempDir dir;
  // The whitespace around the text has to be gone in the stored summary, which shows that the
  // trimming comes before the append.
  auto server = serve({content_reply("  \n The summary. \n")});
  auto store = std::make_shared<store::SessionStore>(dir.path);
  std::vector<std::string> events;
  Session compacted;
  run_in_loop([&]() -> Async<void> {
    Session session = conversation();
    // The session is on disk first, so the store's append is checked against it.
    Session stored(SessionId("s1"), session.system_prompt());
    // Replays the conversation into the store one event at a time. Each append starts from the
    // session that the previous one returned, so stored ends with the same three items as the
    // in-memory session.
    for (const SessionEvent& event : session.events()) {
      auto next = store->append(stored, event.item);
      stored = co_await std::move(next);
    }
    auto render = [&](const halyard_protocol::Event& event) -> Async<void> {
      events.push_back(halyard_protocol::emit::event_line(event));
      co_return;
    };
    // The stream is opened before the drain is spawned and closed only after compact_session has
    // returned, by which time it has emitted both events. Closing it sooner could cut off the
    // finished event.
    halyard_protocol::emit::open();
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      group.spawn_bg([&]() -> Async<void> { co_await halyard_protocol::emit::drain(render); });
      compacted = co_await compact_with(store, stored, settings_for(*server));
      halyard_protocol::emit::close();
    });
  });
  // Three events plus the summary make 4. The range below ends at 3 because compact_session reads
  // the last sequence before it appends, so a summary never covers itself.
  EXPECT_EQ(compacted.last_sequence(), 4);
  const SessionSummary* summary = compacted.events().back().item.if_summary();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->content, "The summary.");
  EXPECT_EQ(summary->from_sequence, 1);
  EXPECT_EQ(summary->to_sequence, 3);
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"event":"compaction_started","from_sequence":1,"to_sequence":3})"
                        "\n",
                        R"({"event":"compaction_finished","from_sequence":1,"to_sequence":3,)"
                        R"("summary":"The summary."})"
                        "\n"}));
  // The next rebuild shows only the system prompt and the summary.
  EXPECT_EQ(compacted.chat_messages().size(), 2u);

  const Json body = request_body(*server, 0);
  const x::json::Array& messages = body.at("messages").as_array();
  EXPECT_EQ(messages.front().at("role"), Json("system"));
  EXPECT_EQ(text_of(messages.front()), compact::summarizer_prompt);
  EXPECT_EQ(messages.back().at("role"), Json("user"));
  EXPECT_EQ(text_of(messages.back()), compact::checkpoint_instruction);
  // The whole body is searched, not just the first message, so the session's prompt must be
  // replaced rather than sent along with the summariser's.
  EXPECT_EQ(body.dump().find("the session's own prompt"), std::string::npos);
  EXPECT_FALSE(body.find("tools"));
  EXPECT_FALSE(body.find("max_tokens"));
  // A missing stream field and an explicit false both count as an unstreamed request.
  const Json* stream = body.find("stream");
  EXPECT_TRUE(!stream || *stream == Json(false));
  // Read back from disk, the log holds the summary.
  run_in_loop([&]() -> Async<void> {
    auto loading = store->load(SessionId("s1"));
    Session loaded = co_await std::move(loading);
    EXPECT_EQ(loaded, compacted);
  });
}

TEST(Compaction, EarlierSummaryIsSentAndCovered) {
  auto server = serve({content_reply("second summary")});
  // The first summary covers 1 to 3 and takes sequence 4, and "more" becomes 5. The second
  // compaction therefore covers 1 to 5 and lands at 6.
  Session session = conversation().compact("first summary", 1, 3, 4);
  session = session.append(user("more"), 5);
  Session compacted;
  run_in_loop([&]() -> Async<void> {
    // A null store selects the in-memory branch of append_compaction_summary, so this test needs
    // no directory.
    compacted = co_await compact_with(nullptr, session, settings_for(*server));
  });
  const std::string body = request_body(*server, 0).dump();
  // The request is built from the rebuilt messages, which start from the earlier summary. The
  // original "fix the bug" is no longer sent, although the new range covers its sequence again.
  EXPECT_NE(body.find("first summary"), std::string::npos);
  EXPECT_EQ(body.find("fix the bug"), std::string::npos);
  const SessionSummary* summary = compacted.events().back().item.if_summary();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->to_sequence, 5);
  EXPECT_EQ(compacted.last_sequence(), 6);
}

TEST(Compaction, EmptyRepliesAndEmptySessions) {
  const std::string blank = content_reply(" \n\t ");
  // Valid in form but with empty content: the tool call is ignored, and the error is the same as
  // for the blank reply.
  const std::string only_calls = reply(Json::object(
      {{"role", "assistant"},
       {"content", ""},
       {"tool_calls",
        Json::array({Json::object(
            {{"id", "c1"},
             {"type", "function"},
             {"function", Json::object({{"name", "plan"}, {"arguments", "{}"}})}})})}}));
  auto server = serve({blank, only_calls});
  std::vector<std::string> errors;
  run_in_loop([&]() -> Async<void> {
    // Each pass uses up the next scripted reply, the blank one first and then the one with only a
    // tool call.
    for (int i = 0; i < 2; ++i) {
      std::string error =
          co_await outcome(compact_with(nullptr, conversation(), settings_for(*server)));
      errors.push_back(error);
    }
    // Has a prompt but no events, so its last sequence is below 1 and compact_session throws
    // before it asks the model. That is why two scripted replies are enough for three calls and
    // the server counts two requests.
    const Session empty(SessionId("e"), "p");
    std::string error = co_await outcome(compact_with(nullptr, empty, settings_for(*server)));
    errors.push_back(error);
  });
  EXPECT_EQ(errors, (std::vector<std::string>{"compaction summary was empty",
                                              "compaction summary was empty",
                                              "session compaction requires at least one event"}));
  EXPECT_EQ(server->requests().size(), 2u);
}

// ---- prediction ----

TEST(Prediction, RepliesAreChecked) {
  struct Case {
    std::string content;
    std::string expected;  // "=<text>", "null", or the error
  };
  // The length limit is 240 characters, not bytes: 239 plus one two-byte UTF-8 character makes 241
  // bytes and passes, while 241 single-byte characters fail. Outer blanks are trimmed and unknown
  // keys ignored, but a line break inside the text is refused. A reply of the wrong shape, a text
  // that breaks a rule and input that isn't JSON each give a different error.
  const std::vector<Case> cases = {
      {R"({"text": null})", "null"},
      {R"({"text": "  run the tests  ", "other": 1})", "=run the tests"},
      {R"({"text": ")" + std::string(240, 'x') + "\"}", "=" + std::string(240, 'x')},
      {R"({"text": ")" + std::string(239, 'x') + "\xc3\xa9\"}",
       "=" + std::string(239, 'x') + "\xc3\xa9"},
      {R"({"text": ")" + std::string(241, 'x') + "\"}", "invalid prediction text"},
      {R"({"text": "run\nthe tests"})", "invalid prediction text"},
      {R"({"text": "run\rthe tests"})", "invalid prediction text"},
      {R"({"text": " \n\t "})", "invalid prediction text"},
      {R"({"text": ""})", "invalid prediction text"},
      {R"({"text": 5})", "invalid prediction response"},
      {R"({"other": "x"})", "invalid prediction response"},
      {R"(["run"])", "invalid prediction response"},
      {R"("run the tests")", "invalid prediction response"},
      {"run the tests", "invalid JSON at byte 0"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      std::optional<std::string> text = prediction::read_prediction_reply(c.content);
      // The "=" keeps a predicted text apart from a null prediction and from an error message,
      // since all three end up in the same string.
      got = text ? "=" + *text : "null";
    } catch (const std::exception& error) {
      got = error.what();
    }
    // rfind from position 0 is a prefix test, so the message for invalid JSON may go on after
    // "byte 0".
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.content << " -> " << got;
  }
}

TEST(Prediction, OneBoundedRequestWithTheSessionTools) {
  // The second reply carries an acceptable text next to its tool call, so the error expected for
  // it can come only from the call.
  auto server = serve(
      {content_reply(R"({"text": "run the tests"})"),
       reply(Json::object(
           {{"role", "assistant"},
            {"content", R"({"text": "x"})"},
            {"tool_calls",
             Json::array({Json::object(
                 {{"id", "c1"},
                  {"type", "function"},
                  {"function", Json::object({{"name", "plan"}, {"arguments", "{}"}})}})})}}))});
  const deepseek::client::Client client = client_for(*server);
  const std::vector<deepseek::ToolDefinition> tools = {
      {"plan", "Keep a plan.", x::json::parse(R"({"type":"object"})"), false}};
  std::optional<prediction::GenerationResult> first;
  std::optional<prediction::GenerationResult> skipped;
  std::string tool_call;
  run_in_loop([&]() -> Async<void> {
    auto asked = prediction::generate(client, conversation(), tools);
    first = co_await std::move(asked);
    auto again = prediction::generate(client, conversation(), tools);
    tool_call = co_await outcome(std::move(again));
    // A session without events is skipped before any request, so three calls leave just two on the
    // server.
    auto empty = prediction::generate(client, Session(SessionId("e"), "p"), tools);
    skipped = co_await std::move(empty);
  });
  ASSERT_TRUE(first);
  const auto* completed = std::get_if<prediction::GenerationResult::Completed>(&first->value);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->text, "run the tests");
  EXPECT_EQ(completed->usage.prompt_tokens, 11);
  EXPECT_EQ(completed->usage.completion_tokens, 4);
  EXPECT_EQ(tool_call, "prediction returned a tool call");
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(std::holds_alternative<prediction::GenerationResult::Skipped>(skipped->value));
  EXPECT_EQ(server->requests().size(), 2u);

  const Json body = request_body(*server, 0);
  // Unlike a compaction, a prediction limits the length of the reply, sends the tools and keeps
  // the session's own prompt in front; only the instruction at the end is added.
  EXPECT_EQ(body.at("max_tokens"), Json(1024));
  ASSERT_TRUE(body.find("tools"));
  EXPECT_EQ(body.at("tools").as_array().size(), 1u);
  EXPECT_EQ(body.at("tools").as_array()[0].at("function").at("name"), Json("plan"));
  const Json* stream = body.find("stream");
  EXPECT_TRUE(!stream || *stream == Json(false));
  const x::json::Array& messages = body.at("messages").as_array();
  EXPECT_EQ(text_of(messages.front()), "the session's own prompt");
  EXPECT_EQ(text_of(messages.back()), prediction::prediction_instruction);
}

TEST(Prediction, TimesOutAfterEightSeconds) {
  // The stall outlasts any slowness of the machine, so only the timeout ends the wait early.
  auto server = serve({R"({"stall": true, "stall_ms": 120000})"});
  const deepseek::client::Client client = client_for(*server);
  std::string error;
  const auto started = std::chrono::steady_clock::now();
  run_in_loop([&]() -> Async<void> {
    auto asked = prediction::generate(client, conversation(), {});
    error = co_await outcome(std::move(asked));
  });
  const auto waited = std::chrono::steady_clock::now() - started;
  // The wording of the error is left open; the test fixes only that the call fails and when.
  EXPECT_NE(error, "ok");
  // The lower bound leaves 100 ms of slack below the eight seconds. The upper bound of 60 seconds
  // is half the stall of 120, so a call that sat out the stall would fail here.
  EXPECT_GE(waited, std::chrono::milliseconds(7900));
  EXPECT_LT(waited, std::chrono::seconds(60));
}

}  // namespace
}  // namespace agent_session
