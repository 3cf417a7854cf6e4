/*
 * Carries input from a host to a running turn through the steers queue, with the user_input_ready
 * flag and the user_input condition beside it as the wake-up. queue_steer and the external pull
 * both go through put, which queues the input and raises the flag only for input with content.
 * drain_steers and pending_steers lower the flag and empty the queue. The text of a failed
 * external pull stays in external_input_failure until it is taken.
 */
#include "agent_runtime/agent_runtime.h"

#include "x/text.h"

#include <exception>

namespace agent_runtime {
bool SteerInput::has_content() const {
  if (const Notice* notice = if_notice())
    return !x::text::is_blank(notice->text, x::text::white_space);
  const Prompt& prompt = std::get<Prompt>(value);
  for (const auto& part : prompt.content.parts) {
    if (part.if_image()) return true;
  }
  return !x::text::is_blank(prompt.content.text(), x::text::white_space);
}

std::string_view to_string(ApprovalOutcome outcome) noexcept {
  switch (outcome) {
    case ApprovalOutcome::AllowedOnce:
      return "allowed_once";
    case ApprovalOutcome::Rejected:
      return "rejected";
    case ApprovalOutcome::Cancelled:
      return "cancelled";
    case ApprovalOutcome::Unavailable:
      return "unavailable";
  }
  return "unavailable";
}

async::Async<ApprovalOutcome> ApprovalChannel::ask(ApprovalRequest request) const {
  auto answer = function(std::move(request));
  co_return co_await std::move(answer);
}

AgentRuntime::AgentRuntime(std::string workspace, std::optional<ApprovalChannel> approval,
                           ExternalInput external_input)
    : workspace(std::move(workspace)),
      approval(std::move(approval)),
      external_input(std::move(external_input)) {}

void AgentRuntime::put(SteerInput input, bool wake) {
  // Worked out before the input is moved into the queue, since its content can't be read from this
  // variable afterwards.
  bool worth_waking = wake && input.has_content();
  try {
    steers.try_put(std::move(input));
  } catch (const std::exception&) {
    // A closed queue: the input is lost, as a host that closed it expects.
  }
  if (worth_waking) {
    // The flag goes up before the broadcast because wait_for_user_input tests it again after each
    // wake-up; a broadcast alone would leave the waiter in its loop.
    user_input_ready = true;
    user_input.broadcast();
  }
}

void AgentRuntime::queue_steer(SteerInput input, bool force_wake) {
  bool wake = force_wake || input.if_prompt() != nullptr;
  put(std::move(input), wake);
}

std::vector<SteerInput> AgentRuntime::drain_steers() {
  user_input_ready = false;
  return drain_queue(steers);
}

async::Async<std::vector<SteerInput>> AgentRuntime::pending_steers() {
  co_await pull_external_input();
  // Lowered after the pull, because pulled prompts raise the flag through put. Lowering it earlier
  // would make the next wait return at once for input already taken here.
  user_input_ready = false;
  std::vector<SteerInput> taken = drain_queue(steers);
  std::vector<SteerInput> kept;
  kept.reserve(taken.size());
  for (auto& input : taken) {
    if (input.has_content()) kept.push_back(std::move(input));
  }
  co_return kept;
}

async::Async<void> AgentRuntime::pull_external_input() {
  if (!external_input) co_return;
  std::optional<std::string> failure;
  std::vector<SteerInput> pulled;
  try {
    auto pulling = external_input();
    pulled = co_await std::move(pulling);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    // With the source gone, later pulls return at their first line, so a failing source is called
    // and reported once.
    external_input = nullptr;
    external_input_failure = std::move(failure);
    co_return;
  }
  for (auto& input : pulled) {
    bool wake = input.if_prompt() != nullptr;
    put(std::move(input), wake);
  }
}

std::optional<std::string> AgentRuntime::take_external_input_failure() {
  return std::exchange(external_input_failure, std::nullopt);
}

async::Async<void> AgentRuntime::wait_for_user_input() {
  while (!user_input_ready)
    co_await user_input.wait();
}

std::vector<SteerInput> drain_queue(async::aqueue::Queue<SteerInput>& queue) {
  std::vector<SteerInput> taken;
  try {
    while (auto value = queue.try_get())
      taken.push_back(std::move(*value));
  } catch (const std::exception&) {
    // A closed queue ends the take; what was collected stands.
  }
  return taken;
}

}  // namespace agent_runtime
