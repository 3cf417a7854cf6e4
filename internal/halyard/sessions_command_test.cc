// `halyard sessions ...` as a process over stores made by the session store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_session/store.h"
#include "testing/files.h"
#include "testing/loop.h"
#include "testing/process_run.h"
#include "testing/session_store.h"

namespace sessions_command_test {

namespace {

using testing_support::make_session;

using agent_session::Session;
using agent_session::SessionId;
using agent_session::SessionItem;
using testing_support::ProgramRun;

using testing_support::session_items::user;

ProgramRun halyard(std::vector<std::string> args) {
  return testing_support::run_program(HALYARD_EXE, args);
}

TEST(SessionsCommand, ListShowCompactForkOverAStore) {
  testing_support::TempDir dir;
  std::string work = dir / "work";
  make_session(work + "/.halyard", "s1",
               {user("rename the module"), agent_session::AssistantMessage("ok"),
                agent_session::TurnTerminal::finished("done")});

  ProgramRun list = halyard({"sessions", "list", "--dir", work});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with("s1\t")) << list.out;
  EXPECT_TRUE(list.out.ends_with("\trename the module\n")) << list.out;

  ProgramRun json = halyard({"sessions", "list", "--dir", work, "--format", "json"});
  EXPECT_TRUE(json.out.starts_with(R"([{"id":"s1","title":"rename the module","updated_at_ms":)"))
      << json.out;

  ProgramRun show = halyard({"sessions", "show", "s1", "--dir", work});
  EXPECT_TRUE(show.out.starts_with(R"({"version":1,"id":"s1","system_prompt":"sys","events":)"));

  testing_support::write_text(work + "/summary.txt", "what happened");
  ProgramRun compact = halyard({"sessions", "compact", "s1", "--dir", work, "--file", "summary.txt",
                                "--from", "1", "--to", "3"});
  EXPECT_EQ(compact.out, "compacted session s1 events 1..3; last_sequence=4\n") << compact.err;

  ProgramRun fork = halyard({"sessions", "fork", "s1", "--dir", work});
  ASSERT_EQ(fork.status, 0) << fork.err;
  EXPECT_TRUE(fork.out.starts_with("cli-20")) << fork.out;
  std::string id = fork.out.substr(0, fork.out.size() - 1);
  ProgramRun forked = halyard({"sessions", "show", id, "--dir", work});
  EXPECT_NE(forked.out.find(R"("system_prompt":")"), std::string::npos);
  EXPECT_EQ(forked.out.find(R"("system_prompt":"sys")"), std::string::npos);
}

TEST(SessionsCommand, EmptyStoresAndErrors) {
  testing_support::TempDir dir;
  std::string fresh = dir / "fresh";
  ProgramRun list = halyard({"sessions", "list", "--dir", fresh});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "");
  EXPECT_TRUE(testing_support::path_exists(fresh));
  EXPECT_EQ(halyard({"sessions", "list", "--dir", fresh, "--format", "json"}).out, "[]\n");
  ProgramRun missing = halyard({"sessions", "show", "--dir", fresh});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: a session id is required (e.g. `halyard sessions show <id>`)\n");
  ProgramRun root = halyard({"--session-root", " ", "sessions", "list", "--dir", fresh});
  EXPECT_EQ(root.err, "error: --session-root must not be empty\n");
}

}  // namespace

}  // namespace sessions_command_test
