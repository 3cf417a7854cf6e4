#include "agent_subrun/subrun.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "agent_session/own_rights.h"
#include "agent_subrun/contain.h"
#include "agent_tool/agent_tool.h"
#include "agent_tool/internal/sandbox/capability.h"
#include "agent_tool/internal/sandbox/child_start.h"
#include "async/lasting.h"
#include "async/os_error.h"
#include "halyard_protocol/emit.h"
#include "workflow/spawn/spawn.h"

namespace agent_subrun {

namespace {

using halyard_protocol::Event;

// The terminal and, for a completed child, whether `parse` kept its report.
SubrunTerminal terminal_of(const workflow::AgentOutcome& outcome, const OutputParser& parse) {
  if (const auto* completed = std::get_if<workflow::AgentOutcome::Completed>(&outcome.value)) {
    std::optional<std::string> rejection = parse(completed->output);
    if (rejection)
      return SubrunTerminal{SubrunTerminal::Failed{"subrun report rejected: " + *rejection}};
    return SubrunTerminal{SubrunTerminal::Captured{}};
  }
  using Reason = workflow::StopReason;
  const Reason& reason = std::get<workflow::AgentOutcome::Stopped>(outcome.value).reason;
  if (std::holds_alternative<Reason::TimedOut>(reason.value)) return {SubrunTerminal::TimedOut{}};
  if (std::holds_alternative<Reason::NoReport>(reason.value)) return {SubrunTerminal::NoReport{}};
  if (std::holds_alternative<Reason::MaxSteps>(reason.value)) return {SubrunTerminal::MaxSteps{}};
  if (std::holds_alternative<Reason::ContextYield>(reason.value)) {
    return {SubrunTerminal::ContextYield{}};
  }
  if (std::holds_alternative<Reason::Skipped>(reason.value)) {
    return {SubrunTerminal::Failed{"skipped"}};
  }
  return {SubrunTerminal::Failed{std::get<Reason::Failed>(reason.value).text}};
}

}  // namespace

std::string SubrunTerminal::to_repr() const {
  static constexpr std::string_view names[] = {"Captured", "NoReport", "MaxSteps", "ContextYield",
                                               "TimedOut"};
  if (const auto* failed = std::get_if<Failed>(&value))
    return "Failed(" + async::os_error::quote_string_literal(failed->text) + ")";
  return std::string(names[value.index()]);
}

std::string status_of(const SubrunTerminal& terminal) {
  static constexpr std::string_view words[] = {"captured",      "no_report", "max_steps",
                                               "context_yield", "timed_out", "failed"};
  return std::string(words[terminal.value.index()]);
}

int32_t reserve_subrun_ordinals(int32_t count, int32_t floor) {
  if (subrun_ids < floor - 1) subrun_ids = floor - 1;
  const int32_t first = subrun_ids + 1;
  subrun_ids += std::max(count, 1);
  return first;
}

async::Async<SubrunResult<x::json::Json>> run_subrun_output(
    std::string program, std::vector<std::string> argv, x::json::Json input, OutputParser parse,
    int32_t deadline_ms, std::string kind, std::string label, std::optional<std::string> cwd,
    std::optional<ChildSession> child_session,
    std::optional<std::map<std::string, std::string>> env, std::optional<EventSink> emit,
    std::optional<async::process::Handover> handover) {
  EventSink sink =
      emit ? std::move(*emit)
           : EventSink([](Event event) { halyard_protocol::emit::emit(std::move(event)); });
  std::string id;
  // The sessions in play, whose modes are noted while the child runs (agent_session/own_rights.h).
  agent_session::store::StorePlaces store;
  if (!child_session) {
    subrun_ids = std::max(subrun_ids, 0) + 1;
    id = "sr-" + std::to_string(subrun_ids);
    argv.push_back("--no-session");
  } else {
    std::optional<std::string> claim_error;
    ChildClaim claim;
    try {
      claim = co_await child_session->claim();
    } catch (const async::Cancelled&) {
      throw;
    } catch (const std::exception& error) {
      claim_error = error.what();
    }
    if (claim_error) {
      SubrunResult<x::json::Json> failed;
      failed.terminal.value =
          SubrunTerminal::Failed{"could not claim a child session: " + *claim_error};
      co_return failed;
    }
    id = claim.label;
    store.root = child_session->root;
    store.sessions = {child_session->parent, claim.session};
    // The claim token goes through the environment: a command line is readable by every local
    // user.
    for (const std::string& word : {std::string("--session"), claim.session,
                                    std::string("--session-root"), child_session->root}) {
      argv.push_back(word);
    }
    if (!env) env.emplace();
    (*env)[claim_env] = claim.token;
  }
  sink(Event{Event::SubrunStarted{id, kind, agent_tool::brief_line(label, 72)}});

  // The child's scripts run as a subagent's do, so the user hears the same before they run any:
  // what the sandbox lacks, what of the user's other runs' stores and locks cannot be kept from
  // them, and, where nothing the child starts can be ended with it, that too.
  std::optional<std::string> container = containing_program();
  co_await agent_tool::internal::sandbox::say_child_start_notices(uncontained_notice(container));
  if (container) {
    argv = contained_arguments(program, argv);
    program = std::move(*container);
  }
  // What the child's scripts took from the project's state (where they can change its modes) is
  // given back when it ends, however it ends: the sessions in play and the worktree registry are
  // noted now, every other session beside the child's start.
  std::shared_ptr<agent_session::store::NotedModes> noted;
  std::optional<agent_session::store::SessionsHold> every_session;
  bool reached = false;
  if (!store.root.empty())
    reached = co_await agent_tool::internal::sandbox::scripts_reach_store_modes();
  if (reached) {
    if (cwd) store.checkout = *cwd;
    noted = co_await agent_session::store::note_modes(store);
    every_session = agent_session::store::hold_every_session(store.root, store.sessions.back());
    async::start_lasting(
        [hold = *every_session] { return agent_session::store::note_every_session(hold); });
  }
  // A give-back of every session from a child that ended waits until this start is past.
  agent_session::store::child_starting();
  std::optional<workflow::spawn::ContractRun> ran;
  std::exception_ptr failure;
  try {
    ran = co_await workflow::spawn::contract_run(program, std::move(argv), std::move(input), kind,
                                                 id, std::nullopt, std::nullopt, deadline_ms,
                                                 workflow::spawn::default_grace_ms, std::move(cwd),
                                                 std::move(env), std::move(handover));
  } catch (...) {
    failure = std::current_exception();
  }
  std::vector<std::string> kept;
  if (noted) kept = co_await agent_session::store::give_back_modes();
  noted.reset();
  if (every_session) {
    async::start_lasting([hold = *every_session]() -> async::Async<void> {
      std::vector<std::string> lines = co_await agent_session::store::give_back_every_session(hold);
      for (std::string& line : lines)
        co_await agent_tool::internal::sandbox::tell_user_once(std::move(line));
    });
  }
  if (failure) {
    sink(Event{Event::SubrunFinished{id, "cancelled", 0, 0, 0,
                                     "the sub-run was cancelled before its result was read"}});
    std::rethrow_exception(failure);
  }
  for (std::string& line : kept)
    co_await agent_tool::internal::sandbox::tell_user_once(std::move(line));
  SubrunResult<x::json::Json> result;
  result.id = id;
  result.terminal = terminal_of(ran->outcome, parse);
  if (std::holds_alternative<SubrunTerminal::Captured>(result.terminal.value)) {
    result.report = std::get<workflow::AgentOutcome::Completed>(ran->outcome.value).output;
  }
  if (const workflow::AgentAttempt* attempt = ran->outcome.attempt()) {
    result.steps = attempt->steps;
    result.prompt_tokens = attempt->prompt_tokens;
    result.completion_tokens = attempt->completion_tokens;
    result.cost_usd = attempt->cost_usd;
    result.note = attempt->note;
  }
  sink(Event{Event::SubrunFinished{id, status_of(result.terminal), result.steps,
                                   result.prompt_tokens, result.completion_tokens, result.note}});
  co_return result;
}

}  // namespace agent_subrun
