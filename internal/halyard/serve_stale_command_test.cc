// A durable `halyard serve` shares its session with other processes that take turns with it: a
// terminal `halyard run` on the same session, or a second serve. The real programs against one
// scripted chat fake; what each serve request carried is read from the fake's record.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/git.h"
#include "testing/loop.h"
#include "testing/run_program.h"
#include "testing/serve_program.h"
#include "x/json.h"

namespace serve_stale_command_test {

namespace {

using namespace run_test_support;
using serve_test_support::Serve;
using testing_support::TempDir;

constexpr const char* prediction_marker = "Predict the single message the user is most likely";

// The replies of the conversation in order; next-prompt predictions, which run beside the
// conversation at no fixed moment, get a refusal of their own, and the serve drops them.
std::string conversation_script(const std::vector<std::string>& replies) {
  return "{\"replies\":" + script(replies) + ",\"routes\":[{\"match\":\"" + prediction_marker +
         "\",\"replies\":[{\"status\":400,\"body\":\"no prediction\"}],\"repeat\":true}]}";
}

// The bodies of the conversation's requests, in the order they reached the fake.
std::vector<std::string> conversation_requests(const fake_chat::Server& server) {
  std::vector<std::string> bodies;
  for (const std::string& line : server.requests()) {
    std::string body = x::json::parse(line).at("body").as_string();
    if (body.find(prediction_marker) == std::string::npos) bodies.push_back(std::move(body));
  }
  return bodies;
}

// Reads the serve's events until its turn has ended; "finished:<answer>" or "failed:<error>".
std::string turn_outcome(Serve& serve) {
  while (std::optional<Json> event = serve.next_event()) {
    const std::string kind = event->at("event").as_string();
    if (kind == "agent_finished") return "finished:" + event->at("answer").as_string();
    if (kind == "turn_failed") return "failed:" + event->at("error").as_string();
  }
  return "the serve ended: " + serve.err();
}

std::string prompt_line(const std::string& text) {
  return x::json::to_string(Json::object({{"command", "prompt"}, {"text", text}}));
}

struct Shared {
  TempDir dir;
  std::string log = dir / "root/sessions/s1/halyard_session-s1.jsonl";

  std::vector<std::string> session_args(const fake_chat::Server& server) const {
    return concat(model_args(server),
                  {"--dir", dir / "ws", "--session", "s1", "--session-root", dir / "root"});
  }
  void terminal_run(const fake_chat::Server& server, const std::string& task) const {
    ProgramRun run = halyard(concat(concat({"run"}, session_args(server)), {task}), base_options());
    ASSERT_EQ(run.status, 0) << run.err;
  }
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A user who alternates between the front end's serve and a terminal run on the same session,
// never at the same moment: every serve prompt runs on the whole history, the terminal's turns
// included, and so does a compaction asked for after a terminal run.
TEST(ServeStale, ServePromptsAfterTerminalRunsRunOnTheWholeHistory) {
  Shared shared;
  std::vector<std::string> replies;
  for (int i = 1; i <= 4; ++i) {
    replies.push_back(text_reply("terminal answer " + std::to_string(i)));
    replies.push_back(text_reply("serve answer " + std::to_string(i)));
  }
  replies.push_back(text_reply("terminal answer 5"));
  replies.push_back(R"({"status":200,"body_json":{"id":"c","object":"chat.completion",)"
                    R"("choices":[{"index":0,"message":{"role":"assistant","content":"all of it"},)"
                    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":4,)"
                    R"("total_tokens":13}}})");
  fake_chat::Server server(conversation_script(replies), shared.dir.path);
  Serve serve(shared.session_args(server), shared.dir.path);

  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const std::string n = std::to_string(i);
    shared.terminal_run(server, "terminal task " + n);
    serve.send(prompt_line("serve prompt " + n));
    ASSERT_EQ(turn_outcome(serve), "finished:serve answer " + n);
  }
  shared.terminal_run(server, "terminal task 5");
  serve.send(R"({"command":"compact"})");
  ASSERT_TRUE(serve.await_event("compaction_finished")) << serve.err();
  EXPECT_EQ(serve.finish(), 0) << serve.err();

