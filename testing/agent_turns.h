// Test support of the turn loop: scripted replies for the chat fake, test tools, a turn runner
// that records the session and the events, and compact texts of session items.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/turn_loop.h"
#include "agent_tool/bgjobs/memory_job_runtime.h"
#include "async/coroutine.h"
#include "async/event_loop.h"
#include "async/task_group.h"
#include "halyard_protocol/emit.h"
#include "tests/fake_chat/fake_chat_server.h"
#include "x/json.h"

namespace agent::testing {

using x::json::Json;

// One tool call of a scripted reply; `calls_reply` numbers the calls by their place in the list.
struct Call {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, sent as given
};

// Counts the whole total as prompt tokens, so prompt plus completion still equals the total.
inline Json usage_json(int32_t total) {
  return Json::object({{"prompt_tokens", total},
                       {"completion_tokens", 0},
                       {"total_tokens", total},
                       {"prompt_cache_hit_tokens", 0},
                       {"prompt_cache_miss_tokens", 0}});
}

// A streamed reply with text (and reasoning), and the given usage.
inline Json text_reply(const std::string& content, int32_t total = 10,
                       const std::string& reasoning = "") {
  Json events = Json::array();
  // An empty text adds no event, so a reply with neither text nor reasoning streams its usage
  // alone. Usage comes last in any case.
  if (!reasoning.empty()) events.push_back(Json::object({{"reasoning", reasoning}}));
  if (!content.empty()) events.push_back(Json::object({{"content", content}}));
  events.push_back(Json::object({{"usage", usage_json(total)}}));
  return Json::object({{"sse", events}});
}

inline Json calls_reply(const std::vector<Call>& calls, int32_t total = 10,
                        const std::string& content = "") {
  Json events = Json::array();
  if (!content.empty()) events.push_back(Json::object({{"content", content}}));
  // All calls go into one event, each with its complete arguments; they are not split over several
  // fragments.
  Json fragments = Json::array();
  for (size_t i = 0; i < calls.size(); ++i) {
    fragments.push_back(Json::object(
        {{"index", int64_t(i)},
         {"id", calls[i].id},
         {"type", "function"},
         {"function",
          Json::object({{"name", calls[i].name}, {"arguments", calls[i].arguments}})}}));
  }
  events.push_back(Json::object({{"tool_calls", fragments}}));
  events.push_back(Json::object({{"usage", usage_json(total)}}));
  return Json::object({{"sse", events}});
}

// The reply is taken by value, so the tag lands on a copy and the caller's own reply stays
// untagged.
inline Json held(Json reply, const std::string& tag) {
  reply["hold"] = tag;
  return reply;
}

// "user:<text>", "assistant:<text>[calls=<id>,...]", "result:<id>:<name>:<text>[!]",
// "notice:<text>", "summary:<from>..<to>", "terminal:<kind>:<message>".
inline std::string describe(const SessionItem& item) {
  if (const auto* user = item.if_user()) return "user:" + user->content.text();
  if (const auto* assistant = item.if_assistant()) {
    std::string text = "assistant:" + assistant->content;
    // Text "ok" with calls a and b reads "assistant:ok[calls=a,b]"; a replayed item has "[replay]"
    // after that.
    if (!assistant->tool_calls.empty()) {
      text += "[calls=";
      for (size_t i = 0; i < assistant->tool_calls.size(); ++i)
        text += (i ? "," : "") + assistant->tool_calls[i].id;
      text += "]";
    }
    if (assistant->replayed()) text += "[replay]";
    return text;
  }
  if (const auto* result = item.if_tool_result()) {
    return "result:" + result->tool_call_id + ":" + result->tool_name + ":" +
           result->content.text() + (result->is_error ? "!" : "");
  }
  if (const auto* notice = item.if_runtime_notice()) return "notice:" + notice->content;
  if (const auto* summary = item.if_summary()) {
    return "summary:" + std::to_string(summary->from_sequence) + ".." +
           std::to_string(summary->to_sequence);
  }
  // What remains once the kinds above are ruled out is taken as terminal without a check, so a new
  // kind of item needs its own branch before this line.
  const auto* terminal = item.if_terminal();
  return "terminal:" + std::string(terminal->kind_name()) + ":" + terminal->message;
}

// The items recorded after the first `skip` ones.
inline std::vector<std::string> items(const Session& session, size_t skip = 0) {
  // A `skip` at or past the end gives an empty list.
  std::vector<std::string> out;
  for (size_t i = skip; i < session.events().size(); ++i)
    out.push_back(describe(session.events()[i].item));
  return out;
}

inline agent_tool::AgentToolDefinition echo_tool(std::string name = "echo") {
  agent_tool::AgentToolDefinition tool;
  tool.name = std::move(name);
  tool.description = "Echo the text.";
  tool.parameters = Json::object({{"type", "object"}});
  tool.executor = agent_tool::ToolExecutor::sync([](const Json& arguments) {
    // A missing "text", or one that is not a string, is answered with an empty text and not with
    // an error.
    const Json* text = arguments.find("text");
    return agent_tool::respond(text && text->is_string() ? text->as_string() : "");
  });
  return tool;
}

// A concurrent tool that sleeps "ms" and logs "start:<id>" and "end:<id>".
inline agent_tool::AgentToolDefinition sleeper_tool(std::shared_ptr<std::vector<std::string>> log,
                                                    bool concurrent = true) {
  agent_tool::AgentToolDefinition tool;
  tool.name = "sleep";
  tool.description = "Sleep.";
  tool.parameters = Json::object({{"type", "object"}});
  tool.concurrent = concurrent;
  // The log shows whether calls overlapped: a and b run together give "start:a" and "start:b"
  // before the first "end", while one after the other gives "start:a", "end:a", "start:b". The
  // lambda shares ownership of the log, so the test can read it after the tool is gone.
  tool.executor = agent_tool::ToolExecutor::async(
      [log](Json arguments) -> async::Async<agent_tool::ToolAction> {
        std::string id = arguments.at("id").as_string();
        // The length may be left out and is then 20; the id is required.
        int64_t ms = arguments.find("ms") ? *arguments.at("ms").to_int64() : 20;
        log->push_back("start:" + id);
        co_await async::sleep(ms);
        log->push_back("end:" + id);
        co_return agent_tool::respond("slept " + id);
      });
  return tool;
}

inline agent_tool::AgentToolDefinition action_tool(std::string name, agent_tool::ToolAction action,
                                                   bool control = false) {
  agent_tool::AgentToolDefinition tool;
  tool.name = std::move(name);
  tool.description = "Answers a fixed action.";
  tool.parameters = Json::object({{"type", "object"}});
  tool.control = control;
  // The action is captured by value, so each call answers with a copy of the same one, whatever
  // its arguments.
  tool.executor = agent_tool::ToolExecutor::sync([action](const Json&) { return action; });
  return tool;
}

// The runtime, the tool set and the session of one turn, and what it left behind.
struct Turn {
  // Handed to both the fake server and the runtime; the system's temporary directory unless a test
  // sets its own.
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  // Used only when the test sets neither `options.tools` nor `options.assemble`.
  std::vector<agent_tool::AgentToolDefinition> definitions;
  // Created on the loop by `body` when it builds the tool set and the test gave none; null until
  // then.
  std::shared_ptr<agent_tool::bgjobs::MemoryJobRuntime> jobs;
  // `body` overwrites the address and the two retry settings, so values a test puts there have no
  // effect.
  TurnOptions options;
  deepseek::Model model = deepseek::Model::parse("deepseek-flash");
  Session session{agent_session::SessionId("s-1"), "You are a test."};
  std::string prompt = "hi";
  // Runs on the loop before the turn starts and beside it (steering, cancelling).
  std::function<async::Async<void>(agent_runtime::AgentRuntime&, fake_chat::Server&)> beside;
  // Runs on the loop before the turn starts.
  std::function<void(agent_runtime::AgentRuntime&)> before;
  // Called for every append; may raise to simulate a failing store.
  std::function<void(const SessionItem&)> on_append;

