/*
 * Checks how a run's end is worked out from its recorded turn: which source decides the status
 * when a terminal, a failure text and a closed standard input compete, how token usage is summed,
 * and what reason each status gives. The tests build sessions in memory, set them on a TurnRecord
 * by hand and query it, so neither a model nor a result file is involved. The output function
 * passed to the status call decides what a finished answer becomes.
 */
#include "internal/halyard/run/result.h"

#include <gtest/gtest.h>

#include <limits>

#include "agent_session/session.h"

namespace {

using agent_session::AssistantMessage;
using agent_session::Session;
using agent_session::SessionId;
using agent_session::TokenUsage;
using agent_session::TurnTerminal;
using halyard_protocol::RunStatus;
using internal::halyard::run::TurnRecord;
using x::json::Json;

Session with_items(std::vector<agent_session::SessionItem> items) {
  Session session(SessionId("s"), "prompt");
  // The session to go on with is the first of append_event's pair, so it is carried into the next
  // append; items keep the given order, which makes the last one the newest.
  for (agent_session::SessionItem& item : items)
    session = session.append_event(std::move(item), 0).first;
  return session;
}

AssistantMessage assistant(TokenUsage usage, bool replay = false) {
  AssistantMessage message;
  message.usage = usage;
  if (replay) message.is_replay = true;
  return message;
}

std::optional<Json> answer_object(const std::string& answer) {
  return Json::object({{"answer", answer}});
}

TEST(TurnRecord, StatusFollowsTheNewestTerminal) {
  struct Case {
    TurnTerminal terminal;
    std::optional<std::string> failure;
    RunStatus expected;
  };
  // A failure text overrides a finished terminal ("ok" with "boom" fails with "boom"), but a
  // context yield keeps its own status and words despite the same failure.
  const Case cases[] = {
      {TurnTerminal::finished("ok"), std::nullopt,
       RunStatus{RunStatus::Completed{*answer_object("ok")}}},
      {TurnTerminal::finished("ok"), "boom", RunStatus{RunStatus::Failed{"boom"}}},
      {TurnTerminal::context_yield("full"), "boom", RunStatus{RunStatus::ContextYield{"full"}}},
      {TurnTerminal::aborted("why"), std::nullopt, RunStatus{RunStatus::Aborted{"why"}}},
      {TurnTerminal::interrupted("cancelled"), std::nullopt,
       RunStatus{RunStatus::Interrupted{"cancelled"}}},
      {TurnTerminal::max_steps_exhausted(), std::nullopt,
       RunStatus{RunStatus::MaxStepsExhausted{}}},
      {TurnTerminal::failed("agent failed: x"), std::nullopt,
       RunStatus{RunStatus::Failed{"agent failed: x"}}},
  };
  for (const Case& c : cases) {
    TurnRecord record;
    // The older failed terminal comes first, so reading the wrong one would give "older" in every
    // case; standard input is also passed as closed, which must not outrank a terminal.
    record.session = with_items({TurnTerminal::failed("older"), c.terminal});
    EXPECT_EQ(record.status(c.failure, true, answer_object), c.expected) << c.terminal.kind_name();
  }
}

TEST(TurnRecord, StatusWithoutATerminal) {
  TurnRecord record;
  EXPECT_EQ(record.status(std::nullopt, false, answer_object),
            RunStatus{RunStatus::Failed{"the turn recorded no terminal"}});
  EXPECT_EQ(record.status(std::nullopt, true, answer_object),
            RunStatus{RunStatus::Interrupted{"stdin closed before the run finished"}});
  // With no terminal, the failure text is taken before the closed input.
  EXPECT_EQ(record.status("bad flag", true, answer_object),
            RunStatus{RunStatus::Failed{"bad flag"}});
  // A session that holds items but no terminal falls back just as a missing session does.
  record.session = with_items({AssistantMessage{}});
  EXPECT_EQ(record.status(std::nullopt, true, answer_object),
            RunStatus{RunStatus::Interrupted{"stdin closed before the run finished"}});
  // A finished turn whose output function yields nothing submitted no report.
  record.session = with_items({TurnTerminal::finished("x")});
  EXPECT_EQ(record.status(std::nullopt, false, [](const std::string&) { return std::nullopt; }),
            RunStatus{RunStatus::NoReport{}});
}

TEST(TurnRecord, AccountingCountsOnlyThisRunsStepsAndSaturates) {
  TurnRecord record;
  EXPECT_FALSE(record.accounting());
  constexpr int32_t max = std::numeric_limits<int32_t>::max();
  record.session =
      with_items({assistant({100, 1, 101, 0, 100}),  // before the run
                  assistant({1, 1, 2, 0, 1}, true),  // a replay
                  assistant({max, 2, max, 3, 4}), assistant({5, 6, 11, 7, 8}), AssistantMessage{}});
  record.base_sequence = 1;
  auto accounting = record.accounting();
  ASSERT_TRUE(accounting);
  // The item before the base and the replay are left out; the default message adds nothing to the
  // sums but still counts as a step, hence 3.
  EXPECT_EQ(accounting->second, 3);
  // The first and third sums would pass the limit (max + 5, max + 11) and stop at max; the others
  // are plain: 2 + 6, 3 + 7, 4 + 8.
  EXPECT_EQ(accounting->first, (halyard_protocol::Usage{max, 8, max, 10, 12}));
}

TEST(IncompleteReason, EveryStatus) {
  using internal::halyard::run::incomplete_reason;
  EXPECT_EQ(incomplete_reason(RunStatus{RunStatus::Completed{Json()}}), std::nullopt);
  EXPECT_EQ(incomplete_reason(RunStatus{RunStatus::NoReport{}}),
            "the run finished without submitting its report");
  // The yield's own words are dropped for a fixed sentence, whereas aborted and interrupted keep
  // theirs behind a prefix and a failure's text passes unchanged.
  EXPECT_EQ(incomplete_reason(RunStatus{RunStatus::ContextYield{"own words"}}),
            "the turn reached the model's context window and was checkpointed before the task "
            "was done");
  EXPECT_EQ(incomplete_reason(RunStatus{RunStatus::MaxStepsExhausted{}}), "max steps exhausted");
  EXPECT_EQ(incomplete_reason(RunStatus{RunStatus::Aborted{"r"}}), "aborted: r");
  EXPECT_EQ(incomplete_reason(RunStatus{RunStatus::Interrupted{"r"}}), "interrupted: r");
  EXPECT_EQ(incomplete_reason(RunStatus{RunStatus::Failed{"r"}}), "r");
}

}  // namespace