  // terminal 1, serve 1, ..., terminal 4, serve 4, terminal 5, the compaction.
  const std::vector<std::string> requests = conversation_requests(server);
  ASSERT_EQ(requests.size(), 10u);
  for (int i = 1; i <= 5; ++i) {
    const std::size_t request = i == 5 ? 9 : std::size_t(2 * i - 1);
    SCOPED_TRACE("serve request " + std::to_string(request));
    for (int j = 1; j <= i; ++j) {
      const std::string n = std::to_string(j);
      EXPECT_TRUE(contains(requests[request], "terminal task " + n));
      EXPECT_TRUE(contains(requests[request], "terminal answer " + n));
      if (j < i) {
        EXPECT_TRUE(contains(requests[request], "serve answer " + n));
      }
    }
  }
  const std::string log = testing_support::read_whole(shared.log);
  for (int i = 1; i <= 4; ++i)
    EXPECT_TRUE(contains(log, "serve prompt " + std::to_string(i))) << i;
  EXPECT_TRUE(contains(log, "all of it"));
}

// Two front ends on one session taking turns: each prompt of either runs on the other's turns.
TEST(ServeStale, TwoServesOfOneSessionTakeTurns) {
  Shared shared;
  std::vector<std::string> replies;
  for (int i = 1; i <= 6; ++i)
    replies.push_back(text_reply("answer " + std::to_string(i)));
  fake_chat::Server server(conversation_script(replies), shared.dir.path);
  Serve first(shared.session_args(server), shared.dir.path);
  Serve second(shared.session_args(server), shared.dir.path);

  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE("prompt " + std::to_string(i));
    Serve& serve = i % 2 ? first : second;
    serve.send(prompt_line("prompt " + std::to_string(i)));
    ASSERT_EQ(turn_outcome(serve), "finished:answer " + std::to_string(i));
  }
  EXPECT_EQ(first.finish(), 0) << first.err();
  EXPECT_EQ(second.finish(), 0) << second.err();