  // Set only when the turn returns. After a cancelled or failed turn, look at `error` and
  // `stored`.
  Session result;
  // The newest session the store accepted, also when the turn raised.
  Session stored;
  std::string error;  // "cancelled" for a cancelled turn, else the failure's text
  std::vector<std::string> events;

  // Events of the given kinds, as compact JSON lines.
  std::vector<std::string> events_of(std::initializer_list<std::string_view> kinds) const {
    std::vector<std::string> out;
    for (const auto& line : events) {
      Json event = x::json::parse(line);
      for (auto kind : kinds) {
        // A line is added once for each kind that matches, so name each kind once. The order of
        // the events is kept.
        if (event.at("event").as_string() == kind) out.push_back(line);
      }
    }
    return out;
  }

  // Serves the replies from a fake server, runs one turn to its end on a loop of its own, and then
  // takes over the requests the server recorded. `events` and `error` are not cleared first, so
  // they carry over when the same Turn runs again.
  void run(const std::vector<Json>& replies, bool repeat = false) {
    Json script = Json::array();
    for (const auto& reply : replies)
      script.push_back(reply);
    // The script is a plain array of replies; asking for repetition needs the object form around
    // it.
    if (repeat) script = Json::object({{"replies", script}, {"repeat", true}});
    fake_chat::Server server(x::json::to_string(script), dir);
    requests_seen = 0;
    async::with_event_loop([&]() -> async::Async<void> { co_await body(server); }, 16);
    requests = server.requests();
  }

