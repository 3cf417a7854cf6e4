// Where a child's scripts can change the modes of the project's state, the parent notes the modes
// of the other sessions of its store for the child's life and gives back what a script took. That
// must not cost the child's start or the parent's calls: a durable `halyard run`, traced with
// strace, whose scripted model starts an explore child in a store of many sessions and makes six
// script calls of its own while the child's script waits. The parent may look at a session no
// child uses (its folder, its log) twice at the most in all, and at none before the child's
// request is written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/plain_user.h"
#include "testing/run_program.h"
#include "testing/side_by_side.h"
#include "testing/subagent_replies.h"
#include "x/json.h"

namespace child_store_looks_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::ChildLayout;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::start_child;
using testing_support::subagent_replies::wait_for_child;

constexpr const char* explore_prompt = "You are Skerry in explore mode";
// The sessions of the store besides the parent's: one a real run made, and copies of it.
constexpr int uninvolved = 40;
constexpr int parent_calls = 6;

struct Case {
  const char* name;
  ChildLayout layout;
  bool as_plain_user;
  // Scripts reach the store's modes here whatever else the machine offers, so the parent notes:
  // the uninvolved sessions are looked at, after the request.
  bool always_notes;
};

const Case cases[] = {
    {"no halyard-sandbox, as root", ChildLayout::no_sandbox, false, true},
    {"no user namespaces, as a plain user", ChildLayout::no_user_namespaces, true, false},
};

std::string id_of(int i) {
  return "w" + std::to_string(i);
}

// The lines of the trace at `path`.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Whether a traced call's line names the file or folder `name` as its path or its last part.
bool names(const std::string& line, const std::string& name) {
  return line.find("\"" + name + "\"") != std::string::npos ||
         line.find("/" + name + "\"") != std::string::npos;
}

struct Row {
  const Case& c;
  TempDir dir;
  std::string ws = dir / "ws";
  std::string trace = dir / "trace";
  std::vector<std::string> start_words;
  std::optional<fake_chat::Server> server;

  explicit Row(const Case& c) : c(c) {
    testing_support::commit_starter_repository(ws);
    for (const char* folder : {"tmp", "home", "state"})
      fs::create_directories(dir / folder);
    if (c.as_plain_user && !testing_support::hand_to_plain_user(dir.path))
      ADD_FAILURE() << "cannot hand the world to the plain user";
    start_words = testing_support::halyard_in(c.layout, dir.path);
    const std::string go = ws + "/go";
    // The parent answers w0's run, then starts the child, makes its calls (the last lets the
    // child's script end), waits for the child and answers.
    std::vector<std::string> parent = {text_reply("w0 done"), start_child("s", "explore", "look")};
    for (int call = 1; call <= parent_calls; ++call) {
      parent.push_back(shell_script_call(
          "p" + std::to_string(call),
          call == parent_calls ? "touch '" + go + "'" : "echo " + std::to_string(call)));
    }
    parent.push_back(wait_for_child("w", "explore", "look"));
    parent.push_back(text_reply("parent done"));
    const std::string waits = "i=0; until [ -e '" + go + "' ]; do i=$((i+1)); " +
                              "[ $i -gt 1200 ] && break; sleep 0.05; done; echo waited $i";
    const std::string report = R"({"schema_version":1,"answer":"in main","citations":[]})";
    server.emplace(routed(parent, {{explore_prompt,
                                    {shell_script_call("a", waits),
                                     tool_reply("d", "submit_answer", x::json::parse(report))}}}),
                   dir / "chat");
  }

  ProgramOptions options() const {
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["HOME"] = dir / "home";
    options.set_env["XDG_STATE_HOME"] = dir / "state";
    return options;
  }

