// A durable `halyard serve` shares its session with other processes that take turns with it: a
// terminal `halyard run` on the same session, or a second serve. The real programs against one
// scripted chat fake; what each serve request carried is read from the fake's record.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/git.h"
#include "testing/loop.h"
#include "testing/plain_user.h"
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

// Where the session roots of the next test live, and how the test reaches them: as root a
// small file system in a private mount namespace of the test's own (a process holds it, every
// program and every change enters it), otherwise a plain directory.
class RootVolume {
 public:
  explicit RootVolume(const std::string& dir) : path(dir + "/vol") {
    std::filesystem::create_directories(path);
    if (::geteuid() != 0) return;
    const std::string ready = dir + "/vol.ready";
    holder_.emplace("/usr/bin/unshare",
                    std::vector<std::string>{
                        "-m", "--propagation", "private", "/bin/sh", "-c",
                        "mount -t tmpfs -o size=1m,mode=0755 halyard-test-vol \"$1\" || exit 90\n"
                        ": >\"$2\"\nexec sleep 100000",
                        "sh", path, ready},
                    base_options());
    testing_support::within(std::chrono::milliseconds(60'000),
                            [&] { return std::filesystem::exists(ready) || holder_->ended(); });
    if (std::filesystem::exists(ready)) {
      namespaced_ = true;
      enter_ = {"/usr/bin/nsenter", "-t", std::to_string(holder_->pid()), "-m", "--"};
    }
  }

  const std::string path;
  // Whether the volume is a small file system of its own, which can be filled and remounted.
  bool mounted() const { return namespaced_; }
  // `place` as the test process reaches it.
  std::string at(const std::string& place) const {
    return namespaced_ ? "/proc/" + std::to_string(holder_->pid()) + "/root" + place : place;
  }
  // The words that start a program where the volume is.
  const std::vector<std::string>& launcher() const { return enter_; }
  // Runs the shell script `script` with `args` where the volume is, as the test's user.
  void change(const std::string& script, const std::vector<std::string>& args) const {
    std::vector<std::string> words = concat(enter_, {"/bin/sh", "-c", script, "sh"});
    words = concat(words, args);
    const std::string program = words.front();
    words.erase(words.begin());
    const ProgramRun done = testing_support::run_program(program, words, base_options());
    ASSERT_EQ(done.status, 0) << script << ": " << done.err;
  }

 private:
  std::optional<testing_support::StartedProgram> holder_;
  std::vector<std::string> enter_;
  bool namespaced_ = false;
};

// Every line of the log at `path` a whole JSON value; with `torn_tail`, the last line may be cut
// short of its line feed, as a write that ran out of room leaves it (the store drops it on
// reading and writes the log anew on its next append).
void expect_json_lines(const std::string& path, bool torn_tail = false) {
  const std::string log = testing_support::read_whole(path);
  ASSERT_FALSE(log.empty()) << path;
  const bool terminated = log.ends_with("\n");
  EXPECT_TRUE(torn_tail || terminated)
      << log.substr(log.size() - std::min<size_t>(log.size(), 200));
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) {
      if (torn_tail) break;
      end = log.size();
    }
    const std::string line = log.substr(start, end - start);
    try {
      x::json::parse(line);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "not a JSON line: " << line.substr(0, 200) << ": " << error.what();
    }
    start = end + 1;
  }
}