  std::vector<std::string> requests;
  int requests_seen = 0;

  // The JSON body of the request with the index.
  Json request_body(size_t index) const {
    // Parsed twice: a recorded request is JSON whose "body" is a string that itself holds JSON. An
    // index past the last request throws from `at`.
    return x::json::parse(x::json::parse(requests.at(index)).at("body").as_string());
  }

 private:
  async::Async<void> run_turn(agent_runtime::AgentRuntime& runtime,
                              agent_runtime::AgentTaskScope scope) {
    AppendItem append = [this](Session s, SessionItem item) -> async::Async<Session> {
      // Called before the item is stored, so when it raises, `stored` keeps the last session
      // accepted and the failure goes to the turn.
      if (on_append) on_append(item);
      stored = s.append(std::move(item), 0);
      co_return stored;
    };
    auto turn = run_turn_in_scope(runtime, scope, "sk-test", model, session,
                                  halyard_protocol::Content::text_only(prompt), std::nullopt,
                                  std::move(append), options);
    // Failures end here as text and do not leave the task, so `body` still goes on to close the
    // event stream and the test can inspect what was recorded.
    try {
      result = co_await std::move(turn);
    } catch (const async::Cancelled&) {
      error = "cancelled";
    } catch (const std::exception& failure) {
      error = failure.what();
    }
  }

  async::Async<void> body(fake_chat::Server& server) {
    // Opened, with the collector set up, before the runtime exists, so that events from the turn's
    // start are caught.
    halyard_protocol::emit::open();
    auto draining = halyard_protocol::emit::drain(
        [this](const halyard_protocol::Event& event) -> async::Async<void> {
          events.push_back(x::json::to_string(event.to_json()));
          co_return;
        });
    // Declared outside the group, because tasks keep references to it until the group has ended.
    agent_runtime::AgentRuntime runtime(dir.string());
    auto group_body = [&](async::TaskGroup<void>& group) -> async::Async<void> {
      agent_runtime::AgentTaskScope scope(group);
      // Done inside the group because the job runtime needs its scope. A tool set or an assembler
      // given by the test is left alone.
      if (!options.tools && !options.assemble) {
        if (!jobs) {
          jobs = std::make_shared<agent_tool::bgjobs::MemoryJobRuntime>(
              agent_tool::bgjobs::JobRuntimeSettings(scope));
        }
        options.tools.emplace(definitions, jobs);
      }
      if (before) before(runtime);
      options.api_url = server.url();
      options.retry_attempts = 1;
      options.retry_backoff_ms = 1;
      // `group_body` returns while this task may still be running, so the scope, a local there, is
      // copied into the lambda; the runtime lives in the outer frame and can be held by reference.
      async::Coroutine task = group.spawn_coroutine(
          [this, &runtime, scope]() { return run_turn(runtime, scope); }, false, false);
      // Set before `beside` is spawned, so that function can already call it.
      cancel_turn = [task] { task.cancel(); };
      if (beside) group.spawn_bg([&]() { return beside(runtime, server); }, true, true);
      co_return;
    };
    co_await async::with_task_group<void>(group_body);
    // By now the group has finished, so the turn and `beside` have nothing more to emit. Awaiting
    // the collector last makes `events` complete before `run` returns.
    halyard_protocol::emit::close();
    co_await std::move(draining);
  }

 public:
  // Empty until `body` has spawned the turn.
  std::function<void()> cancel_turn;
};

// A tool "start" that starts the job "make test" (described "tests") in the turn's in-memory
// runtime.
inline agent_tool::AgentToolDefinition start_job_tool(Turn* turn) {
  agent_tool::AgentToolDefinition tool = echo_tool("start");
  // Replaces the echo executor. `turn->jobs` is read when the call comes, not when the tool is
  // made, so the tool can be put into `definitions` before `run` creates the runtime. The Turn
  // must stay at the same address while the tool is in use.
  tool.executor = agent_tool::ToolExecutor::sync(
      [turn](const Json&) { return agent_tool::respond(turn->jobs->start("make test", "tests")); });
  return tool;
}

}  // namespace agent::testing
