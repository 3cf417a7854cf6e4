/*
 * Checks the list, show, compact and fork subcommands, plus the small helpers of the listing,
 * against session stores built in temporary folders. Each test writes its sessions first, parses
 * command words with the program's real root command, and passes the matches to one subcommand
 * through a shared runner. That runner opens a store on an event loop and turns a thrown failure
 * into text, so success and refusal are both compared as plain strings. Later calls in a test see
 * what earlier ones left on disk, so the order of expectations matters in the compact and fork
 * tests.
 */
#include "internal/halyard/commands/sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_session/session.h"
#include "internal/halyard/options/options.h"
#include "testing/files.h"
#include "testing/loop.h"
#include "testing/session_store.h"

namespace {

using testing_support::make_session;

namespace commands = internal::halyard::commands;
namespace store = agent_session::store;
using agent_session::Session;
using agent_session::SessionId;
using agent_session::SessionItem;
using testing_support::TempDir;
using testing_support::write_text;

using testing_support::session_items::user;
SessionItem answer(std::string text) {
  return agent_session::AssistantMessage(std::move(text));
}
// Closes a turn. The fork test depends on it: a session without this item has no point to fork
// from.
SessionItem finished() {
  return agent_session::TurnTerminal::finished("done");
}

// The Matches of `sessions <words...>`.
cli::Matches matches_of(std::vector<std::string> words) {
  words.insert(words.begin(), "sessions");
  // The empty last argument stands for the environment, so variables of the machine running the
  // test do not reach the parser.
  cli::Matches root = cli::parse(internal::halyard::options::root_command(), words, {});
  // Two levels down: the first subcommand is `sessions`, the second is `list`, `show` and so on.
  // The words must therefore name one, or there is nothing to dereference. The copy outlives
  // `root`.
  cli::Matches sub = *root.subcommand->subcommand;
  return sub;
}

using Body = std::function<async::Async<std::string>(store::SessionStore&)>;

// The printed text, or "failed: <message>".
std::string run(const std::string& root, Body body) {
  std::string result;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    // Opened inside the loop and anew for each call, so two calls share only the files under
    // `root`.
    store::SessionStore sessions(root);
    try {
      result = co_await body(sessions);
    } catch (const std::exception& failure) {
      result = std::string("failed: ") + failure.what();
    }
  });
  return result;
}

std::string list(const std::string& root, std::vector<std::string> words) {
  // Parsing happens outside the try block in `run`, so a "failed: " text comes from the command
  // itself and not from the parser.
  cli::Matches m = matches_of(std::move(words));
  return run(root, [&](store::SessionStore& s) { return commands::sessions_list_in(s, m); });
}

void set_mtime(const std::string& path, int64_t seconds) {
  // Sets access and modification time alike, in whole seconds, which is why the expected
  // milliseconds end in 000.
  struct utimbuf times {
    static_cast<time_t>(seconds), static_cast<time_t>(seconds)
  };
  ::utime(path.c_str(), &times);
}

