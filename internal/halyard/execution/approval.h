// Whether a run or a server can ask for approval, and the desk that keeps the open requests of
// one run or serve session until the front end answers them by id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent_runtime/agent_runtime.h"
#include "async/aqueue.h"
#include "async/async.h"

namespace internal::halyard::execution {

enum class ApprovalPolicy { Ask, Never, Always };

class ApprovalPolicyError : public std::runtime_error {
 public:
  explicit ApprovalPolicyError(const std::string& message) : std::runtime_error(message) {}
};

// `value` is the first value of the option "approval" (none when it has none), given on the
// command line when `from_command_line`. `can_ask`: the command reads answers from a
// controller; `delegated`: a run started with --cancel-on-stdin-eof.
ApprovalPolicy approval_policy(const std::optional<std::string>& value, bool from_command_line,
                               bool can_ask, bool delegated);

using ApprovalOutcome = agent_runtime::ApprovalOutcome;

class ApprovalDesk {
 public:
  // A desk whose request ids carry a fresh salt, or `created_at_ms` in decimal when no salt can
  // be had. Raises only cancellation.
  static async::Async<std::shared_ptr<ApprovalDesk>> create(int64_t created_at_ms);
  explicit ApprovalDesk(std::string salt) : salt_(std::move(salt)) {}

  // Announces the request and waits for its answer; cancelled at once on a closed desk, and
  // with approval_resolved "cancelled" when the asking task is cancelled (which is raised).
  async::Async<ApprovalOutcome> ask(agent_runtime::ApprovalRequest request);
  // Answers an open request; ids that are not open are ignored.
  void settle(const std::string& id, bool allow);
  // Answers every open request with cancelled and refuses every later one.
  void withdraw_all();
  // Hands out the next request id: "ap-<salt>-<n>".
  std::string next_id();

  bool closed() const { return closed_; }
  size_t open_requests() const { return pending_.size(); }

 private:
  using Mailbox = async::aqueue::Queue<ApprovalOutcome>;
  std::map<std::string, std::shared_ptr<Mailbox>> pending_;
  bool closed_ = false;
  std::string salt_;
  int64_t counter_ = 0;
};

// The word of an outcome in events: "allowed_once", "rejected", "cancelled", "unavailable".
std::string approval_outcome_word(ApprovalOutcome outcome);

// None for Never; Ask asks the desk; Always grants every request at once, still announcing it.
std::optional<agent_runtime::ApprovalChannel> approval_channel(ApprovalPolicy policy,
                                                               std::shared_ptr<ApprovalDesk> desk);

}  // namespace internal::halyard::execution
