/*
 * Checks the choice of session root and id, the numbering of child sessions, and the loading of
 * new and stored sessions. The pure functions are compared directly, while small helpers run the
 * coroutines on an event loop and hand back plain values. The Prepared fixture gives each loading
 * test its own workspace, with the store in ".halyard" below it, and its load() opens a new store
 * object, so what a test finds there comes from disk.
 */
#include "internal/halyard/setup/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "prompt/prompt.h"
#include "testing/loop.h"

namespace {

namespace stdfs = std::filesystem;
namespace setup = internal::halyard::setup;
using agent_session::Session;
using agent_session::SessionId;
using agent_session::store::SessionStore;

// Gives the exception's message, or an empty string when the body raises nothing, so a missing
// error fails the comparison.
std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(SessionRoot, ResolvedAgainstTheBase) {
  EXPECT_EQ(setup::session_root(std::string(" .halyard "), "/w"), "/w/.halyard");
  EXPECT_EQ(setup::session_root(std::string("/abs/root"), "/w"), "/abs/root");
  EXPECT_EQ(error_of([] { setup::session_root(std::nullopt, "/w"); }),
            "missing parsed argument: session-root");
  EXPECT_EQ(error_of([] { setup::session_root(std::string(" \t"), "/w"); }),
            "--session-root must not be empty");
}

std::string resolved(std::optional<std::string> session, bool no_session) {
  std::string out;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    // Caught inside the coroutine and turned into text, so ids, the absence of one and errors can
    // all be compared as strings.
    try {
      std::optional<SessionId> id = co_await setup::resolved_session_id(session, no_session);
      out = id ? id->str() : "<none>";
    } catch (const std::exception& error) {
      out = std::string("error: ") + error.what();
    }
  });
  return out;
}

TEST(ResolvedSessionId, Table) {
  EXPECT_EQ(resolved(std::string("  s1  "), false), "s1");
  // An empty --session is the same as none, so there is no contradiction here.
  EXPECT_EQ(resolved(std::string(""), true), "<none>");
  EXPECT_EQ(resolved(std::nullopt, true), "<none>");
  EXPECT_EQ(resolved(std::string("s1"), true),
            "error: --no-session contradicts --session; pick one behavior");
  const std::string generated = resolved(std::nullopt, false);
  EXPECT_TRUE(
      std::regex_match(generated, std::regex("cli-[0-9]{8}-[0-9]{6}-[0-9]{3}-[A-Za-z0-9]+")))
      << generated;
  // Both ids may come from the same millisecond, and then only the salt tells them apart. The
  // blank value also shows that it leads to a generated id.
  EXPECT_NE(generated, resolved(std::string(" "), false)) << "two runs never share an id";
}

TEST(RunSessionId, DateTimeMillisecondsAndSalt) {
  // 2024-01-02 03:04:05.006 UTC.
  const int64_t started = 1704164645006;
  // The last three digits of the count, 006, are the millisecond field; the rest gives the date
  // and time in UTC.
  EXPECT_EQ(setup::run_session_id(started, "a1B2").str(), "cli-20240102-030405-006-a1B2");
  EXPECT_EQ(setup::run_session_id(started, "").str(), "cli-20240102-030405-006");
}

TEST(ChildSessionOrdinal, Cases) {
  EXPECT_EQ(setup::child_session_ordinal("p-sr-007", "p"), 7);
  EXPECT_EQ(setup::child_session_ordinal("p-sr-", "p"), std::nullopt);
  EXPECT_EQ(setup::child_session_ordinal("p-sr-1a", "p"), std::nullopt);
  // Ten digits are refused by their count, although the value itself would fit.
  EXPECT_EQ(setup::child_session_ordinal("p-sr-0123456789", "p"), std::nullopt);
  EXPECT_EQ(setup::child_session_ordinal("p-sr-999999999", "p"), 999999999);
  // The whole parent id is matched first, so a child can be a parent in turn; seen from "p", the
  // same id is no direct child.
  EXPECT_EQ(setup::child_session_ordinal("p-sr-1-sr-2", "p-sr-1"), 2);
  EXPECT_EQ(setup::child_session_ordinal("p-sr-1-sr-2", "p"), std::nullopt);
  EXPECT_EQ(setup::child_session_ordinal("q-sr-9", "p"), std::nullopt);
}

