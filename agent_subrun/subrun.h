// agent_subrun::run_subrun — one child agent run that the parent waits for inside its own turn
// (the goal gate's review): an id "sr-<n>" (and a claimed child session when the parent has a
// durable one), a subrun_started event, the child run through the spawn contract under a
// deadline, the report parsed, and a subrun_finished event.
//
//   SubrunResult<ReviewReport> review = co_await run_subrun<ReviewReport>(
//       program, argv /* names "{result_file}" */, input, parse, deadline_ms, "review", label,
//       cwd, child_session, env, std::nullopt /* events to the process-wide sink */,
//       key_handover(key) /* the child's provider key, off its environment */);
//   review.report is present exactly when review.terminal is Captured; otherwise
//   review.terminal.to_repr() ("TimedOut", "Failed(\"...\")") says why.
//
// `env`, when given, is the child's whole environment; `handover` reaches the child on an
// inherited descriptor instead (its key, agent_subrun/key_handover.h). Raises only cancellation,
// after a subrun_finished event with status "cancelled".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_subrun/child_session.h"
#include "async/async.h"
#include "async/process.h"
#include "halyard_protocol/event.h"
#include "x/json.h"

namespace agent_subrun {

// How a sub-run ended.
struct SubrunTerminal {
  struct Captured {};
  struct NoReport {};
  struct MaxSteps {};
  struct ContextYield {};
  struct TimedOut {};
  struct Failed {
    std::string text;
  };
  std::variant<Captured, NoReport, MaxSteps, ContextYield, TimedOut, Failed> value;

  // "Captured", ..., "Failed(\"<escaped text>\")".
  std::string to_repr() const;
};

// "captured", "no_report", "max_steps", "context_yield", "timed_out", "failed".
std::string status_of(const SubrunTerminal& terminal);

template <class Report>
struct SubrunResult {
  std::optional<Report> report;  // present exactly when terminal is Captured
  SubrunTerminal terminal;
  int32_t steps = 0;
  int32_t prompt_tokens = 0;
  int32_t completion_tokens = 0;
  std::optional<double> cost_usd;
  std::optional<std::string> note;
  std::optional<std::string> id;  // "sr-<n>"; none when no child session could be claimed
};

using EventSink = std::function<void(halyard_protocol::Event)>;
// Takes the child's output; returns the rejection text, or none once it kept the report.
using OutputParser = std::function<std::optional<std::string>(const x::json::Json& output)>;

// The sub-run with the report left to `parse`; the result's report is the output when accepted.
// Raises only cancellation.
async::Async<SubrunResult<x::json::Json>> run_subrun_output(
    std::string program, std::vector<std::string> argv, x::json::Json input, OutputParser parse,
    int32_t deadline_ms, std::string kind, std::string label, std::optional<std::string> cwd,
    std::optional<ChildSession> child_session,
    std::optional<std::map<std::string, std::string>> env, std::optional<EventSink> emit,
    std::optional<async::process::Handover> handover = {});

template <class Report>
async::Async<SubrunResult<Report>> run_subrun(
    std::string program, std::vector<std::string> argv, x::json::Json input,
    std::function<std::variant<Report, std::string>(const x::json::Json&)> parse,
    int32_t deadline_ms, std::string kind, std::string label, std::optional<std::string> cwd,
    std::optional<ChildSession> child_session,
    std::optional<std::map<std::string, std::string>> env, std::optional<EventSink> emit,
    std::optional<async::process::Handover> handover = {}) {
  std::optional<Report> kept;
  OutputParser keep =
      [&kept, parse = std::move(parse)](const x::json::Json& output) -> std::optional<std::string> {
    std::variant<Report, std::string> parsed = parse(output);
    if (auto* message = std::get_if<std::string>(&parsed)) return *message;
    kept = std::move(std::get<Report>(parsed));
    return std::nullopt;
  };
  SubrunResult<x::json::Json> ran = co_await run_subrun_output(
      std::move(program), std::move(argv), std::move(input), std::move(keep), deadline_ms,
      std::move(kind), std::move(label), std::move(cwd), std::move(child_session), std::move(env),
      std::move(emit), std::move(handover));
  SubrunResult<Report> result{std::nullopt,        std::move(ran.terminal), ran.steps,
                              ran.prompt_tokens,   ran.completion_tokens,   ran.cost_usd,
                              std::move(ran.note), std::move(ran.id)};
  if (std::holds_alternative<SubrunTerminal::Captured>(result.terminal.value)) {
    result.report = std::move(kept);
  }
  co_return result;
}

// Reserves `count` ordinals (at least one) at or above `floor` and returns the first.
int32_t reserve_subrun_ordinals(int32_t count, int32_t floor);

}  // namespace agent_subrun
