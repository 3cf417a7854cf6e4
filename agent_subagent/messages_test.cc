// Instructions to running children, closing owners and pinning, with real children.
#include <string>
#include <vector>

#include "agent_subagent/launcher.h"
#include "agent_subrun/inbox.h"
#include "agent_tool/subagent/describe.h"
#include "platform/clock.h"
#include "testing/subagent_world.h"

namespace agent_subagent {
namespace {

using agent_tool::subagent::describe_outcome;
using agent_tool::subagent::describe_worktree;

using namespace test_world;
using async::Async;
using fake_chat::script;
using fake_chat::tool_reply;

// "delivered <receipt>", "not ready", "ended", "unknown" or "rejected: <reason>".
std::string verdict(const SendOutcome& outcome) {
  if (const auto* delivered = std::get_if<SendOutcome::Delivered>(&outcome.value)) {
    return "delivered " + delivered->receipt;
  }
  if (std::holds_alternative<SendOutcome::NotReady>(outcome.value)) return "not ready";
  if (std::holds_alternative<SendOutcome::Ended>(outcome.value)) return "ended";
  if (std::holds_alternative<SendOutcome::Unknown>(outcome.value)) return "unknown";
  // Rejected is the one alternative left; a kind not handled above would make std::get throw.
  return "rejected: " + std::get<SendOutcome::Rejected>(outcome.value).reason;
}

// The count is of pieces, not bytes, which lets one helper build both the letter and the emoji
// messages.
std::string repeat(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += piece;
  return out;
}

// Walks one child through its life: before its inbox exists, with the inbox open, and after it was
// stopped. Each stage adds a verdict to one list, so the final comparison checks results and order
// together.
TEST(LauncherSend, ChecksInOrderAndPostsToTheInbox) {
  World world;
  // This child just drains its input. It stays running without opening an inbox, which leaves that
  // moment to the test.
  LauncherSetup setup = shell_child("cat >/dev/null");
  std::vector<std::string> verdicts;
  // Declared outside the coroutine because the inbox is read again after with_launcher has
  // returned.
  std::string inbox;
  with_launcher(world, setup, [&](std::shared_ptr<Launcher> launcher) -> Async<void> {
    StartOutcome outcome = co_await launcher->start("explore", Json::object(), "e", 5, direct(),
                                                    accept_all(), std::nullopt);
    const std::string id = started(outcome).job_id;
    inbox = launcher->store.inbox_path(agent_session::SessionId("p-sr-1"));
    // The child is running but its inbox has not been opened, so this message is turned away as
    // "not ready" and is not stored.
    SendOutcome early = co_await launcher->send(id, "look at the parser");
    verdicts.push_back(verdict(early));
    // Stands in for the child, which would otherwise have to open its own inbox before messages
    // can be posted.
    co_await agent_subrun::inbox::open(inbox);
    // The lengths sit on both sides of the limit: 8000 letters pass and 8001 fail. The 8000 emoji
    // would fail if bytes were counted.
    for (std::string text : {std::string("look at the parser"), std::string("   "),
                             repeat("a", 8000), repeat("a", 8001), repeat("\U0001F600", 8000)}) {
      SendOutcome sent = co_await launcher->send(id, text);
      std::string said = verdict(sent);
      // The receipt is cut off so the expected list need not know it; rejection reasons are kept
      // whole.
      verdicts.push_back(said.starts_with("delivered ") ? "delivered" : said);
    }
    SendOutcome unknown = co_await launcher->send("no-such-job", "x");
    verdicts.push_back(verdict(unknown));
    // Stopped before the last send, so that a valid text still gives "ended".
    co_await launcher->jobs->stop(id);
    SendOutcome ended = co_await launcher->send(id, "x");
    verdicts.push_back(verdict(ended));
  });
  EXPECT_EQ(verdicts,
            (std::vector<std::string>{"not ready", "delivered", "rejected: the message is blank",
                                      "delivered", "rejected: the message is over 8000 characters",
                                      "delivered", "unknown", "ended"}));
  std::optional<std::vector<agent_subrun::inbox::Message>> messages;
  testing_support::run_in_loop(
      [&]() -> Async<void> { messages = co_await agent_subrun::inbox::read(inbox); });
  ASSERT_TRUE(messages.has_value());
  // Three of the posts were delivered: the plain text, the 8000 letters and the 8000 emoji. The
  // early message and the two rejected ones must have left nothing behind.
  ASSERT_EQ(messages->size(), 3u);
  // The sender is the launcher's parent session, not the job or the child.
  EXPECT_EQ((*messages)[0].from, "p");
  EXPECT_EQ((*messages)[0].text, "look at the parser");
}

// The explore child takes the instruction before its next model step.
TEST(LauncherSend, ARunningChildTakesTheInstruction) {
  World world;
  // This answer is turned down, for it has another schema version than the accepted one and a
  // blank text. The refusal is what gives the child a second model step in which to take the
  // instruction.
  Json bad = Json::object({{"schema_version", 2}, {"answer", " "}, {"citations", Json::array()}});
  Json good = x::json::parse(
      R"({"schema_version":1,"answer":"in main.bdl","citations":[{"file":"main.bdl","line":3}]})");
  // The first reply is held under the name "first" until the test releases it, which keeps the
  // child waiting in the middle of a step.
  fake_chat::Server server(script({held(tool_reply("c1", "submit_answer", bad), "first"),
                                   tool_reply("c2", "submit_answer", good)}),
                           world.dir.path);
  LauncherSetup setup;
  setup.base_args = child_run_args(server);
  std::string said;
  std::string outcome_text;
  with_launcher(world, setup, [&](std::shared_ptr<Launcher> launcher) -> Async<void> {
    Json input = Json::object({{"query", "where is main?"}});
    StartOutcome outcome =
        co_await launcher->start("explore", input, "e", 10, direct(), accept_all(), std::nullopt);
    const std::string id = started(outcome).job_id;
    // Once the request has arrived its content is fixed, so a message sent after this point cannot
    // be part of it.
    while (!server.arrived("first"))
      co_await async::sleep(10);
    SendOutcome sent = co_await launcher->send(id, "check the tests folder too");
    said = verdict(sent);
    // Released after the send has finished, so the instruction is in the inbox before the child
    // prepares its second request. Releasing earlier would make the test a race.
    server.release("first");
    halyard_protocol::SubagentInfo info = co_await settled(launcher, id);
    outcome_text = info.outcome ? describe_outcome(*info.outcome) : "none";
  });
  // The receipt begins with m and ends with @ and the parent session, here p.
  EXPECT_TRUE(said.starts_with("delivered m")) << said;
  EXPECT_TRUE(said.ends_with("@p")) << said;
  EXPECT_EQ(outcome_text, "reported");
  std::vector<std::string> requests = server.requests();
  // Exactly two requests mean the first answer was refused and the second one ended the run.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].find("check the tests folder too"), std::string::npos);
  EXPECT_NE(requests[1].find("check the tests folder too"), std::string::npos);
}

// Two scripts own one child each, so closing one owner can be shown to leave the other's child
// alone.
TEST(LauncherOwners, CloseStopsTheOwnersChildrenAndPinningLasts) {
  World world;
  LauncherSetup setup = shell_child("cat >/dev/null");
  with_launcher(world, setup, [&](std::shared_ptr<Launcher> launcher) -> Async<void> {
    // A key that never started anything: nothing happens and no record is made.
    co_await launcher->close_owner("prog-0");
    EXPECT_TRUE(launcher->owners.empty());
    EXPECT_FALSE(launcher->pinned("prog-0"));
    StartOutcome first = co_await launcher->start(
        "explore", Json::object(), "e", 5, script_launch("prog-0"), accept_all(), std::nullopt);
    StartOutcome other = co_await launcher->start(
        "explore", Json::object(), "e", 5, script_launch("prog-1"), accept_all(), std::nullopt);
    const std::string id = started(first).job_id;
    // Pinned here because the child is live; no end time is needed for that.
    EXPECT_TRUE(launcher->pinned("prog-0"));
    EXPECT_TRUE(launcher->owns("prog-0", id));
    EXPECT_FALSE(launcher->owns("prog-1", id));
    co_await launcher->close_owner("prog-0");
    // Waits for the child to settle, since the checks below rely on its outcome and on the owner's
    // live list being empty.
    halyard_protocol::SubagentInfo info = co_await settled(launcher, id);
    EXPECT_EQ(describe_outcome(*info.outcome), "stopped");
    // The other script's child runs on.
    EXPECT_TRUE(launcher->jobs->snapshot(started(other).job_id)->status.is_running());
    // Closing again requests no stop of a child that has ended.
    co_await launcher->close_owner("prog-0");

    // Returns the existing record by reference, so the end time can be changed in place.
    Owner& owner = launcher->owner(script_launch("prog-0"));
    EXPECT_TRUE(owner.live.empty());
    // No child is live any more, so this pin rests on the end time recorded when the child
    // settled.
    EXPECT_TRUE(launcher->pinned("prog-0"));
    // Moving the end time back replaces a real wait of five minutes. At 299000 ms there is one
    // second of slack for the test's own running time; 300001 ms is already past the window, and
    // further delay cannot change that.
    owner.last_end_ms = platform::clock::wall_ms() - 299000;
    EXPECT_TRUE(launcher->pinned("prog-0"));
    owner.last_end_ms = platform::clock::wall_ms() - 300001;
    EXPECT_FALSE(launcher->pinned("prog-0"));
    // Ends the second child too and waits for it, so it is not left running when the test
    // finishes.
    co_await launcher->close_owner("prog-1");
    co_await settled(launcher, started(other).job_id);
  });
}

}  // namespace
}  // namespace agent_subagent
