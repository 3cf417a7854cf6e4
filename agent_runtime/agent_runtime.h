// The channels between a host (the run command, serve mode, an agent kind) and a running turn:
// steer inputs queued by the host, a wake-up for a turn that waits for the user, the approval
// channel and an optional source of messages from other agents.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/aqueue.h"
#include "async/async.h"
#include "async/cond_var.h"
#include "async/task_group.h"
#include "halyard_protocol/content.h"

namespace agent_runtime {

struct SteerInput {
  struct Prompt {
    halyard_protocol::Content content;
    std::optional<std::string> submission_id;
  };
  struct Notice {
    std::string text;
  };
  std::variant<Prompt, Notice> value;

  static SteerInput prompt(halyard_protocol::Content content,
                           std::optional<std::string> submission_id = std::nullopt) {
    return SteerInput{Prompt{std::move(content), std::move(submission_id)}};
  }
  static SteerInput notice(std::string text) { return SteerInput{Notice{std::move(text)}}; }

  const Prompt* if_prompt() const noexcept { return std::get_if<Prompt>(&value); }
  const Notice* if_notice() const noexcept { return std::get_if<Notice>(&value); }
  // A notice with a non-blank text, or a prompt with an image or a non-blank text.
  bool has_content() const;
};

enum class ApprovalOutcome { AllowedOnce, Rejected, Cancelled, Unavailable };
// "allowed_once", "rejected", "cancelled", "unavailable".
std::string_view to_string(ApprovalOutcome outcome) noexcept;

struct ApprovalRequest {
  std::string tool_name;
  std::string detail;
  std::optional<std::string> body;
};

// The host's approval desk as the tools see it. The function must not be empty.
struct ApprovalChannel {
  std::function<async::Async<ApprovalOutcome>(ApprovalRequest)> function;

  async::Async<ApprovalOutcome> ask(ApprovalRequest request) const;
};

using ExternalInput = std::function<async::Async<std::vector<SteerInput>>()>;

// The host's task group in which the turn, its job watchers and its services run. The
// group's result type does not matter to anything spawned into it, so the scope keeps only
// the part every group shares.
struct AgentTaskScope {
  async::internal::task_group::GroupCore* group = nullptr;

  template <class T>
  explicit AgentTaskScope(async::TaskGroup<T>& task_group) : group(&task_group) {}
};

class AgentRuntime {
 public:
  explicit AgentRuntime(std::string workspace, std::optional<ApprovalChannel> approval = {},
                        ExternalInput external_input = {});
  AgentRuntime(const AgentRuntime&) = delete;
  AgentRuntime& operator=(const AgentRuntime&) = delete;

  std::string workspace;
  async::aqueue::Queue<SteerInput> steers;
  async::cond_var::Cond user_input;
  bool user_input_ready = false;
  std::optional<ApprovalChannel> approval;
  ExternalInput external_input;
  std::optional<std::string> external_input_failure;

  // Never suspends. A prompt with content, or any input with content when forced, wakes a turn
  // that waits for user input; a closed queue drops the input silently.
  void queue_steer(SteerInput input, bool force_wake = false);
  // Every queued input, content-less ones included; for hosts between turns.
  std::vector<SteerInput> drain_steers();
  // The loop's way to take input: pulls the external source, then takes every queued input
  // and keeps those with content.
  async::Async<std::vector<SteerInput>> pending_steers();
  async::Async<void> pull_external_input();
  std::optional<std::string> take_external_input_failure();
  // Returns once an input worth waking for was queued; takes nothing.
  async::Async<void> wait_for_user_input();

 private:
  void put(SteerInput input, bool wake);
};

// The queue's current elements in order, taken without waiting.
std::vector<SteerInput> drain_queue(async::aqueue::Queue<SteerInput>& queue);

}  // namespace agent_runtime
