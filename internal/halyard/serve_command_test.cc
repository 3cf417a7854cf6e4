// `halyard serve` as a front end drives it: the real program with a JSON-Lines pipe in and
// events out, against the scripted chat-completions fake.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "halyard_protocol/content.h"
#include "jsonl/jsonl.h"
#include "testing/loop.h"
#include "testing/process_run.h"
#include "testing/serve_program.h"
#include "tests/fake_chat/fake_chat_server.h"
#include "tests/fake_chat/replies.h"
#include "x/json.h"

namespace serve_command_test {

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using x::json::Json;

using serve_test_support::Serve;
using serve_test_support::wait_until;

// Drives the real program over its pipe and compares the events it writes. Small builders make the
// scripted model replies and the JSON command lines; script() puts the replies in the order in
// which the fake hands them out, and a Serve object runs the program and collects its events.
// outline() reduces those events to short strings for comparison, and user_texts() and
// conversation() read back what reached the model. play() runs a scenario in both session modes.
// Timing is fixed without sleeps: a held reply keeps a request open until its tag is released, and
// an answered jobs_snapshot proves that the lines sent before it were read.
Json usage_event() {
  return Json::object(
      {{"usage",
        Json::object({{"prompt_tokens", 5}, {"completion_tokens", 2}, {"total_tokens", 7}})}});
}

std::string text_reply(const std::string& content, const std::string& hold = "") {
  Json reply =
      Json::object({{"status", 200},
                    {"sse", Json::array({Json::object({{"content", content}}), usage_event()})}});
  // An empty tag leaves the key out, and the reply is then sent without waiting for a release.
  if (!hold.empty()) reply["hold"] = hold;
  return x::json::to_string(reply);
}

std::string tool_reply(const std::string& id, const std::string& name, const Json& arguments,
                       const std::string& hold = "") {
  // The arguments are JSON text inside a JSON string, as the chat-completions format has it, so
  // they are serialized here once and again with the whole reply.
  Json call = Json::object(
      {{"index", 0},
       {"id", id},
       {"type", "function"},
       {"function", Json::object({{"name", name}, {"arguments", x::json::to_string(arguments)}})}});
  Json reply = Json::object(
      {{"status", 200},
       {"sse", Json::array({Json::object({{"tool_calls", Json::array({call})}}), usage_event()})}});
  if (!hold.empty()) reply["hold"] = hold;
  return x::json::to_string(reply);
}

// An unstreamed completion with the given content (compaction summaries, predictions).
std::string completion_reply(const std::string& content, const std::string& hold = "") {
  // The token counts 9 and 4 differ from the 5 and 2 of usage_event, so a test can tell that a
  // reported usage came from an unstreamed completion.
  Json body = Json::object(
      {{"id", "c"},
       {"object", "chat.completion"},
       {"choices", Json::array({Json::object(
                       {{"index", 0},
                        {"message", Json::object({{"role", "assistant"}, {"content", content}})},
                        {"finish_reason", "stop"}})})},
       {"usage",
        Json::object({{"prompt_tokens", 9}, {"completion_tokens", 4}, {"total_tokens", 13}})}});
  Json reply = Json::object({{"status", 200}, {"body_json", body}});
  if (!hold.empty()) reply["hold"] = hold;
  return x::json::to_string(reply);
}

// An unstreamed completion whose content is a next-prompt prediction.
std::string prediction_reply(const std::string& text, const std::string& hold = "") {
  // The prediction is itself JSON inside the message content: "run the tests" travels as the text
  // {"text":"run the tests"}.
  return completion_reply(x::json::to_string(Json::object({{"text", text}})), hold);
}

// Joins replies that are already serialized, so they must not be quoted again. No replies give
// "[]", for scenarios in which the model should not be asked.
std::string script(const std::vector<std::string>& replies) {
  std::string text = "[";
  for (size_t i = 0; i < replies.size(); ++i)
    text += (i ? "," : "") + replies[i];
  return text + "]";
}

// The same reply for one request after another. The goal tests need this, because an automatic
// goal makes more than twenty requests.
std::string repeating(const std::string& reply) {
  return "{\"replies\":[" + reply + "],\"repeat\":true}";
}

std::string prompt(const std::string& text, const std::string& submission_id = "") {
  Json command = Json::object({{"command", "prompt"}, {"text", text}});
  // Left out when empty, so a test can also send a prompt that has no submission id at all.
  if (!submission_id.empty()) command["submission_id"] = submission_id;
  return x::json::to_string(command);
}

std::string steer(const std::string& text, const std::string& submission_id = "") {
  // The kind is fixed to "prompt", the one a front end may send; the decoder refuses "notice".
  Json command = Json::object({{"command", "steer"}, {"kind", "prompt"}, {"text", text}});
  if (!submission_id.empty()) command["submission_id"] = submission_id;
  return x::json::to_string(command);
}

std::string goal_set(const std::string& text, bool auto_continue) {
  return x::json::to_string(Json::object(
      {{"command", "goal"}, {"action", "set"}, {"text", text}, {"auto", auto_continue}}));
}

// Besides asking for jobs this serves as a barrier: once the answer is there, the loop has dealt
// with the lines sent before it.
std::string jobs_snapshot(const std::string& request_id) {
  return x::json::to_string(
      Json::object({{"command", "jobs_snapshot"}, {"request_id", request_id}}));
}

const std::string cancel_line = R"({"command":"cancel"})";
const std::string compact_line = R"({"command":"compact"})";

std::vector<std::string> base_args(const fake_chat::Server& server, const TempDir& dir) {
  // The workspace lies inside the test's temporary directory, so files a tool removes or creates
  // there cannot touch the source tree.
  return {"--api-url", server.url(), "--api-key", "x", "--dir", dir / "ws"};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The events a front end acts on, each as "<kind>" or "<kind>:<what sets it apart>".
std::vector<std::string> outline(const std::vector<Json>& events) {
  // Kinds missing here, such as approval_requested, do not appear in an outline and have to be
  // checked on the events themselves. session_started is listed although no expected outline
  // contains it, so its appearance would fail the comparison.
  static const std::set<std::string> shown = {
      "agent_finished",    "agent_aborted",  "turn_failed",        "steer_dropped",
      "steer_applied",     "command_error",  "compaction_started", "compaction_finished",
      "compaction_failed", "goal_updated",   "goal_continue",      "goal_budget_exhausted",
      "background_notice", "session_error",  "jobs_snapshot",      "job_stop_result",
      "prediction_result", "session_started"};
  std::vector<std::string> lines;
  for (const Json& event : events) {
    std::string kind = event.at("event").as_string();
    if (!shown.count(kind)) continue;
    std::string detail;
    if (kind == "agent_finished") detail = event.at("answer").as_string();
    if (kind == "agent_aborted") detail = event.at("reason").as_string();
    if (kind == "turn_failed" || kind == "command_error" || kind == "compaction_failed" ||
        kind == "session_error") {
      detail = event.at("error").as_string();
    }
    if (kind == "steer_dropped" || kind == "steer_applied") {
      detail = x::json::to_string(event.at("content"));
      // The id follows the content after a space, and only if the event has one: a steer "right"
      // with id s9 ends in " s9", one without an id ends with the content.
      if (const Json* id = event.find("submission_id")) detail += " " + id->as_string();
    }
    if (kind == "goal_updated") {
      // A cleared goal arrives as a JSON null and is shown as "null", so that it differs from an
      // event without detail.
      detail = event.at("goal").is_null() ? "null" : event.at("goal").as_string();
    }
    if (kind == "goal_continue") detail = std::to_string(event.at("remaining").as_int64());
    if (kind == "goal_budget_exhausted") detail = std::to_string(event.at("turns").as_int64());
    if (kind == "background_notice") detail = event.at("content").as_string();
    if (kind == "prediction_result") {
      const Json* text = event.at("outcome").find("text");
      // An outcome without a text, such as a failed one, shows "-" in its place:
      // "prediction_result:failed -".
      detail = event.at("outcome").at("kind").as_string() + " " +
               (text && text->is_string() ? text->as_string() : "-");
    }
    if (kind == "jobs_snapshot") {
      detail = event.at("request_id").as_string() + " " + x::json::to_string(event.at("jobs"));
    }
    if (kind == "job_stop_result") {
      detail = event.at("request_id").as_string() + " " + event.at("outcome").as_string();
    }
    // An event without detail is shown by its kind alone, without a colon, as in
    // "compaction_started".
    lines.push_back(detail.empty() ? kind : kind + ":" + detail);
  }
  return lines;
}

// The user messages of a recorded request, in order.
std::vector<std::string> user_texts(const std::string& request_line) {
  // Parsed twice: the recorded line is JSON, and its "body" is the request body as a string of
  // JSON.
  Json body = x::json::parse(x::json::parse(request_line).at("body").as_string());
  std::vector<std::string> texts;
  for (const Json& message : body.at("messages").as_array()) {
    if (message.at("role").as_string() != "user") continue;
    const Json& content = message.at("content");
    // Content made of several parts, as with images, is a list and not a string; it is compared in
    // its serialized form.
    texts.push_back(content.is_string() ? content.as_string() : x::json::to_string(content));
  }
  return texts;
}

// Every message of a recorded request but the system prompt, as "<role>: <content>".
std::vector<std::string> conversation(const std::string& request_line) {
  Json body = x::json::parse(x::json::parse(request_line).at("body").as_string());
  std::vector<std::string> lines;
  for (const Json& message : body.at("messages").as_array()) {
    std::string role = message.at("role").as_string();
    if (role == "system") continue;
    const Json* content = message.find("content");
    // An assistant message that only calls tools may have null content or none, and gives an empty
    // text after its role.
    std::string text = !content || content->is_null() ? ""
                       : content->is_string()         ? content->as_string()
                                                      : x::json::to_string(*content);
    lines.push_back(role + ": " + text);
  }
  return lines;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

namespace {

// One thing a front end does: send a line, wait for an event, wait for a held request to reach
// the fake, release it, or close the input.
struct Act {
  // Arrived and Release carry the tag that a reply was given as its hold. Waiting for the arrival
  // before sending a steer or a cancel makes sure that the turn is really under way.
  enum class Kind { Send, Await, Arrived, Release, Close };
  Kind kind;
  std::string text;
};
Act send(std::string line) {
  return {Act::Kind::Send, std::move(line)};
}
Act await(std::string kind) {
  return {Act::Kind::Await, std::move(kind)};
}
Act arrived(std::string tag) {
  return {Act::Kind::Arrived, std::move(tag)};
}
Act release(std::string tag) {
  return {Act::Kind::Release, std::move(tag)};
}
Act close_input() {
  return {Act::Kind::Close, ""};
}

// A text-only content as the events carry it.
std::string text_content(const std::string& text) {
  // The text keeps its JSON quotes and escapes, so the line feed in a goal marker shows as a
  // backslash and an n in the expected outline.
  return x::json::to_string(Json(text));
}

// The acts run strictly in order, and expected is the whole outline, so an extra event fails the
// scenario just as a missing one does.
struct Scenario {
  const char* name;
  std::string script;
  std::vector<Act> acts;
  std::vector<std::string> expected;
  // Checks of what reached the model, by request.
  std::function<void(const std::vector<std::string>& requests)> check;
};

// Each scenario in the default (ephemeral) mode and in a durable session.
void play(const Scenario& scenario) {
  // Both modes must give the same outline. A scenario that fails in the durable run alone points
  // at the store or the reloading of the session.
  for (bool durable : {false, true}) {
    SCOPED_TRACE(std::string(scenario.name) + (durable ? " (durable)" : " (ephemeral)"));
    // A new directory and a new server for each run: the scripted replies are used up by the first
    // run, and its files must not be seen by the second.
    TempDir dir;
    fake_chat::Server server(scenario.script, dir.path);
    std::vector<std::string> args = base_args(server, dir);
    if (durable) args = concat(args, {"--session", "s1", "--session-root", dir / "sessions"});
    // The temporary directory is redirected into the test's own, so the scratch directory of the
    // ephemeral serve is made there.
    Serve serve(args, dir.path, {{"TMPDIR", dir.path}});
    for (const Act& act : scenario.acts) {
      switch (act.kind) {
        case Act::Kind::Send:
          serve.send(act.text);
          break;
        case Act::Kind::Await:
          // A failed assertion leaves play() but not the calling test, so the remaining scenarios
          // still run. The serve's error output is added because a missing event often has its
          // cause there.
          ASSERT_TRUE(serve.await_event(act.text)) << act.text << "\n" << serve.err();
          break;
        case Act::Kind::Arrived:
          // The request is at the fake and its reply is held back, so what is sent next falls
          // inside the running turn, compaction or prediction.
          wait_until([&] { return server.arrived(act.text); });
          break;
        case Act::Kind::Release:
          server.release(act.text);
          break;
        case Act::Kind::Close:
          serve.close_input();
          break;
      }
    }
    // The exit status is checked before the outline. The events are compared after the serve has
    // ended, so late ones are included.
    EXPECT_EQ(serve.finish(), 0) << serve.err();
    EXPECT_EQ(outline(serve.events), scenario.expected);
    // The workspace is no git checkout: the goal baseline's probe keeps git's complaint to itself.
    EXPECT_EQ(serve.err().find("not a git repository"), std::string::npos) << serve.err();
    // Scenarios that pass nullptr have an empty function here and are judged by their events
    // alone.
    if (scenario.check) scenario.check(server.requests());
  }
}

TEST(ServeCommand, LoopEdgeCases) {
  // Arguments for a tool call in the middle of a turn. Its result has to go back to the model,
  // which gives the turn the second request that the steer scenario looks at.
  const Json plan = Json::object(
      {{"steps", Json::array({Json::object({{"title", "look"}, {"status", "in_progress"}})})}});
  // Where a row sends a steer and then jobs_snapshot, the release waits for the snapshot's answer.
  // Without that barrier the held reply could go on before the steer was read, and the steer would
  // miss the request it is meant for.
  const std::vector<Scenario> scenarios = {
      {"two prompts: the second waits and sees the first turn's items",
       script({text_reply("first answer"), text_reply("second answer")}),
       {send(prompt("one")), send(prompt("two")), close_input()},
       {"agent_finished:first answer", "agent_finished:second answer"},
       [](const std::vector<std::string>& requests) {
         // Two turns need at least two requests; further ones do not matter here.
         ASSERT_GE(requests.size(), 2u);
         EXPECT_EQ(user_texts(requests[0]), (std::vector<std::string>{"one"}));
         // The second request repeats the first turn's prompt before its own, which shows that the
         // waiting prompt starts from the session as the first turn left it.
         EXPECT_EQ(user_texts(requests[1]), (std::vector<std::string>{"one", "two"}));
         EXPECT_TRUE(contains(requests[1], "first answer"));
       }},
      {"a steer while idle is dropped, carrying its submission id only when it had one",
       script({}),
       {send(steer("left")), send(steer("right", "s9")), close_input()},
       {"steer_dropped:" + text_content("left"), "steer_dropped:" + text_content("right") + " s9"},
       nullptr},
      {"a steer mid-turn reaches the turn's next request",
       script({tool_reply("c1", "plan", plan, "h1"), text_reply("steered")}),
       {send(prompt("go")), arrived("h1"), send(steer("also this", "s1")),
        send(jobs_snapshot("barrier")), await("jobs_snapshot"), close_input(), release("h1")},
       {"jobs_snapshot:barrier []", "steer_applied:" + text_content("also this") + " s1",
        "agent_finished:steered"},
       [](const std::vector<std::string>& requests) {
         // Exactly two requests: the one answered by the tool call and the one that carries the
         // tool's result together with the steer.
         ASSERT_EQ(requests.size(), 2u);
         EXPECT_TRUE(contains(requests[1], "also this"));
       }},
      {"cancel mid-turn aborts it as interrupted and the pending prompt runs",
       script({text_reply("never", "h1"), text_reply("second")}),
       {send(prompt("one")), send(prompt("two")), arrived("h1"), send(cancel_line), close_input()},
       {"agent_aborted:interrupted", "agent_finished:second"},
       [](const std::vector<std::string>& requests) {
         // The cancelled request is counted as well, since it had reached the fake. requests[1]
         // therefore belongs to the prompt "two".
         ASSERT_EQ(requests.size(), 2u);
         EXPECT_TRUE(contains(requests[1], "two"));
       }},
      {"cancel while idle removes the next pending prompt only when nothing runs",
       script({text_reply("only")}),
       {send(cancel_line), send(prompt("one")), close_input()},
       {"agent_finished:only"},
       nullptr},
      {"cancel during a compaction fails it as cancelled and keeps the session",
       script({text_reply("answered"), completion_reply("never", "h2"), text_reply("after")}),
       {send(prompt("one")), send(compact_line), arrived("h2"), send(cancel_line),
        send(prompt("two")), close_input()},
       {"agent_finished:answered", "compaction_started", "compaction_failed:cancelled",
        "agent_finished:after"},
       [](const std::vector<std::string>& requests) {
         // The requests are the first turn, the cancelled summary and the next turn.
         ASSERT_EQ(requests.size(), 3u);
         // Both original prompts are still there, so the failed compaction replaced nothing in the
         // session.
         EXPECT_EQ(user_texts(requests[2]), (std::vector<std::string>{"one", "two"}));
       }},
      {"compact while a turn runs waits, and later turns see the summary",
       script({text_reply("answered"), completion_reply("SUMMARY OF IT"), text_reply("after")}),
       {send(prompt("one")), send(compact_line), send(prompt("two")), close_input()},
       {"agent_finished:answered", "compaction_started", "compaction_finished",
        "agent_finished:after"},
       [](const std::vector<std::string>& requests) {
         ASSERT_EQ(requests.size(), 3u);
         std::vector<std::string> messages = conversation(requests[2]);
         // Two messages besides the system prompt: the summary in place of the first turn, and the
         // new prompt. The assertion guards the two indexes below.
         ASSERT_EQ(messages.size(), 2u);
         EXPECT_TRUE(contains(messages[0], "SUMMARY OF IT")) << messages[0];
         // The old answer must be gone as well; a summary merely added to the history would still
         // contain it.
         EXPECT_FALSE(contains(messages[0], "answered")) << messages[0];
         EXPECT_EQ(messages[1], "user: two");
       }},
      {"compact on a session without events fails and the serve goes on",
       script({}),
       {send(compact_line), await("compaction_failed"), send(jobs_snapshot("after")),
        close_input()},
       {"compaction_failed:session compaction requires at least one event",
        "jobs_snapshot:after []"},
       nullptr},
      {"end of input while a turn runs: the turn and the pending prompt still run",
       script({text_reply("one", "h1"), text_reply("two")}),
       {send(prompt("a")), send(prompt("b")), arrived("h1"), close_input(), release("h1")},
       {"agent_finished:one", "agent_finished:two"},
       nullptr},
      {"a steer while a compaction runs and a prompt is pending goes to that prompt's turn",
       script({text_reply("answered"), completion_reply("SUMMARY", "h2"), text_reply("after")}),
       {send(prompt("one")), send(compact_line), arrived("h2"), send(prompt("two")),
        send(steer("and this")), send(jobs_snapshot("barrier")), await("jobs_snapshot"),
        close_input(), release("h2")},
       {"agent_finished:answered", "compaction_started", "jobs_snapshot:barrier []",
        "compaction_finished", "steer_applied:" + text_content("and this"), "agent_finished:after"},
       [](const std::vector<std::string>& requests) {
         // The summary took the second request, so the steer sent during the compaction has to
         // show up in the third, the turn of the prompt that was waiting.
         ASSERT_EQ(requests.size(), 3u);
         EXPECT_TRUE(contains(requests[2], "and this"));
       }},
      {"a jobs_snapshot leaves a running prediction alone; a prompt cancels it",
       script({text_reply("first"), prediction_reply("run the tests", "p1"), text_reply("second"),
               prediction_reply("never shown", "p2"), text_reply("third", "h3")}),
       // The third turn's request shows that the serve read "three" while p2 was still held.
       {send(prompt("one")), arrived("p1"), send(jobs_snapshot("b")), await("jobs_snapshot"),
        release("p1"), await("prediction_result"), send(prompt("two")), arrived("p2"),
        send(prompt("three")), arrived("h3"), release("p2"), close_input(), release("h3")},
       {"agent_finished:first", "jobs_snapshot:b []", "prediction_result:completed run the tests",
        "agent_finished:second", "agent_finished:third"},
       nullptr},
  };
  // The scenarios are independent, because play() builds its own server, directory and process for
  // every run.
  for (const Scenario& scenario : scenarios)
    play(scenario);
}

}  // namespace

namespace {

// The events of from + 1 continuation turns. The number is what is left after the announced turn
// is taken: continuation_events(19) starts with goal_continue:19 and ends with goal_continue:0,
// which makes 20 turns.
std::vector<std::string> continuation_events(int32_t from) {
  std::vector<std::string> lines;
  for (int32_t remaining = from; remaining >= 0; --remaining) {
    lines.push_back("goal_continue:" + std::to_string(remaining));
    lines.push_back("agent_finished:step");
  }
  return lines;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ServeCommand, GoalCases) {
  // Arguments of a goal tool call by which the model declares the standing goal blocked, so that
  // no continuation may follow.
  const Json blocked = Json::object({{"status", "blocked"}, {"reason", "need a key"}});
  // In the deferral row the goal waits behind prompt "two" and is recorded after that turn, so its
  // goal_updated follows two finished turns. Nothing continues until "three" finishes; then the
  // count runs from 19 to 0. In the cancel row one goal was set before the cancelled prompt and
  // another after "two". Both are still recorded, but the cancel keeps them from arming, and the
  // outline has no goal_continue even after "three".
  const std::vector<Scenario> scenarios = {
      {"a goal set while idle is recorded at once and the next turn sees it",
       script({text_reply("ok"), text_reply("ok")}),
       {send(goal_set("ship it", false)), send(prompt("go")), close_input()},
       {"goal_updated:ship it", "agent_finished:ok"},
       [](const std::vector<std::string>& requests) {
         ASSERT_GE(requests.size(), 1u);
         // The whole conversation in order: the baseline, then the goal marker, then the prompt.
         // The goal set while idle was thus in the session before the turn began.
         EXPECT_EQ(conversation(requests[0]),
                   (std::vector<std::string>{"user: [goal baseline] unavailable",
                                             "user: [goal]\nship it", "user: go"}));
       }},
      {"a clear while idle reports a null goal",
       script({}),
       {send(goal_set("ship it", false)), send(R"({"command":"goal","action":"clear"})"),
        close_input()},
       {"goal_updated:ship it", "goal_updated:null"},
       nullptr},
      {"auto on: 20 continuation turns after the first that finishes, then the budget is spent",
       repeating(text_reply("step")),
       {send(goal_set("finish it", true)), send(prompt("start")), await("goal_budget_exhausted"),
        close_input()},
       joined(joined({"goal_updated:finish it", "agent_finished:step"}, continuation_events(19)),
              {"goal_budget_exhausted:20"}),
       [](const std::vector<std::string>& requests) {
         ASSERT_GE(requests.size(), 3u);
         // The last request is used because the first turn answers the user's own prompt; the
         // continuation text comes in with the turns after it.
         EXPECT_TRUE(contains(requests.back(), "Continue working toward the standing goal."));
       }},
      {"a blocked goal does not continue",
       script({tool_reply("g1", "goal", blocked), text_reply("stuck")}),
       {send(goal_set("ship", true)), send(prompt("go")), await("agent_finished"),
        send(jobs_snapshot("barrier")), await("jobs_snapshot"), close_input()},
       {"goal_updated:ship", "agent_finished:stuck", "jobs_snapshot:barrier []"},
       nullptr},
      {"a goal set while a turn runs reaches that turn, which then continues",
       repeating(text_reply("step", "h1")),
       {send(prompt("go")), arrived("h1"), send(goal_set("ship", true)),
        send(jobs_snapshot("barrier")), await("jobs_snapshot"), release("h1"),
        await("goal_budget_exhausted"), close_input()},
       joined(joined({"jobs_snapshot:barrier []",
                      "steer_applied:" + text_content("[goal baseline] unavailable"),
                      "steer_applied:" + text_content("[goal]\nship"), "goal_updated:ship",
                      "agent_finished:step"},
                     continuation_events(19)),
              {"goal_budget_exhausted:20"}),
       nullptr},
      {"a goal deferred behind a pending prompt is armed but held past that prompt's turn",
       repeating(text_reply("step", "h1")),
       {send(prompt("one")), arrived("h1"), send(prompt("two")), send(goal_set("ship", true)),
        send(jobs_snapshot("barrier")), await("jobs_snapshot"), release("h1"),
        await("goal_updated"), send(prompt("three")), await("goal_budget_exhausted"),
        close_input()},
       joined(joined({"jobs_snapshot:barrier []", "agent_finished:step", "agent_finished:step",
                      "goal_updated:ship", "agent_finished:step"},
                     continuation_events(19)),
              {"goal_budget_exhausted:20"}),
       nullptr},
      {"a cancel keeps deferred goal work from arming continuation",
       script({text_reply("never", "h1"), text_reply("ok"), text_reply("ok"), text_reply("ok"),
               text_reply("ok")}),
       {send(prompt("one")), arrived("h1"), send(goal_set("ship", true)), send(prompt("two")),
        send(goal_set("ship", true)), send(cancel_line), await("agent_aborted"),
        await("agent_finished"), send(prompt("three")), await("agent_finished"),
        send(jobs_snapshot("barrier")), await("jobs_snapshot"), close_input()},
       {"agent_aborted:interrupted", "goal_updated:ship", "agent_finished:ok", "goal_updated:ship",
        "agent_finished:ok", "jobs_snapshot:barrier []"},
       nullptr},
  };
  // In the rows that repeat a held reply, a single release of h1 has to serve for the later
  // requests with the same tag as well.
  for (const Scenario& scenario : scenarios)
    play(scenario);
}

}  // namespace

namespace {

TEST(ServeCommand, BadLinesCostOnlyThemselvesUntilOneIsNotJson) {
  TempDir dir;
  fake_chat::Server server(script({}), dir.path);
  Serve serve(base_args(server, dir), dir.path);
  serve.send(R"({"command":"dance"})");
  serve.send(goal_set("   ", true));
  // This line and the next two are blank in different ways: empty, spaces and a tab, a lone
  // carriage return. They are skipped without an event, so they add nothing to the six lines
  // counted below.
  serve.send("");
  serve.send(" \t ");
  serve.send("\r");
  // Valid JSON that is no object: it costs one error, and reading goes on.
  serve.send("42");
  // One byte over the limit, 67108864 + 1. It holds nothing but spaces, yet it is reported and not
  // skipped as blank, so the size counts before the content.
  serve.send(std::string(jsonl::max_line_bytes + 1, ' '));
  // A carriage return before the line feed is tolerated, so a front end that ends its lines with
  // CR LF is understood.
  serve.send(jobs_snapshot("r1") + "\r");
  // Text that is not JSON ends the command stream, unlike the faulty commands above. The snapshot
  // "never" sent after it must get no answer.
  serve.send(R"({"command":)");
  serve.send(jobs_snapshot("never"));
  EXPECT_EQ(serve.finish(), 0) << serve.err();
  std::vector<std::string> lines = outline(serve.events);
  // Six events for ten lines: three blank ones give nothing, and neither does the one behind the
  // broken JSON.
  ASSERT_EQ(lines.size(), 6u) << serve.err();
  EXPECT_EQ(lines[0], "command_error:unknown command: dance");
  EXPECT_EQ(lines[1], "command_error:goal text must not be blank");
  EXPECT_EQ(lines[2], "command_error:expected a {\"command\": ...} object");
  EXPECT_EQ(lines[3],
            "command_error:command line of 67108865 bytes exceeds the limit of "
            "67108864 bytes");
  // The reader reports the end of its input itself, so that line may overtake the loop's answer
  // to the command read before it.
  std::set<std::string> last{lines[4].substr(0, 30), lines[5].substr(0, 30)};
  // "command_error:command stream: " is exactly 30 characters long, so the cut at 30 drops the
  // parser's own wording. The shorter snapshot line stays whole, and the set leaves the order of
  // the two open.
  EXPECT_EQ(last, (std::set<std::string>{"jobs_snapshot:r1 []", "command_error:command stream: "}));
  // Faulty lines must not start a turn, so the model was not asked at all.
  EXPECT_TRUE(server.requests().empty());
}

// A prompt carrying three images at the protocol's per-image limit is one line of about 20 MB.
TEST(ServeCommand, APromptWithThreeLargestImagesFitsOnOneLine) {
  TempDir dir;
  fake_chat::Server server(script({text_reply("seen")}), dir.path);
  Serve serve(base_args(server, dir), dir.path);
  // The eight bytes of the PNG signature. The zeros that fill the string up to the limit are no
  // real picture, but from_bytes takes the data for an image, as the assertion below makes sure.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png.resize(halyard_protocol::kMaxImageBytes, '\0');
  auto image = halyard_protocol::Image::from_bytes(png);
  ASSERT_TRUE(std::holds_alternative<halyard_protocol::Image>(image));
  std::string url = std::get<halyard_protocol::Image>(image).data_url();
  Json command = Json::object({{"command", "prompt"},
                               {"text", "look at these"},
                               {"images", Json::array({Json(url), Json(url), Json(url)})}});
  std::string line = x::json::to_string(command);
  // Guards the test itself: if the image limit became smaller, the line would no longer be a large
  // one and the test would prove little.
  ASSERT_GT(line.size(), 20'000'000u);
  serve.send(line);
  // The turn runs to its end after the input closed.
  EXPECT_EQ(serve.finish(), 0) << serve.err();
  EXPECT_EQ(outline(serve.events), (std::vector<std::string>{"agent_finished:seen"}));
  ASSERT_FALSE(server.requests().empty());
  // The request is as large as the line, so the images went on to the model and were not dropped
  // on the way.
  EXPECT_GT(server.requests()[0].size(), 20'000'000u);
}

// A service or proxy that keeps the stream open after "[DONE]": the answer is complete, and the
// turn ends while the body is still held open.
TEST(ServeCommand, AReplyCompleteAtDoneIsNotHeldUpByTheRestOfTheBody) {
  TempDir dir;
  // Starts from an ordinary text reply and adds the keys that keep its body open after the end of
  // the stream, until the tag "tail" is released.
  Json held = x::json::parse(text_reply("quick"));
  held["end"] = "done_held";
  held["held_until"] = "tail";
  held["trickle_ms"] = 50;
  fake_chat::Server server(script({x::json::to_string(held), text_reply("spare")}), dir.path);
  Serve serve(base_args(server, dir), dir.path);
  serve.send(prompt("one"));
  // This wait comes before the release below, and that order is the test: the turn has to finish
  // while the rest of the body is still outstanding.
  ASSERT_TRUE(serve.await_event("agent_finished")) << serve.err();
  EXPECT_EQ(serve.events.back().at("answer").as_string(), "quick");
  // Released only now, so that the fake can finish the reply it still holds.
  server.release("tail");
  EXPECT_EQ(serve.finish(), 0) << serve.err();
}

TEST(ServeCommand, CommandsFromARegularFileAndFromDevNull) {
  TempDir dir;
  fake_chat::Server server(script({text_reply("from a file")}), dir.path);
  std::string commands = dir / "commands.jsonl";
  {
    // The block closes the stream, and so writes the file out, before the serve is started on it.
    std::ofstream out(commands);
    // The last command has no line feed behind it and must still be read when the file ends.
    out << prompt("one") << "\n" << jobs_snapshot("last");  // no final line feed
  }
  Serve from_file(base_args(server, dir), dir.path, {}, commands);
  EXPECT_EQ(from_file.finish(), 0) << from_file.err();
  // The snapshot stands second in the file but is answered first: it does not wait for the running
  // turn, which finishes after the input has ended.
  EXPECT_EQ(outline(from_file.events),
            (std::vector<std::string>{"jobs_snapshot:last []", "agent_finished:from a file"}));

  // An input that is empty from the start is an ordinary end: status 0, no events shown and
  // nothing on the error output.
  Serve from_null(base_args(server, dir), dir.path, {}, "/dev/null");
  EXPECT_EQ(from_null.finish(), 0) << from_null.err();
  EXPECT_TRUE(outline(from_null.events).empty());
  EXPECT_EQ(from_null.err(), "");
}

// Started with its standard input closed, the serve says so and ends; no descriptor the program
// opens at start takes the closed stream's number.
TEST(ServeCommand, ClosedStandardInputIsReportedAndEndsTheServe) {
  TempDir dir;
  fake_chat::Server server(script({text_reply("never asked")}), dir.path);
  fs::create_directories(dir / "ws");
  testing_support::ProgramOptions options;
  // Takes the listed variables out of the environment, so that the outcome depends on the
  // arguments given here and not on the machine's settings.
  options.unset_env = testing_support::machine_settings;
  // The shell closes descriptor 0 with "0<&-" and then replaces itself with the program. The first
  // argument after the command text becomes $0, here the program's path, and the rest arrives as
  // "$@".
  testing_support::ProgramRun run = testing_support::run_program(
      "/bin/sh",
      concat({"-c", "exec \"$0\" serve \"$@\" 0<&-", HALYARD_EXE}, base_args(server, dir)),
      options);
  // The closed input is reported as an event, but the serve ends normally and not with an error
  // status.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\"event\":\"command_error\",\"error\":\"command stream: standard input was closed "
            "when the serve started\"}\n");
  EXPECT_TRUE(server.requests().empty());
}

TEST(ServeCommand, WithoutAKeyNothingStarts) {
  TempDir dir;
  // A durable session is asked for but no key is given. The missing key must be found before the
  // session store is touched.
  Serve serve({"--dir", dir / "ws", "--session", "s1", "--session-root", dir / "sessions"},
              dir.path, {{"TMPDIR", dir.path}});
  // A failed check ends with status 1 and a message on the error output, unlike a faulty command,
  // which becomes an event.
  EXPECT_EQ(serve.finish(), 1);
  EXPECT_EQ(serve.err(),
            "error: an API key is required for deepseek-flash: pass --api-key or set DEEPSEEK\n");
  for (const Json& event : serve.events)
    EXPECT_NE(event.at("event").as_string(), "session_started");
  // Not even the session root exists, so the failure came before anything was stored.
  EXPECT_FALSE(fs::exists(dir / "sessions"));
}

TEST(ServeCommand, SettingsAreCheckedInOrder) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The first two rows have two bad values each, and the error names the one checked first: retry
  // attempts before max steps, max steps before the review deadline. The rows with a single bad
  // value cover the messages of the remaining options.
  const std::vector<Case> cases = {
      {{"--retry-attempts", "0", "--max-steps", "x"},
       "error: --retry-attempts must be a positive integer, got: 0\n"},
      {{"--max-steps", "x", "--review-deadline", "0"},
       "error: --max-steps must be a positive integer, got: x\n"},
      {{"--review-deadline", "-1"},
       "error: --review-deadline must be a positive integer, got: -1\n"},
      {{"--approval", "sometimes"},
       "error: unknown --approval value: sometimes (use ask, never, or always)\n"},
  };
  for (const Case& c : cases) {
    // No fake server is needed, since these serves end before a request could be made.
    Serve serve(concat({"--api-key", "x", "--dir", dir / "ws"}, c.args), dir.path,
                {{"TMPDIR", dir.path}});
    EXPECT_EQ(serve.finish(), 1);
    EXPECT_EQ(serve.err(), c.error);
  }
  // Every temporary directory made on the way is gone again.
  for (const auto& entry : fs::directory_iterator(dir.path))
    EXPECT_FALSE(entry.path().filename().string().starts_with("halyard-session-")) << entry.path();
}

TEST(ServeCommand, DurableSessionStoresThePredictionAndResumes) {
  TempDir dir;
  fake_chat::Server server(
      script({text_reply("first"), prediction_reply("run the tests"), text_reply("second")}),
      dir.path);
  std::vector<std::string> args =
      concat(base_args(server, dir), {"--session", "s1", "--session-root", dir / "sessions"});
  // The session's own directory under the given root, with the prediction in a file beside the
  // log.
  std::string prediction_file = dir / "sessions/sessions/s1/prediction.json";
  {
    // The inner block ends the first serve before the second opens the same session, so the second
    // can know the first turn only from the store.
    Serve serve(args, dir.path);
    serve.send(prompt("one"));
    ASSERT_TRUE(serve.await_event("prediction_result")) << serve.err();
    // Stored before it was announced.
    EXPECT_TRUE(fs::exists(prediction_file));
    const Json& result = serve.events.back();
    // The counts 9 and 4 are those of the unstreamed completion; 5 and 2 would mean that the usage
    // of the turn was reported instead.
    EXPECT_EQ(x::json::to_string(result.at("outcome")),
              R"({"kind":"completed","text":"run the tests","input_tokens":9,"output_tokens":4})");
    int64_t source = result.at("source_sequence").as_int64();
    // The stored file must name the same source sequence as the event, since that number ties a
    // prediction to the state of the session it was made for.
    EXPECT_NE(testing_support::read_whole(prediction_file)
                  .find("\"source_sequence\":" + std::to_string(source)),
              std::string::npos);
    EXPECT_EQ(serve.finish(), 0) << serve.err();
  }
  Serve resumed(args, dir.path);
  resumed.send(prompt("two"));
  EXPECT_EQ(resumed.finish(), 0) << resumed.err();
  // The resumed serve reports its own turn alone; the earlier turn and the stored prediction are
  // not announced again.
  EXPECT_EQ(outline(resumed.events), (std::vector<std::string>{"agent_finished:second"}));
  // First turn, prediction, second turn: the request of the resumed serve is therefore the one at
  // index 2.
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(user_texts(server.requests()[2]), (std::vector<std::string>{"one", "two"}));
  // The earlier answer is in the request too, so the assistant's side of the history was restored
  // and not just the prompts.
  EXPECT_TRUE(contains(server.requests()[2], "first"));
}

TEST(ServeCommand, AfterAnotherProcessWroteToTheSessionTheNextTurnHasTheWholeHistory) {
  TempDir dir;
  // The serve's turns end with a prediction request; the spare replies answer those.
  fake_chat::Server server(
      script({text_reply("before"), text_reply("spare"), text_reply("from the terminal"),
              text_reply("after"), text_reply("spare")}),
      dir.path);
  // The serve and the later run command get the same session and root, so both write to one log.
  std::vector<std::string> session = {"--session", "s1", "--session-root", dir / "sessions"};
  Serve serve(concat(base_args(server, dir), session), dir.path);
  serve.send(prompt("one"));
  ASSERT_TRUE(serve.await_event("agent_finished")) << serve.err();
  // Waits until the prediction request has taken its spare reply. Otherwise the run command below
  // could take that one, and the replies after it would be shifted.
  wait_until([&] { return server.requests().size() >= 2; });
  testing_support::ProgramOptions options;
  options.unset_env = testing_support::machine_settings;
  // A second process appends a whole turn to the log while the serve is idle and still holds the
  // older session.
  testing_support::ProgramRun run = testing_support::run_program(
      HALYARD_EXE,
      concat(concat({"run"}, concat(base_args(server, dir), session)), {"a terminal task"}),
      options);
  ASSERT_EQ(run.status, 0) << run.err;
  // The turn that meets the log moved on under it may lose the race; it records nothing.
  serve.send(prompt("two"));
  std::optional<Json> outcome;
  // Passes over other events until the turn has ended in one of its two ways. The loop also stops
  // when next_event returns nothing, and the assertion below catches that.
  while ((outcome = serve.next_event())) {
    std::string kind = outcome->at("event").as_string();
    if (kind == "agent_finished" || kind == "turn_failed") break;
  }
  ASSERT_TRUE(outcome) << serve.err();
  // If the turn lost the race, the serve has to reload the session by itself, so a further prompt
  // must succeed without a restart.
  if (outcome->at("event").as_string() == "turn_failed") {
    EXPECT_EQ(outcome->at("error").as_string(), "stale session snapshot for s1");
    serve.send(prompt("three"));
  }
  // The turn under way still ends; a serve that never recovers ends here with a failed turn.
  serve.close_input();
  EXPECT_EQ(serve.finish(), 0) << serve.err();
  std::vector<std::string> lines = outline(serve.events);
  ASSERT_FALSE(lines.empty());
  // Both ways lead to the same last line, because the reply "after" goes to whichever turn got as
  // far as asking the model.
  EXPECT_EQ(lines.back(), "agent_finished:after") << serve.err();
  std::vector<std::string> requests = server.requests();
  ASSERT_GE(requests.size(), 4u);
  // Request 3 follows the first turn, its prediction and the terminal run. Its first two user
  // messages must be the prompts of the two processes, in the order in which they were written;
  // the third comes from the serve's new prompt.
  std::vector<std::string> users = user_texts(requests[3]);
  ASSERT_GE(users.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(users.begin(), users.begin() + 2),
            (std::vector<std::string>{"one", "a terminal task"}));
  // The answer that the other process received is also part of the history.
  EXPECT_TRUE(contains(requests[3], "from the terminal"));
  // The log holds every turn once, in order.
  std::string log =
      testing_support::read_whole(dir / "sessions/sessions/s1/halyard_session-s1.jsonl");
  EXPECT_LT(log.find("a terminal task"), log.find("\"after\""));
}

TEST(ServeCommand, EphemeralServeLeavesNothingBehind) {
  // Three ways to get an ephemeral serve: no option, --no-session, and a --session made of blanks,
  // which counts as not given.
  for (std::vector<std::string> mode :
       {std::vector<std::string>{}, std::vector<std::string>{"--no-session"},
        std::vector<std::string>{"--session", "  "}}) {
    TempDir dir;
    fake_chat::Server server(script({text_reply("done")}), dir.path);
    // A temporary directory of its own, apart from the fake's files, so that the check for
    // emptiness below means something.
    fs::create_directories(dir / "tmp");
    Serve serve(concat(concat(base_args(server, dir), {"--session-root", dir / "sessions"}), mode),
                dir.path, {{"TMPDIR", dir / "tmp"}});
    serve.send(prompt("one"));
    EXPECT_EQ(serve.finish(), 0) << serve.err();
    EXPECT_EQ(outline(serve.events), (std::vector<std::string>{"agent_finished:done"}));
    // A session root was passed, but an ephemeral serve must not even create it.
    EXPECT_FALSE(fs::exists(dir / "sessions"));
    // The scratch directory was made in here and has to be gone once the serve has ended.
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    EXPECT_FALSE(fs::exists(dir / "ws/.halyard"));
  }
}

TEST(ServeCommand, JobCommandsWithoutJobs) {
  TempDir dir;
  fake_chat::Server server(script({}), dir.path);
  Serve serve(base_args(server, dir), dir.path);
  serve.send(jobs_snapshot("r1"));
  // The generation belongs to no running serve, so the answer is wrong_runtime, although the job
  // id is unknown too.
  serve.send(R"({"command":"job_stop","request_id":"r2","generation":"old-serve","job_id":"j1"})");
  // The stop runs beside the loop; its answer comes when it is done.
  ASSERT_TRUE(serve.await_event("job_stop_result"));
  // No approval is waiting. The answer is ignored and does not produce a command_error, which the
  // outline would show.
  serve.send(R"({"command":"approval","id":"ap-none","allow":true})");
  serve.send(jobs_snapshot("r3"));
  EXPECT_EQ(serve.finish(), 0) << serve.err();
  EXPECT_EQ(outline(serve.events),
            (std::vector<std::string>{"jobs_snapshot:r1 []", "job_stop_result:r2 wrong_runtime",
                                      "jobs_snapshot:r3 []"}));
}

}  // namespace

namespace {

TEST(ServeCommand, ApprovalAnswersReachTheWaitingTool) {
  TempDir dir;
  fs::create_directories(dir / "ws");
  std::ofstream(dir / "ws/notes.txt") << "keep me?\n";
  // The arguments of the remove tool, used in both rounds on the same file.
  Json removal = Json::object({{"path", "notes.txt"}, {"reason", "clean up"}});
  // Each finished turn asks for a next-prompt prediction; the test waits for it before the
  // next prompt, so the replies are taken in the order they are listed.
  fake_chat::Server server(
      script({tool_reply("r1", "remove", removal), text_reply("kept"), prediction_reply("again"),
              tool_reply("r2", "remove", removal), text_reply("gone"), prediction_reply("done")}),
      dir.path);
  Serve serve(concat(base_args(server, dir), {"--approval", "ask"}), dir.path);
  struct Answer {
    bool allow;
    std::string outcome;
    std::string answer;
    bool file_left;
  };
  // The order of the rounds matters: the refusal comes first and must leave the file in place for
  // the second round to remove.
  for (const Answer& answer :
       {Answer{false, "rejected", "kept", true}, Answer{true, "allowed_once", "gone", false}}) {
    serve.send(prompt("remove the notes"));
    ASSERT_TRUE(serve.await_event("approval_requested")) << serve.err();
    // The id is known only from the event, so it is read before the answer is written.
    std::string id = serve.events.back().at("id").as_string();
    // An answer for another id changes nothing.
    serve.send(x::json::to_string(
        Json::object({{"command", "approval"}, {"id", id + "-other"}, {"allow", true}})));
    serve.send(x::json::to_string(
        Json::object({{"command", "approval"}, {"id", id}, {"allow", answer.allow}})));
    ASSERT_TRUE(serve.await_event("approval_resolved"));
    EXPECT_EQ(serve.events.back().at("id").as_string(), id);
    // In the first round the answer for the other id allowed the removal. The outcome "rejected"
    // therefore shows that the matching id alone decided.
    EXPECT_EQ(serve.events.back().at("outcome").as_string(), answer.outcome);
    ASSERT_TRUE(serve.await_event("agent_finished"));
    EXPECT_EQ(serve.events.back().at("answer").as_string(), answer.answer);
    // Checked after the turn has ended, so the tool has either done its work or given it up.
    EXPECT_EQ(fs::exists(dir / "ws/notes.txt"), answer.file_left);
    ASSERT_TRUE(serve.await_event("prediction_result"));
  }
  EXPECT_EQ(serve.finish(), 0) << serve.err();
}

TEST(ServeCommand, EndOfInputWithdrawsAWaitingApproval) {
  TempDir dir;
  fs::create_directories(dir / "ws");
  std::ofstream(dir / "ws/notes.txt") << "keep me\n";
  Json removal = Json::object({{"path", "notes.txt"}, {"reason", "clean up"}});
  fake_chat::Server server(script({tool_reply("r1", "remove", removal), text_reply("kept")}),
                           dir.path);
  Serve serve(concat(base_args(server, dir), {"--approval", "ask"}), dir.path);
  serve.send(prompt("remove the notes"));
  ASSERT_TRUE(serve.await_event("approval_requested")) << serve.err();
  // With the input closed no answer can come any more, and a tool that kept waiting would hold up
  // the end of the serve.
  serve.close_input();
  ASSERT_TRUE(serve.await_event("approval_resolved"));
  // The withdrawal is reported as "cancelled", which is different from the "rejected" of a user
  // who said no.
  EXPECT_EQ(serve.events.back().at("outcome").as_string(), "cancelled");
  EXPECT_EQ(serve.finish(), 0) << serve.err();
  // The turn is not aborted: the tool comes back without having removed the file, and the model
  // still gives its final answer.
  EXPECT_EQ(outline(serve.events), (std::vector<std::string>{"agent_finished:kept"}));
  EXPECT_TRUE(fs::exists(dir / "ws/notes.txt"));
}

}  // namespace

namespace {

// A script that runs until it is stopped.
const std::string long_job_source = "//@ print started\n//@ sleep 3600\n";

Json bdlx_call(int index, const std::string& id, const std::string& description,
               const std::string& source) {
  // The index and the id keep several calls in one reply apart; the arguments are again JSON text
  // inside a string.
  Json arguments = Json::object({{"description", description}, {"source", source}});
  return Json::object({{"index", index},
                       {"id", id},
                       {"type", "function"},
                       {"function", Json::object({{"name", "bdlx"},
                                                  {"arguments", x::json::to_string(arguments)}})}});
}

// PATH with the fake toolchain first.
std::string fake_toolchain_path() {
  const char* path = getenv("PATH");
  // The fake tools stand first and so win over real ones of the same name. The rest of PATH stays
  // for other programs, with /usr/bin in its place if PATH is unset.
  return std::string(HALYARD_SOURCE_DIR) +
         "/tests/fake_toolchain/bin:" + (path ? path : "/usr/bin");
}

// A streamed reply that makes the given tool calls.
std::string calls_reply(const Json& calls) {
  return x::json::to_string(
      Json::object({{"status", 200},
                    {"sse", Json::array({Json::object({{"tool_calls", calls}}), usage_event()})}}));
}

// Runs a turn with the prompt, then gives the serve's background jobs (none when no snapshot came).
Json jobs_after_turn(Serve& serve, const std::string& text) {
  // The snapshot is sent after the turn has finished, so the jobs started by that turn are already
  // registered when it is answered.
  serve.send(prompt(text));
  EXPECT_TRUE(serve.await_event("agent_finished")) << serve.err();
  serve.send(jobs_snapshot("jobs"));
  if (!serve.await_event("jobs_snapshot")) return Json::array();
  return serve.events.back().at("jobs");
}

std::string job_stop(const std::string& request_id, const std::string& generation,
                     const std::string& job_id) {
  return x::json::to_string(Json::object({{"command", "job_stop"},
                                          {"request_id", request_id},
                                          {"generation", generation},
                                          {"job_id", job_id}}));
}

TEST(ServeCommand, JobCommandsOnBackgroundJobs) {
  TempDir dir;
  fs::create_directories(dir / "ws");
  // A file that does not exist yet. The second job waits for it, which lets the test decide when
  // that job ends.
  std::string go = dir / "go";
  // One job runs until it is stopped; the other ends by itself once the test lets it go (or
  // after the fake's own wait), so its notice reaches the idle serve.
  Json calls = Json::array();
  int index = 0;
  for (const auto& [id, description, source] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"c1", "Wait a long time", long_job_source},
           {"c2", "Wait for the test", "//@ print started\n//@ wait-file " + go + "\n"}}) {
    // The calls go into a single reply with the indexes 0 and 1, so one step of the turn starts
    // both jobs.
    calls.push_back(bdlx_call(index++, id, description, source));
  }
  std::string both = calls_reply(calls);
  // The spare replies answer the next-prompt predictions, which this test does not read.
  fake_chat::Server server(
      fake_chat::handing_off(
          script({both, tool_reply("c3", "finish", Json::object({{"answer", "they run"}})),
                  text_reply("spare"), text_reply("spare"), text_reply("spare")})),
      dir.path);
  Serve serve(base_args(server, dir), dir.path,
              {{"PATH", fake_toolchain_path()}, {"TMPDIR", dir.path}});
  Json jobs = jobs_after_turn(serve, "run them in the background");
  ASSERT_EQ(jobs.as_array().size(), 2u) << x::json::to_string(jobs);
  // Taken from the first job and used for both, as they were started by the same serve.
  std::string generation = jobs.as_array()[0].at("generation").as_string();
  std::string id, waiting_id;
  // Told apart by their descriptions, so the test does not depend on the order in which the
  // snapshot lists them.
  for (const Json& job : jobs.as_array()) {
    (job.at("description").as_string() == "Wait a long time" ? id : waiting_id) =
        job.at("id").as_string();
  }
  // Sends one stop and checks that the answer repeats the request id, the generation and the job
  // id as sent, even when they name nothing that exists. The outcome is left to the caller.
  auto stop = [&](const std::string& request, const std::string& in_generation,
                  const std::string& job) {
    serve.send(job_stop(request, in_generation, job));
    EXPECT_TRUE(serve.await_event("job_stop_result"));
    const Json& result = serve.events.back();
    EXPECT_EQ(result.at("request_id").as_string(), request);
    EXPECT_EQ(result.at("generation").as_string(), in_generation);
    EXPECT_EQ(result.at("job_id").as_string(), job);
    return result.at("outcome").as_string();
  };
  // The job id is a real one here, so the refusal comes from the generation alone, and the job is
  // still running for r4.
  EXPECT_EQ(stop("r2", "another-serve", id), "wrong_runtime");
  EXPECT_EQ(stop("r3", generation, "no-such-job"), "not_found");
  EXPECT_EQ(stop("r4", generation, id), "stopped");
  // The same stop once more: a job that has ended is still known and is reported as
  // already_terminal, not as not_found.
  EXPECT_EQ(stop("r5", generation, id), "already_terminal");
  // The job that ends by itself leaves a notice that the idle serve records without a command.
  std::ofstream(go) << "go";
  // No command is sent between creating the file and this event, so the notice has to come from
  // the serve on its own.
  ASSERT_TRUE(serve.await_event("background_notice"));
  // The notice must name the job that ended by itself and not the one stopped before.
  EXPECT_TRUE(contains(serve.events.back().at("content").as_string(), waiting_id))
      << serve.raw_lines.back();
  EXPECT_EQ(serve.finish(), 0) << serve.err();
}

}  // namespace