  // halyard with `words` on the workspace, as the row's user, under `before` (strace) if given.
  ProgramRun halyard_run(const std::vector<std::string>& words,
                         const std::vector<std::string>& before = {}) const {
    std::vector<std::string> args = concat(start_words, concat(words, {"--dir", ws}));
    if (c.as_plain_user) {
      std::vector<std::string> user = testing_support::plain_user_words();
      args.insert(args.begin(), user.begin(), user.end());
    }
    args.insert(args.begin(), before.begin(), before.end());
    const std::string program = args.front();
    args.erase(args.begin());
    return testing_support::StartedProgram(program, args, options()).wait();
  }

  // The other sessions: w0 made by a run, the rest copies of it with their own log's name.
  void make_sessions() {
    const ProgramRun first =
        halyard_run(concat({"run", "--session", "w0", "first"}, model_args(*server)));
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string sessions = ws + "/.halyard/sessions/";
    for (int i = 1; i < uninvolved; ++i) {
      const std::string copy = sessions + id_of(i);
      fs::copy(sessions + "w0", copy, fs::copy_options::recursive);
      fs::rename(copy + "/halyard_session-w0.jsonl",
                 copy + "/halyard_session-" + id_of(i) + ".jsonl");
    }
    if (c.as_plain_user) {
      ASSERT_TRUE(testing_support::hand_to_plain_user(ws + "/.halyard"));
    }
  }

  void check() {
    SCOPED_TRACE(c.name);
    make_sessions();
    const ProgramRun ran = halyard_run(
        concat({"run", "--session", "parent", "delegate"}, model_args(*server)),
        {"/usr/bin/strace", "-f", "-qq", "-s", "64", "-e", "trace=%file,write", "-o", trace});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("parent done"), std::string::npos) << ran.out << ran.err;
    // The child lived through the parent's calls.
    for (int call = 1; call < parent_calls; ++call) {
      EXPECT_NE(tool_answer(*server, "p" + std::to_string(call)).find(std::to_string(call)),
                std::string::npos);
    }
    EXPECT_NE(tool_answer(*server, "w").find("reported"), std::string::npos)
        << tool_answer(*server, "w");
    EXPECT_EQ(tool_answer(*server, "a").find("waited 1201"), std::string::npos);

    const std::vector<std::string> lines = lines_of(trace);
    std::size_t request = lines.size();
    for (std::size_t at = 0; at < lines.size() && request == lines.size(); ++at) {
      if (lines[at].find("write(") != std::string::npos &&
          lines[at].find("\\\"request_id\\\":\\\"parent-sr-1\\\"") != std::string::npos)
        request = at;
    }
    ASSERT_LT(request, lines.size()) << "the trace holds no write of the child's request";
    for (int i = 0; i < uninvolved; ++i) {
      const std::string log = "halyard_session-" + id_of(i) + ".jsonl";
      std::size_t folder_looks = 0;
      std::size_t log_looks = 0;
      std::optional<std::size_t> first;
      for (std::size_t at = 0; at < lines.size(); ++at) {
        const bool folder = names(lines[at], id_of(i));
        const bool file = names(lines[at], log);
        folder_looks += folder ? 1 : 0;
        log_looks += file ? 1 : 0;
        if ((folder || file) && !first) first = at;
      }
      EXPECT_LE(folder_looks, 2u) << id_of(i);
      EXPECT_LE(log_looks, 2u) << log;
      if (c.always_notes) {
        EXPECT_GE(log_looks, 1u) << log;
      }
      if (first) {
        EXPECT_GT(*first, request) << lines[*first];
      }
    }
  }
};

}  // namespace

TEST(ChildStoreLooksCommand, AnUninvolvedSessionIsLookedAtTwiceAtMostAndNotBeforeTheRequest) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "/usr/bin/strace is missing";
  std::vector<const Case*> rows;
  for (const Case& c : cases) {
    if (c.as_plain_user) {
      if (const std::optional<std::string> why = testing_support::plain_user_unavailable()) {
        std::fprintf(stderr, "skipped %s: %s\n", c.name, why->c_str());
        continue;
      }
    }
    rows.push_back(&c);
  }
  testing_support::side_by_side(rows.size(), [&](std::size_t i) {
    Row row(*rows[i]);
    row.check();
  });
}

}  // namespace child_store_looks_command_test
