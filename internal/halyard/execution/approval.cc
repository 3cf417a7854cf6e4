/*
 * Turns the approval option into a policy, and the policy into the channel through which the agent
 * runtime asks. Under Ask, a request passes from the channel to the desk, gets an id and a
 * mailbox, is announced as an event, and waits until settle or withdraw_all puts an outcome into
 * that mailbox. Under Always it is announced and granted at once, without a mailbox. Both draw ids
 * from the same desk, whose state has no lock, so its calls belong on one thread.
 */
#include "internal/halyard/execution/approval.h"

#include "cli/cli.h"
#include "halyard_protocol/emit.h"
#include "internal/halyard/setup/salt.h"

namespace internal::halyard::execution {
namespace {

using halyard_protocol::Event;

void announce(const std::string& id, const agent_runtime::ApprovalRequest& request) {
  halyard_protocol::emit::emit(
      Event::ApprovalRequested{id, request.tool_name, request.detail, request.body});
}

// Takes a word, not an outcome, because a cancelled wait has no outcome to convert.
void resolved(const std::string& id, const std::string& word) {
  halyard_protocol::emit::emit(Event::ApprovalResolved{id, word});
}

// The asking coroutine holds the desk itself, so a request still waiting keeps its desk alive.
async::Async<ApprovalOutcome> ask_on(std::shared_ptr<ApprovalDesk> desk,
                                     agent_runtime::ApprovalRequest request) {
  co_return co_await desk->ask(std::move(request));
}

}  // namespace

ApprovalPolicy approval_policy(const std::optional<std::string>& value, bool from_command_line,
                               bool can_ask, bool delegated) {
  if (!value) return ApprovalPolicy::Never;
  const std::string trimmed(cli::trim(*value));
  // Comes before the words are checked: a delegated run given "always" on the command line fails,
  // while the same value from elsewhere quietly becomes Never.
  if (delegated) {
    if (from_command_line && trimmed != "never") {
      throw ApprovalPolicyError(
          "a delegated run (--cancel-on-stdin-eof) refuses every escalation: --approval must be "
          "never");
    }
    return ApprovalPolicy::Never;
  }
  if (trimmed == "always") return ApprovalPolicy::Always;
  if (trimmed == "never") return ApprovalPolicy::Never;
  if (trimmed == "ask") {
    if (can_ask) return ApprovalPolicy::Ask;
    throw ApprovalPolicyError(
        "--approval ask needs a controller to ask: this command reads no commands, so use never "
        "(refuse escalation) or always (grant it unasked)");
  }
  // A blank value also ends here; it is not treated like an absent one.
  throw ApprovalPolicyError("unknown --approval value: " + trimmed +
                            " (use ask, never, or always)");
}

std::string approval_outcome_word(ApprovalOutcome outcome) {
  return std::string(agent_runtime::to_string(outcome));
}

async::Async<std::shared_ptr<ApprovalDesk>> ApprovalDesk::create(int64_t created_at_ms) {
  std::string salt = co_await setup::random_salt();
  if (salt.empty()) salt = std::to_string(created_at_ms);
  co_return std::make_shared<ApprovalDesk>(std::move(salt));
}

std::string ApprovalDesk::next_id() {
  // Counted up first, so salt "7f" gives ap-7f-1, then ap-7f-2.
  ++counter_;
  return "ap-" + salt_ + "-" + std::to_string(counter_);
}

async::Async<ApprovalOutcome> ApprovalDesk::ask(agent_runtime::ApprovalRequest request) {
  // A closed desk uses up no id and emits no event.
  if (closed_) co_return ApprovalOutcome::Cancelled;
  const std::string id = next_id();
  // Unbounded, so an answer is never turned away for lack of room.
  auto mailbox = std::make_shared<Mailbox>(async::aqueue::Unbounded{});
  // Entered before it is announced, so an answer that follows the event at once finds it.
  pending_[id] = mailbox;
  announce(id, request);
  std::optional<ApprovalOutcome> outcome;
  try {
    outcome = co_await mailbox->get();
  } catch (const async::Cancelled&) {
    pending_.erase(id);
    resolved(id, "cancelled");
    throw;
  }
  // Removed before the event goes out, so an answer arriving after it finds nothing open.
  pending_.erase(id);
  resolved(id, approval_outcome_word(*outcome));
  co_return *outcome;
}

void ApprovalDesk::settle(const std::string& id, bool allow) {
  const auto found = pending_.find(id);
  if (found == pending_.end()) return;
  // The entry stays until ask resumes; ask reads one value, so a second answer in between has no
  // effect.
  found->second->try_put(allow ? ApprovalOutcome::AllowedOnce : ApprovalOutcome::Rejected);
}

void ApprovalDesk::withdraw_all() {
  // The loop leaves the map alone: each waiting ask erases its own entry on resuming.
  closed_ = true;
  for (auto& [id, mailbox] : pending_)
    mailbox->try_put(ApprovalOutcome::Cancelled);
}

std::optional<agent_runtime::ApprovalChannel> approval_channel(ApprovalPolicy policy,
                                                               std::shared_ptr<ApprovalDesk> desk) {
  switch (policy) {
    case ApprovalPolicy::Never:
      return std::nullopt;
    case ApprovalPolicy::Ask:
      return agent_runtime::ApprovalChannel{
          [desk](agent_runtime::ApprovalRequest request) -> async::Async<ApprovalOutcome> {
            return ask_on(desk, std::move(request));
          }};
    case ApprovalPolicy::Always:
      return agent_runtime::ApprovalChannel{
          [desk](agent_runtime::ApprovalRequest request) -> async::Async<ApprovalOutcome> {
            const std::string id = desk->next_id();
            announce(id, request);
            resolved(id, "allowed_once");
            // The outcome is a parameter, copied into the coroutine's frame; a capture would die
            // with this temporary lambda.
            return [](ApprovalOutcome outcome) -> async::Async<ApprovalOutcome> {
              co_return outcome;
            }(ApprovalOutcome::AllowedOnce);
          }};
  }
  return std::nullopt;
}

}  // namespace internal::halyard::execution