namespace {

TEST(ServeCommand, AJobStopSentAsTheInputClosesIsAnswered) {
  TempDir dir;
  fs::create_directories(dir / "ws");
  std::string start =
      calls_reply(Json::array({bdlx_call(0, "c1", "Wait a long time", long_job_source)}));
  // The spare reply answers the next-prompt prediction, which this test does not read.
  fake_chat::Server server(
      fake_chat::handing_off(
          script({start, tool_reply("c2", "finish", Json::object({{"answer", "it runs"}})),
                  text_reply("spare")})),
      dir.path);
  Serve serve(base_args(server, dir), dir.path,
              {{"PATH", fake_toolchain_path()}, {"TMPDIR", dir.path}});
  Json jobs = jobs_after_turn(serve, "run it in the background");
  // Guards the index below: without a running job there would be nothing to stop.
  ASSERT_EQ(jobs.as_array().size(), 1u) << x::json::to_string(jobs);
  const Json& job = jobs.as_array()[0];
  // The stop is still under way when the end of the input reaches the loop.
  serve.send(job_stop("r2", job.at("generation").as_string(), job.at("id").as_string()));
  // Closed right behind the stop, without waiting for its answer. The serve must not end before
  // the stop is done and reported.
  serve.close_input();
  EXPECT_EQ(serve.finish(), 0) << serve.err();
  std::vector<std::string> lines = outline(serve.events);
  // Looks for this one line and does not compare the whole outline, since the place of the answer
  // among the other events is not what is tested.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "job_stop_result:r2 stopped"), lines.end())
      << serve.err();
}

}  // namespace

}  // namespace serve_command_test