  const std::vector<std::string> requests = conversation_requests(server);
  ASSERT_EQ(requests.size(), 6u);
  for (int i = 2; i <= 6; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_TRUE(contains(requests[i - 1], "prompt " + std::to_string(i - 1)));
    EXPECT_TRUE(contains(requests[i - 1], "answer " + std::to_string(i - 1)));
  }
  const std::string log = testing_support::read_whole(shared.log);
  for (int i = 1; i <= 6; ++i)
    EXPECT_TRUE(contains(log, "answer " + std::to_string(i))) << i;
}

// A terminal run that lands while a serve turn waits for the model wins: that turn fails with
// the stale snapshot and records nothing more, and the serve's next turn has the whole history.
TEST(ServeStale, AnAppendDuringTheTurnFailsOnlyThatTurn) {
  Shared shared;
  Json held = x::json::parse(text_reply("late answer"));
  held["hold"] = "serve";
  fake_chat::Server server(
      conversation_script(
          {x::json::to_string(held), text_reply("terminal answer"), text_reply("next answer")}),
      shared.dir.path);
  Serve serve(shared.session_args(server), shared.dir.path);
  serve.send(prompt_line("first prompt"));
  serve_test_support::wait_until([&] { return server.arrived("serve"); });
  shared.terminal_run(server, "terminal task");
  server.release("serve");
  EXPECT_EQ(turn_outcome(serve), "failed:stale session snapshot for s1");
  serve.send(prompt_line("second prompt"));
  EXPECT_EQ(turn_outcome(serve), "finished:next answer");
  EXPECT_EQ(serve.finish(), 0) << serve.err();

  const std::vector<std::string> requests = conversation_requests(server);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(contains(requests[2], "terminal answer"));
  const std::string log = testing_support::read_whole(shared.log);
  EXPECT_FALSE(contains(log, "late answer"));
  EXPECT_TRUE(contains(log, "next answer"));
}

// The user deletes the serve's session files while it is idle: the session directory, the whole
// session root, or everything git ignores. The serve's later prompts run on its conversation,
// which goes into a new log, and nothing of halyard's shows in `git status` afterwards.
TEST(ServeStale, PromptsGoOnAfterTheSessionFilesAreDeleted) {
  struct Case {
    const char* name;
    std::function<void(const std::string& ws)> remove;
  };
  const Case cases[] = {
      {"the session directory",
       [](const std::string& ws) { std::filesystem::remove_all(ws + "/.halyard/sessions/s1"); }},
      {"the whole session root",
       [](const std::string& ws) { std::filesystem::remove_all(ws + "/.halyard"); }},
      {"git clean -fdx",
       [](const std::string& ws) {
         testing_support::git(ws, {"clean", "-q", "-fdx"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string ws = dir / "ws";
    std::filesystem::create_directories(ws);
    testing_support::git(ws, {"init", "-q", "-b", "main"});
    std::ofstream(ws + "/main.bd") << "fn main() {}\n";
    testing_support::git(ws, {"add", "-A"});
    testing_support::git(ws, {"commit", "-q", "-m", "start"});
    std::vector<std::string> replies;
    for (int i = 1; i <= 4; ++i)
      replies.push_back(text_reply("answer " + std::to_string(i)));
    fake_chat::Server server(conversation_script(replies), dir.path);
    Serve serve(concat(model_args(server), {"--dir", ws, "--session", "s1"}), dir.path);

    for (int i = 1; i <= 4; ++i) {
      const std::string n = std::to_string(i);
      if (i == 3) c.remove(ws);
      serve.send(prompt_line("prompt " + n));
      ASSERT_EQ(turn_outcome(serve), "finished:answer " + n) << serve.err();
    }
    EXPECT_EQ(serve.finish(), 0) << serve.err();

    // Each request carried every turn before it.
    const std::vector<std::string> requests = conversation_requests(server);
    ASSERT_EQ(requests.size(), 4u);
    for (int i = 2; i <= 4; ++i) {
      SCOPED_TRACE("request " + std::to_string(i));
      for (int j = 1; j < i; ++j) {
        EXPECT_TRUE(contains(requests[i - 1], "prompt " + std::to_string(j)));
        EXPECT_TRUE(contains(requests[i - 1], "answer " + std::to_string(j)));
      }
    }
    // The new log holds the whole conversation: its header and the four turns of three events.
    const std::string log =
        testing_support::read_whole(ws + "/.halyard/sessions/s1/halyard_session-s1.jsonl");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1 + 4 * 3) << log;
    for (int i = 1; i <= 4; ++i)
      EXPECT_TRUE(contains(log, "answer " + std::to_string(i))) << log;
    EXPECT_EQ(testing_support::git(ws, {"status", "--porcelain", "--untracked-files=all"}), "");
  }
}

// The user removes the whole session root while a turn waits for the model's reply, in a
// terminal run and in a serve: the turn still ends with its answer, on standard output and in
// the result file or the serve's events, and a new log holds the whole conversation.
TEST(ServeStale, ATurnEndsWithItsAnswerWhenTheSessionRootGoesUnderIt) {
  for (const bool serving : {false, true}) {
    SCOPED_TRACE(serving ? "serve" : "run");
    TempDir dir;
    const std::string ws = dir / "ws";
    const std::string log_path = ws + "/.halyard/sessions/s1/halyard_session-s1.jsonl";
    std::filesystem::create_directories(ws);
    testing_support::git(ws, {"init", "-q", "-b", "main"});
    std::ofstream(ws + "/main.bd") << "fn main() {}\n";
    testing_support::git(ws, {"add", "-A"});
    testing_support::git(ws, {"commit", "-q", "-m", "start"});
    Json held = x::json::parse(text_reply("answer 2"));
    held["hold"] = "second";
    fake_chat::Server server(
        conversation_script({text_reply("answer 1"), x::json::to_string(held)}), dir.path);
    const std::vector<std::string> args =
        concat(model_args(server), {"--dir", ws, "--session", "s1"});
    auto remove_root = [&] {
      ProgramRun rm =
          testing_support::run_program("/bin/sh", {"-c", "rm -rf .halyard"}, base_options(ws));
      ASSERT_EQ(rm.status, 0) << rm.err;
      ASSERT_FALSE(std::filesystem::exists(ws + "/.halyard"));
    };
    std::size_t first_turn_lines = 0;
    auto count_lines = [](const std::string& text) {
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };

    if (serving) {
      Serve serve(args, dir.path);
      serve.send(prompt_line("prompt 1"));
      ASSERT_EQ(turn_outcome(serve), "finished:answer 1") << serve.err();
      first_turn_lines = count_lines(testing_support::read_whole(log_path));
      serve.send(prompt_line("prompt 2"));
      serve_test_support::wait_until([&] { return server.arrived("second"); });
      remove_root();
      server.release("second");
      EXPECT_EQ(turn_outcome(serve), "finished:answer 2") << serve.err();
      EXPECT_EQ(serve.finish(), 0) << serve.err();
    } else {
      ProgramRun first = halyard(concat(concat({"run"}, args), {"prompt 1"}), base_options());
      ASSERT_EQ(first.status, 0) << first.err;
      first_turn_lines = count_lines(testing_support::read_whole(log_path));
      const std::string result = dir / "r.json";
      testing_support::StartedProgram second(
          HALYARD_EXE, concat(concat({"run"}, args), {"--result-file", result, "prompt 2"}),
          base_options());
      serve_test_support::wait_until([&] { return server.arrived("second"); });
      remove_root();
      server.release("second");
      ProgramRun run = second.wait();
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, "answer 2\n");
      const Json value = result_of(result);
      EXPECT_EQ(value.at("status").as_string(), "completed");
      EXPECT_TRUE(contains(x::json::to_string(value), "answer 2")) << x::json::to_string(value);
    }

    // The second request carried the first turn; the new log holds both turns whole.
    const std::vector<std::string> requests = conversation_requests(server);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(contains(requests[1], "answer 1"));
    const std::string log = testing_support::read_whole(log_path);
    ASSERT_GT(first_turn_lines, 1u);
    EXPECT_EQ(count_lines(log), 1 + 2 * (first_turn_lines - 1));
    for (const char* part : {"prompt 1", "answer 1", "prompt 2", "answer 2"})
      EXPECT_TRUE(contains(log, part)) << part;
    EXPECT_EQ(testing_support::git(ws, {"status", "--porcelain", "--untracked-files=all"}), "");
  }
}

}  // namespace

}  // namespace serve_stale_command_test