TEST(SessionsList, FormatsAndOrders) {
  TempDir dir;
  std::string root = dir.path;
  make_session(root, "older", {user("first prompt\nsecond line"), answer("a"), finished()});
  make_session(root, "newer", {user("x")});
  make_session(root, "bare", {});
  store::SessionStore paths(root);
  // The times are set after the sessions are written, since a later write to the file would move
  // its modification time.
  set_mtime(paths.session_file_path(SessionId("older")), 1'700'000'000);
  set_mtime(paths.session_file_path(SessionId("newer")), 1'700'000'100);
  // Ten characters over the 60 the text listing shows. Writing the title after the time was set
  // leaves the expected time alone, as that comes from the session file.
  write_text(paths.title_path(SessionId("newer")), std::string(70, 't'));

  std::string text = list(root, {"list"});
  // 1'700'000'000 is 22:13:20, so 100 seconds later is exactly 22:15. The title is cut to 60
  // characters plus an ellipsis.
  EXPECT_NE(text.find("newer\t2023-11-14 22:15\t" + std::string(60, 't') + "\u2026\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("older\t2023-11-14 22:13\tfirst prompt second line\n"), std::string::npos);
  EXPECT_LT(text.find("newer\t"), text.find("older\t"));

  std::string json = list(root, {"list", "--format", "json"});
  // JSON carries the whole 70-character title and the time as seconds times 1000.
  EXPECT_NE(json.find(R"({"id":"newer","title":")" + std::string(70, 't') +
                      R"(","updated_at_ms":1700000100000})"),
            std::string::npos)
      << json;
  // Only the first line of the prompt is the title here, while the text row above joins both lines
  // with a space.
  EXPECT_NE(json.find(R"({"id":"older","title":"first prompt","updated_at_ms":1700000000000})"),
            std::string::npos);
  EXPECT_EQ(json.back(), '\n');
}

TEST(SessionsList, EmptyStoreAndFormatErrors) {
  TempDir dir;
  // No sessions give no text at all, not even a newline; JSON still gives an empty array.
  EXPECT_EQ(list(dir.path, {"list"}), "");
  EXPECT_EQ(list(dir.path, {"list", "--format", "json"}), "[]\n");
  EXPECT_EQ(list(dir.path, {"list", "--format", "JSON"}),
            "failed: --format must be text or json, got: JSON");
  // The value is compared untrimmed, so the leading space is refused and shows up as a second
  // space in the message.
  EXPECT_EQ(list(dir.path, {"list", "--format", " json"}),
            "failed: --format must be text or json, got:  json");
}

TEST(SessionsList, Helpers) {
  EXPECT_EQ(commands::format_utc_minute(0), "1970-01-01 00:00");
  EXPECT_EQ(commands::format_utc_minute(1'700'000'000), "2023-11-14 22:13");
  // 39 seconds after 22:13:20 is 22:13:59: seconds are dropped, not rounded up.
  EXPECT_EQ(commands::format_utc_minute(1'700'000'039), "2023-11-14 22:13");
  EXPECT_EQ(commands::format_utc_minute(INT64_MAX), "-");
  // Blank leading lines are skipped and the first line with text is trimmed.
  EXPECT_EQ(commands::session_title("  \n hello \n world"), "hello");
  EXPECT_EQ(commands::session_title(""), "");
  store::SessionListing none{SessionId("s"), std::nullopt, "", std::nullopt};
  EXPECT_EQ(commands::format_session_listing(none), "s\t-\t-");
  // A folder's name is whatever a repository committed: it cannot forge a row or move the cursor.
  store::SessionListing forged{SessionId("a\nb\tc\x1b[2J\x07\r"), std::nullopt, "", std::nullopt};
  // The id's own tab and newline come out as visible escapes, so the two real tabs left are the
  // column separators.
  EXPECT_EQ(commands::format_session_listing(forged), "a\\nb\\tc\\u001b[2J\\u0007\\r\t-\t-");
  EXPECT_EQ(commands::required_positive_int(" 12 ", "--from"), 12);
}

TEST(SessionsShow, PrintsTheSessionAndChecksTheId) {
  TempDir dir;
  make_session(dir.path, "s1", {user("hi")});
  auto show = [&](std::vector<std::string> words) {
    cli::Matches m = matches_of(std::move(words));
    return run(dir.path, [&](store::SessionStore& s) { return commands::sessions_show_in(s, m); });
  };
  std::string shown = show({"show", " s1 "});
  // `rfind` with position 0 matches only at the start, so this pins the opening of the JSON and
  // leaves the event's fields free.
  EXPECT_EQ(shown.rfind(R"({"version":1,"id":"s1","system_prompt":"sys","events":[{)", 0), 0u)
      << shown;
  EXPECT_EQ(show({"show", "  "}),
            "failed: a session id is required (e.g. `halyard sessions show <id>`)");
  EXPECT_EQ(show({"show"}), "failed: a session id is required (e.g. `halyard sessions show <id>`)");
  EXPECT_EQ(show({"show", "../x"}).rfind("failed: session id must not contain path separators", 0),
            0u);
  EXPECT_EQ(show({"show", "ghost"}).rfind("failed: ", 0), 0u);
  // Asking for an unknown session must not create its folder.
  EXPECT_FALSE(testing_support::path_exists(dir / "sessions/ghost"));
}

TEST(SessionsCompact, ChecksThenAppendsOneSummary) {
  TempDir dir;
  std::string root = dir / "root";
  // Three items, so the sequences are 1 to 3.
  make_session(root, "s1", {user("a"), answer("b"), finished()});
  write_text(dir / "summary.md", "the summary");
  write_text(dir / "blank.md", " \n\t");
  auto compact = [&](std::vector<std::string> words) {
    cli::Matches m = matches_of(std::move(words));
    return run(root, [&](store::SessionStore& s) {
      // The workspace root is the parent of the store root, and the relative `--file` names are
      // found there.
      return commands::sessions_compact_in(s, dir.path, m);
    });
  };
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  };
  // The rows run in order on one session. The last reports last_sequence=4, one past the original
  // 3, so the seven refused rows before it appended nothing. The 5 to 3 row also exceeds the last
  // sequence, yet the reversed range is reported first.
  const Case cases[] = {
      {{"compact", "s1"}, "failed: `halyard sessions compact` requires --file"},
      {{"compact", "s1", "--file", "summary.md"}, "failed: --from is required"},
      {{"compact", "s1", "--file", "summary.md", "--from", "0", "--to", "2"},
       "failed: --from must be a positive integer, got: 0"},
      {{"compact", "s1", "--file", "summary.md", "--from", "1"}, "failed: --to is required"},
      {{"compact", "s1", "--file", "summary.md", "--from", "5", "--to", "3"},
       "failed: summary to_sequence must be >= from_sequence"},
      {{"compact", "s1", "--file", "summary.md", "--from", "1", "--to", "9"},
       "failed: summary range 1..9 exceeds last sequence 3"},
      {{"compact", "s1", "--file", "blank.md", "--from", "1", "--to", "2"},
       "failed: summary content must not be empty"},
      {{"compact", "s1", "--file", "summary.md", "--from", "01", "--to", "2"},
       "compacted session s1 events 1..2; last_sequence=4\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compact(c.words), c.expected);
}

TEST(SessionsFork, CopiesFinishedTurnsWithAFreshPrompt) {
  TempDir dir;
  // The finished turn ends at sequence 3; the open one after it, sequence 4, must not be copied.
  make_session(dir.path, "src", {user("a"), answer("b"), finished(), user("open turn")});
  make_session(dir.path, "open", {user("only")});
  int generated = 0;
  auto fork = [&](std::vector<std::string> words) {
    cli::Matches m = matches_of(std::move(words));
    return run(dir.path, [&](store::SessionStore& s) {
      // Echoes the folder it is given, so the copy's system prompt reveals which scratch path fork
      // passed.
      commands::PromptForScratch prompt = [](std::string scratch) -> async::Async<std::string> {
        co_return "fresh prompt for " + scratch;
      };
      commands::NewSessionId new_id = [&generated]() -> async::Async<SessionId> {
        ++generated;
        co_return SessionId("cli-20260101-000000-000-salt");
      };
      return commands::sessions_fork_in(s, m, std::move(prompt), std::move(new_id));
    });
  };
  EXPECT_EQ(fork({"fork", "src", "--as", " copy "}), "copy\n");
  std::string shown = run(dir.path, [](store::SessionStore& s) -> async::Async<std::string> {
    Session copy = co_await s.load(SessionId("copy"));
    co_return copy.system_prompt() + "|" + std::to_string(copy.last_sequence());
  });
  // The prompt is the new one, not the source's "sys", the scratch folder belongs to the copy, and
  // the last sequence is 3.
  EXPECT_EQ(shown, "fresh prompt for " + dir.path + "/sessions/copy/scratch|3");
  EXPECT_EQ(fork({"fork", "src"}), "cli-20260101-000000-000-salt\n");
  // Two forks have succeeded but one id was generated: `--as` bypasses the generator.
  EXPECT_EQ(generated, 1);
  EXPECT_EQ(fork({"fork", "src", "--as", " "}), "failed: --as needs a session id");
  EXPECT_EQ(fork({"fork", "src", "--as", "src"}), "failed: session src already exists");
  EXPECT_EQ(fork({"fork", "open", "--as", "x"}),
            "failed: session open has no finished turn to fork from");
  // Sequence 2 is the answer in the middle of the turn; only 3 ends one.
  EXPECT_EQ(fork({"fork", "src", "--as", "y", "--through", "2"}),
            "failed: no turn of session src ends at sequence 2");
  EXPECT_EQ(fork({"fork", "src", "--as", "z", "--through", " "}),
            "failed: --through must be a positive integer, got: ");
  EXPECT_EQ(fork({"fork", "src", "--as", "w", "--model", "nope"}), "failed: unknown model: nope");
}

}  // namespace
