/*
 * Turns the end of a child process into what its parent gets to see. `Launcher::settle` reads the
 * result file, has a completed output validated, and combines both with the way the job ended into
 * one outcome, the usage and the stored report on the shared `Child`; the result file is removed
 * last, after its contents have been used. Worktrees take a separate path: `capture` calls
 * `hand_over`, which retries the commit, settles an entry that still looks running, and only then
 * releases it to the parent. Most failures along the way become values with a readable reason, so
 * that the parent can be told about them.
 */
#include "agent_subagent/settle.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_tool/bgjobs/bg_job_runtime.h"
#include "async/coroutine.h"
#include "async/fs.h"
#include "async/timeout.h"
#include "halyard_protocol/result_file.h"
#include "x/json.h"
#include "x/text.h"
#include "x/words.h"

namespace agent_subagent {

namespace {

using halyard_protocol::SubagentOutcome;
using halyard_protocol::SubagentReport;
using halyard_protocol::SubagentUsage;
using Outcome = SubagentOutcome::Kind;

SubagentOutcome outcome(Outcome kind, std::string reason = {}) {
  return SubagentOutcome{kind, std::move(reason)};
}

// A child's own words for its failure, as its parent says them of it: the turn's "agent failed:
// Model request failed: …" is "its model request failed: …".
std::string child_failure(std::string_view reason) {
  // The first match wins, so the longer opening must stay ahead of the shorter one it begins with.
  // "agent failed: Model request failed: timeout" becomes "its model request failed: timeout"; in
  // the other order it would read "its turn failed: Model request failed: timeout". A reason that
  // matches neither is returned unchanged.
  static constexpr std::pair<std::string_view, std::string_view> openings[] = {
      {"agent failed: Model request failed: ", "its model request failed: "},
      {"agent failed: ", "its turn failed: "},
  };
  for (const auto& [opening, said] : openings) {
    if (reason.starts_with(opening))
      return std::string(said) + std::string(reason.substr(opening.size()));
  }
  return std::string(reason);
}

SubagentOutcome found_outcome(const halyard_protocol::RunStatus& status) {
  using Status = halyard_protocol::RunStatus;
  if (std::holds_alternative<Status::NoReport>(status.value)) return outcome(Outcome::NoReport);
  if (std::holds_alternative<Status::ContextYield>(status.value)) {
    return outcome(Outcome::ContextYield);
  }
  if (std::holds_alternative<Status::MaxStepsExhausted>(status.value)) {
    return outcome(Outcome::MaxSteps);
  }
  // Aborted and Interrupted both count as Failed and keep their reason as written; only the Failed
  // status below has its opening reworded.
  if (const auto* aborted = std::get_if<Status::Aborted>(&status.value)) {
    return outcome(Outcome::Failed, aborted->reason);
  }
  if (const auto* interrupted = std::get_if<Status::Interrupted>(&status.value)) {
    return outcome(Outcome::Failed, interrupted->reason);
  }
  if (const auto* failed = std::get_if<Status::Failed>(&status.value)) {
    return outcome(Outcome::Failed, child_failure(failed->reason));
  }
  // A completed result whose report was not checked: only a missing output gets here.
  return outcome(Outcome::NoReport);
}

// ": " and the last line a child that exited with a failure wrote, which often says why it left
// no result (a start that failed before the child ran), or nothing.
std::string last_words(const agent_tool::bgjobs::JobEnd& end) {
  const auto* exited = std::get_if<agent_tool::bgjobs::JobEnd::Exited>(&end.value);
  if (exited == nullptr || exited->last_line.empty()) return "";
  return ": " + exited->last_line;
}

// The outcome table: the first row that applies wins.
SubagentOutcome decide(bool accepted, const Child& child, const agent_tool::bgjobs::JobEnd& end,
                       const std::optional<ChildResult>& read,
                       const std::optional<std::string>& rejection) {
  using End = agent_tool::bgjobs::JobEnd;
  // An accepted report outranks everything else, so a child that delivered one and was then
  // stopped or ran out of time still counts as Captured.
  if (accepted) return outcome(Outcome::Captured);
  if (child.request_failed) {
    // A child that ended before it read its request.
    const std::string words = last_words(end);
    // `last_words` is non-empty only for an Exited end, so past this check the
    // `std::get<End::Exited>` below cannot throw.
    if (words.empty()) return outcome(Outcome::Failed, "request not delivered");
    return outcome(Outcome::Failed, "request not delivered: the child exited with code " +
                                        std::to_string(std::get<End::Exited>(end.value).code) +
                                        words);
  }
  // The way the job ended is judged before the result file. A child that hit its time limit is
  // TimedOut even if it left a readable result without an accepted report.
  if (std::holds_alternative<End::Stopped>(end.value)) return outcome(Outcome::Stopped);
  if (std::holds_alternative<End::OutputLimit>(end.value)) {
    return outcome(Outcome::Failed, "output limit exceeded");
  }
  if (std::holds_alternative<End::TimeLimit>(end.value)) return outcome(Outcome::TimedOut);
  if (const auto* capture = std::get_if<End::CaptureFailed>(&end.value)) {
    return outcome(Outcome::Failed, "output not captured: " + capture->text);
  }
  // `std::get` throws for any other alternative, so each end that is not Exited has to return
  // above this line.
  const std::string code = std::to_string(std::get<End::Exited>(end.value).code);
  // Must come before `found_outcome`: a rejected report belongs to a Completed status, which that
  // function would turn into NoReport, and the reason for the rejection would be lost.
  if (rejection) return outcome(Outcome::Failed, "report rejected: " + *rejection);
  // With code 1 and a last line "no such file" the reason reads "exited with code 1 without a
  // result: no such file". If there is no last line, it stops after "result".
  if (!read) {
    return outcome(Outcome::Failed,
                   "exited with code " + code + " without a result" + last_words(end));
  }
  if (std::holds_alternative<ChildResult::ForAnotherRequest>(read->value)) {
    return outcome(Outcome::Failed,
                   "exited with code " + code + " with a result for another request");
  }
  if (const auto* unreadable = std::get_if<ChildResult::Unreadable>(&read->value)) {
    return outcome(Outcome::Failed, "its result could not be read: " + unreadable->text);
  }
  return found_outcome(std::get<ChildResult::Found>(read->value).result.status);
}

// A failure as its parent's model and its user read it: its cause in words, whatever form the
// child or a system call gave it, and no control (a last line a child wrote is the child's own).
SubagentOutcome said(SubagentOutcome decided) {
  // Controls are stripped last, so the filter also covers the text that `in_words` produces.
  decided.reason = x::text::without_controls(x::words::in_words(decided.reason));
  return decided;
}

// Why a result the child wrote is not one of this protocol, in words.
std::string result_error_words(const halyard_protocol::RunResultError& error) {
  if (error.kind == halyard_protocol::RunResultError::Kind::UnsupportedVersion) {
    return "its version " + std::to_string(error.version) + " is not one this halyard reads";
  }
  return "its " + error.field + " is missing or not valid";
}

// Usage depends only on the result file and not on the outcome: a child that failed or was stopped
// still has its steps and tokens counted if its result can be read and carries usage.
SubagentUsage usage_of(const std::optional<ChildResult>& read) {
  if (!read || std::holds_alternative<ChildResult::Unreadable>(read->value)) {
    return SubagentUsage{SubagentUsage::Unavailable{"the child left no result"}};
  }
  if (std::holds_alternative<ChildResult::ForAnotherRequest>(read->value)) {
    return SubagentUsage{SubagentUsage::Unavailable{"the child's result was for another request"}};
  }
  const halyard_protocol::RunResult& result = std::get<ChildResult::Found>(read->value).result;
  if (!result.usage) {
    return SubagentUsage{SubagentUsage::Unavailable{"the child never reached its turn"}};
  }
  return SubagentUsage{SubagentUsage::Known{result.steps, result.usage->prompt_tokens,
                                            result.usage->completion_tokens, std::nullopt, false,
                                            std::nullopt}};
}

// Provisioning counts as running too. `hand_over` uses this as its sign that a capture has not
// gone through, so a state added here is retried and, in the end, reported as CaptureFailed.
bool still_running(agent_subtask::SubtaskState state) {
  return state == agent_subtask::SubtaskState::Provisioning ||
         state == agent_subtask::SubtaskState::Running;
}

}  // namespace

async::Async<void> remove_result(std::string path) {
  try {
    co_await async::fs::remove(std::move(path));
  } catch (const std::exception&) {
    // A result file that cannot be removed is left; the next child gets a path of its own.
  }
}

async::Async<std::optional<ChildResult>> read_result(std::string path, std::string expected_id) {
  halyard_protocol::ResultFileText read =
      co_await halyard_protocol::read_result_file(std::move(path));
  // A missing file is kept apart from an unreadable one, because `decide` explains it by the exit
  // code and the child's last line.
  if (std::holds_alternative<halyard_protocol::ResultFileText::Missing>(read.value)) {
    co_return std::nullopt;
  }
  if (auto* unreadable = std::get_if<halyard_protocol::ResultFileText::Unreadable>(&read.value)) {
    co_return ChildResult{ChildResult::Unreadable{std::move(unreadable->text)}};
  }
  const std::string& text = std::get<halyard_protocol::ResultFileText::Text>(read.value).text;
  x::json::Json document;
  try {
    // A parse error is turned into an Unreadable result, so malformed text from the child becomes
    // a reason in the outcome and not an exception in `settle`.
    document = x::json::parse(text, 1024);
  } catch (const x::json::ParseError& error) {
    co_return ChildResult{ChildResult::Unreadable{error.what()}};
  }
  std::variant<halyard_protocol::RunResult, halyard_protocol::RunResultError> parsed =
      halyard_protocol::parse_run_result(document);
  if (const auto* error = std::get_if<halyard_protocol::RunResultError>(&parsed)) {
    co_return ChildResult{ChildResult::Unreadable{result_error_words(*error)}};
  }
  halyard_protocol::RunResult& result = std::get<halyard_protocol::RunResult>(parsed);
  // `settle` passes the child's session as the expected id. On a mismatch the parsed result is
  // dropped whole, so neither its status nor its token counts are credited to this child.
  if (result.request_id != expected_id) co_return ChildResult{ChildResult::ForAnotherRequest{}};
  co_return ChildResult{ChildResult::Found{std::move(result)}};
}

async::Async<void> Launcher::settle(std::shared_ptr<Child> child, agent_tool::bgjobs::JobEnd end,
                                    std::string result_path, ReportCheck validate) {
  // Has to finish before `remove_result` at the end deletes the file.
  std::optional<ChildResult> read = co_await read_result(result_path, child->session);
  std::optional<x::json::Json> report;
  std::optional<std::string> rejection;
  if (read) {
    if (const auto* found = std::get_if<ChildResult::Found>(&read->value)) {
      const auto* completed =
          std::get_if<halyard_protocol::RunStatus::Completed>(&found->result.status.value);
      // Only a Completed status carries an output to validate. For any other one both `report` and
      // `rejection` stay empty, and `decide` works from the job's end and the status.
      if (completed != nullptr) {
        CheckedReport checked = validate(completed->output);
        if (auto* accepted = std::get_if<x::json::Json>(&checked))
          report = std::move(*accepted);
        else
          rejection = std::get<Rejection>(checked).text;
      }
    }
  }
  // The outcome is fixed before the report is saved, so a failing store shows up in
  // `child->report` only and the child remains Captured.
  child->outcome = said(decide(report.has_value(), *child, end, read, rejection));
  child->usage = usage_of(read);
  if (report) {
    // Put in memory before the save, so the report is there even when the store fails. An earlier
    // report of the same session is replaced.
    reports.insert_or_assign(child->session, *report);
    std::optional<std::string> store_error;
    try {
      co_await store.save_report(agent_session::SessionId(child->session), *report);
    } catch (const async::Cancelled&) {
      // Caught ahead of the general handler, so that a cancelled save is passed on and not
      // recorded as a store failure.
      throw;
    } catch (const std::exception& error) {
      store_error = error.what();
    }
    child->report = store_error ? SubagentReport{SubagentReport::StoreFailed{*store_error}}
                                : SubagentReport{SubagentReport::Stored{}};
  }
  // Shielded so that a cancellation does not cut the removal short. Capturing the path by
  // reference works because this coroutine, which owns it, stays suspended until the removal is
  // done.
  co_await async::protect_from_cancel([&result_path]() { return remove_result(result_path); });
}

async::Async<void> capture(std::shared_ptr<Child> child, agent_subtask::Provisioned worktree) {
  halyard_protocol::Worktree handed =
      co_await hand_over(std::move(worktree.geometry), std::move(worktree.entry));
  child->workspace.value = std::move(handed);
}

async::Async<halyard_protocol::Worktree> hand_over(agent_subtask::Geometry geometry,
                                                   agent_subtask::SubtaskEntry entry) {
  agent_subtask::CaptureResult last = co_await agent_subtask::capture(geometry, std::move(entry));
  // The capture above is the first attempt, so counting starts at 1: with `capture_attempts` at 3
  // there are at most two more, each after a pause. The loop ends early once the entry leaves
  // Provisioning or Running.
  for (int32_t attempt = 1; attempt < capture_attempts && still_running(last.entry.state);
       ++attempt) {
    co_await async::sleep(capture_retry_ms);
    last = co_await agent_subtask::capture(geometry, last.entry);
  }
  // Has to be built before the entry is settled. `captured` recognises a failure by the entry
  // still running, and after `settle` sets it to Captured the defects would no longer reach the
  // parent.
  halyard_protocol::Worktree worktree = captured(last);
  // A capture that keeps failing is reported as such, and its entry is settled with the
  // defects: an entry left running reads as a worker still at work.
  if (still_running(last.entry.state)) {
    agent_subtask::CaptureResult settled = co_await agent_subtask::settle(
        geometry, last.entry, agent_subtask::SubtaskState::Captured, last.notes, last.defects);
    // The release below must work on the settled entry, not on the one that still shows running.
    last.entry = std::move(settled.entry);
  }
  agent_subtask::Result<agent_subtask::SubtaskEntry> released =
      co_await agent_subtask::hand_off(geometry, last.entry);
  if (const auto* error = std::get_if<agent_subtask::Err>(&released)) {
    // Collects the defects already known, so that the release error is added to them and does not
    // replace them. A committed worktree contributes none, and its state still changes to
    // CaptureFailed.
    std::vector<std::string> reasons = failure_reasons(worktree.state);
    reasons.push_back("it could not be released: " + error->message);
    worktree.state.value = halyard_protocol::WorktreeState::CaptureFailed{std::move(reasons)};
  }
  co_return worktree;
}

halyard_protocol::Worktree captured(const agent_subtask::CaptureResult& capture) {
  halyard_protocol::Worktree worktree = worktree_of(capture.entry);
  // The state derived from the entry is overridden only while it still counts as running; a
  // finished capture keeps what `worktree_of` made of it.
  if (still_running(capture.entry.state)) {
    worktree.state.value = halyard_protocol::WorktreeState::CaptureFailed{capture.defects};
  }
  return worktree;
}

std::vector<std::string> failure_reasons(const halyard_protocol::WorktreeState& state) {
  using State = halyard_protocol::WorktreeState;
  if (const auto* failed = std::get_if<State::CaptureFailed>(&state.value)) return failed->reasons;
  if (const auto* unmergeable = std::get_if<State::Unmergeable>(&state.value)) {
    return unmergeable->defects;
  }
  return {};
}

}  // namespace agent_subagent