int32_t first_free(const std::string& root, const std::string& parent) {
  int32_t ordinal = 0;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    SessionStore store(root);
    ordinal = co_await setup::first_free_child_ordinal(store, SessionId(parent));
  });
  return ordinal;
}

TEST(FirstFreeChildOrdinal, LargestPlusOne) {
  testing_support::TempDir t;
  // The root does not exist yet, which must count as no children and not as an error.
  EXPECT_EQ(first_free(t / "root", "p"), 1);
  for (const char* id : {"p-sr-1", "p-sr-7", "p-sr-x", "p-sr-0123456789", "q-sr-9"})
    stdfs::create_directories(t / "root/sessions/" + id);
  // Only 1 and 7 count for "p": "x" is no number and the other has ten digits. For "q" the single
  // 9 gives 10.
  EXPECT_EQ(first_free(t / "root", "p"), 8);
  EXPECT_EQ(first_free(t / "root", "q"), 10);
  EXPECT_EQ(first_free(t / "root", "r"), 1);
}

struct Prepared : ::testing::Test {
  testing_support::TempDir t;
  std::string root;
  void SetUp() override {
    stdfs::create_directory(t / "ws");
    // The expected scratch path is compared as text, so symbolic links in the temporary
    // directory's path are resolved beforehand.
    root = stdfs::canonical(t / "ws").string();
  }
  Session load(const std::string& id, setup::SystemPromptOptions options) {
    std::optional<Session> session;
    testing_support::run_in_loop([&]() -> async::Async<void> {
      SessionStore store(root + "/.halyard");
      session = co_await setup::load_or_new_session(store, SessionId(id), options, root);
    });
    return *session;
  }
};

setup::SystemPromptOptions builtin() {
  return {std::string(), std::string(), std::string()};
}

TEST_F(Prepared, NewSessionGetsTheConfiguredPromptAndWritesNothing) {
  const Session session = load("s1", builtin());
  EXPECT_EQ(session.id().str(), "s1");
  EXPECT_EQ(session.last_sequence(), 0);
  // Only the beginning is compared, because the scratch directory line is part of the prompt too.
  EXPECT_TRUE(session.system_prompt().starts_with(prompt::system_prompt_for_model()));
  EXPECT_NE(session.system_prompt().find("Session scratch directory: \"" + root +
                                         "/.halyard/sessions/s1/scratch\""),
            std::string::npos);
  // A new session lives in memory until something is appended, so loading must not leave a
  // directory behind.
  EXPECT_FALSE(stdfs::exists(root + "/.halyard/sessions/s1"));
}

TEST_F(Prepared, ClaimOnlyDirectoryLoadsAsANewSession) {
  // The directory exists but holds no log, so the load must fall back to a new session instead of
  // failing.
  stdfs::create_directories(root + "/.halyard/sessions/s2");
  std::ofstream(root + "/.halyard/sessions/s2/claim.json") << "{}";
  const Session session = load("s2", builtin());
  EXPECT_EQ(session.last_sequence(), 0);
  EXPECT_TRUE(session.system_prompt().starts_with(prompt::system_prompt_for_model()));
}

TEST_F(Prepared, ResumedSessionKeepsItsStoredPrompt) {
  testing_support::run_in_loop([&]() -> async::Async<void> {
    SessionStore store(root + "/.halyard");
    // This text differs from both the built-in prompt and the file written below, so the final
    // check shows which source was used.
    Session fresh(SessionId("s3"), "stored prompt");
    agent_session::SessionItem item =
        agent_session::UserMessage(halyard_protocol::Content::text_only("hello"));
    // The append puts the session on disk, with its prompt and a first item, which gives sequence
    // 1.
    co_await store.append(fresh, std::move(item));
  });
  std::ofstream(root + "/other.md") << "another prompt";
  setup::SystemPromptOptions options = builtin();
  // These options would apply to a new session; a resumed one must ignore them.
  options.system_prompt_file = "other.md";
  const Session session = load("s3", options);
  EXPECT_EQ(session.system_prompt(), "stored prompt");
  EXPECT_EQ(session.last_sequence(), 1);
}

}  // namespace