// The session root stops taking the turn's items while the model answers: it is replaced by a
// file, made read-only, or its file system fills up. A run prints the answer the model gave and
// fails with one line, which its result file repeats; a serve streams the answer and fails the
// turn. No user file is touched, and the log is whole JSON lines once the root takes writes
// again. As root and as the plain user; as root the changes are made in a private mount namespace,
// and read-only is a read-only bind mount (root ignores modes), for the plain user a chmod.
TEST(ServeStale, AnAnswerOutlivesASessionRootThatStopsTakingWrites) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  RootVolume volume(dir.path);
  // Longer than a page, so the full file system cannot take its log line in the page it has.
  std::string answer = "the answer:";
  while (answer.size() < 8192)
    answer += " every word of it";
  struct User {
    std::string name;
    uid_t uid;
    gid_t gid;
    std::vector<std::string> launcher;
  };
  std::vector<User> users;
  if (::geteuid() != 0) {
    std::fprintf(stderr,
                 "skipped the rows as root and as a plain user: the test does not run as root, "
                 "so it runs them as its own user\n");
    users.push_back({"self", ::geteuid(), ::getegid(), {}});
  } else {
    users.push_back({"root", 0, 0, volume.launcher()});
    if (const std::optional<std::string> why = testing_support::plain_user_unavailable()) {
      std::fprintf(stderr, "skipped the rows as a plain user: %s\n", why->c_str());
    } else {
      // setpriv and its words before the program's own.
      std::string program = HALYARD_EXE;
      std::vector<std::string> words;
      testing_support::run_as_plain_user(program, words);
      words.pop_back();
      users.push_back({"plain", testing_support::plain_user_id, testing_support::plain_group_id,
                       concat(concat(volume.launcher(), {program}), words)});
    }
  }
  struct Change {
    const char* name;
    std::string reason;  // what the failure's text says
    std::string make;    // $1 the session root, $2 the volume
    std::string undo;
  };
  auto changes_for = [&](const User& user) {
    std::vector<Change> changes = {{"replaced by a file", "Not a directory",
                                    "mv \"$1\" \"$1.moved\" && printf 'a user file\\n' >\"$1\"",
                                    "rm \"$1\" && mv \"$1.moved\" \"$1\""}};
    if (user.uid == 0 && volume.mounted()) {
      changes.push_back({"read-only", "Read-only file system",
                         "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\"",
                         "umount \"$1\""});
    } else if (user.uid != 0) {
      changes.push_back(
          {"read-only", "Permission denied", "chmod -R a-w \"$1\"", "chmod -R u+w \"$1\""});
    }
    if (volume.mounted()) {
      changes.push_back({"full", "No space left on device",
                         "head -c 4194304 /dev/zero >\"$2/fill\" 2>/dev/null; true",
                         "rm \"$2/fill\""});
    }
    return changes;
  };
  std::vector<std::string> replies;
  for (const User& user : users) {
    for (const std::string mode : {"run", "serve"}) {
      for (const Change& change : changes_for(user))
        replies.push_back(
            fake_chat::held(text_reply(answer), user.name + " " + mode + " " + change.name));
    }
    replies.push_back(text_reply(answer));
  }
  fake_chat::Server server(conversation_script(replies), dir.path);
  std::map<std::string, std::string> env = {{"HOME", dir / "home"}, {"TMPDIR", dir / "tmp"}};
  for (const auto& [name, place] : env) {
    std::filesystem::create_directories(place);
    ASSERT_EQ(::chmod(place.c_str(), 0777), 0);
  }
  // A workspace of `user`'s with a file of theirs; the store's files go below it.
  auto workspace = [&](const User& user, const std::string& name) {
    const std::string ws = volume.path + "/" + user.name + "-" + name;
    std::filesystem::create_directories(volume.at(ws));
    testing_support::write_text(volume.at(ws + "/notes.txt"), "the user's notes\n");
    for (const std::string& made : {ws, ws + "/notes.txt"})
      EXPECT_EQ(::chown(volume.at(made).c_str(), user.uid, user.gid), 0);
    return ws;
  };
  auto kept = [&](const std::string& ws, const Change& change) {
    EXPECT_EQ(testing_support::read_whole(volume.at(ws + "/notes.txt")), "the user's notes\n");
    if (std::string(change.name) == "replaced by a file") {
      EXPECT_EQ(testing_support::read_whole(volume.at(ws + "/.halyard")), "a user file\n");
    }
  };
  const std::string log = "/.halyard/sessions/s1/halyard_session-s1.jsonl";

  for (const User& user : users) {
    SCOPED_TRACE(user.name);
    const std::string results = dir / ("results-" + user.name);
    std::filesystem::create_directories(results);
    ASSERT_EQ(::chown(results.c_str(), user.uid, user.gid), 0);
    const std::vector<Change> changes = changes_for(user);
    for (std::size_t row = 0; row < changes.size(); ++row) {
      const Change& change = changes[row];
      SCOPED_TRACE(std::string("run, root ") + change.name);
      const std::string tag = user.name + " run " + change.name;
      const std::string ws = workspace(user, "run-" + std::to_string(row));
      const std::string result = results + "/" + std::to_string(row) + ".json";
      std::vector<std::string> words = user.launcher;
      words = concat(words,
                     {HALYARD_EXE, "run", "--dir", ws, "--session", "s1", "--result-file", result});
      words = concat(concat(words, model_args(server)), {"say hi"});
      const std::string program = words.front();
      words.erase(words.begin());
      ProgramOptions options = base_options();
      options.set_env = env;
      testing_support::StartedProgram started(program, words, options);
      testing_support::within(testing_support::run_limit,
                              [&] { return server.arrived(tag) || started.ended(); });
      ASSERT_TRUE(server.arrived(tag)) << "the model was never asked";
      volume.change(change.make, {ws + "/.halyard", volume.path});
      server.release(tag);
      std::optional<ProgramRun> run = started.wait_within(testing_support::run_limit);
      ASSERT_TRUE(run) << "the run did not end";
      EXPECT_EQ(run->status, 1) << run->err;
      EXPECT_TRUE(run->out == answer + "\n") << "standard output: " << run->out.substr(0, 100);
      std::vector<std::string> errors;
      for (std::size_t start = 0; start < run->err.size();) {
        std::size_t end = std::min(run->err.find('\n', start), run->err.size());
        if (run->err.compare(start, 7, "error: ") == 0)
          errors.push_back(run->err.substr(start, end - start));
        start = end + 1;
      }
      ASSERT_EQ(errors.size(), 1u) << run->err;
      EXPECT_TRUE(errors[0].find(change.reason) != std::string::npos) << errors[0];
      const Json value = result_of(result);
      EXPECT_EQ(value.at("status").as_string(), "failed");
      EXPECT_EQ("error: " + value.at("reason").as_string(), errors[0]);
      kept(ws, change);
      volume.change(change.undo, {ws + "/.halyard", volume.path});
      expect_json_lines(volume.at(ws + log), true);
    }

    const std::string ws = workspace(user, "serve");
    Serve serve(concat(model_args(server), {"--dir", ws, "--session", "s1"}), dir.path, env, "",
                user.launcher);
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string("serve, root ") + change.name);
      const std::string tag = user.name + " serve " + change.name;
      serve.send(prompt_line(std::string("prompt while the root is ") + change.name));
      serve_test_support::wait_until([&] { return server.arrived(tag); });
      volume.change(change.make, {ws + "/.halyard", volume.path});
      server.release(tag);
      bool answered = false;
      std::string outcome;
      while (std::optional<Json> event = serve.next_event()) {
        const std::string kind = event->at("event").as_string();
        if (kind == "assistant_message") answered = event->at("content").as_string() == answer;
        if (kind == "agent_finished") outcome = "finished";
        if (kind == "turn_failed") outcome = event->at("error").as_string();
        if (!outcome.empty()) break;
      }
      EXPECT_TRUE(answered) << serve.err();
      EXPECT_TRUE(outcome.find(change.reason) != std::string::npos) << outcome;
      kept(ws, change);
      volume.change(change.undo, {ws + "/.halyard", volume.path});
      expect_json_lines(volume.at(ws + log), true);
    }
    // With the root writable again the serve goes on, and its log is whole lines.
    serve.send(prompt_line("prompt once the root is back"));
    EXPECT_EQ(turn_outcome(serve), "finished:" + answer) << serve.err();
    EXPECT_EQ(serve.finish(), 0) << serve.err();
    expect_json_lines(volume.at(ws + log));
  }
}

}  // namespace

}  // namespace serve_stale_command_test
