// The one entry through which a host runs a user turn.
#include "agent/tool_definition.h"
#include "agent/turn_loop.h"
#include "halyard_protocol/emit.h"

namespace agent {

// The prompt is stored before the tools are assembled, so a set-up failure is recorded behind the
// user's message in the same session and comes back as a normal return value.
async::Async<Session> run_turn_in_scope(agent_runtime::AgentRuntime& runtime,
                                        agent_runtime::AgentTaskScope scope, std::string api_key,
                                        deepseek::Model model, Session session,
                                        halyard_protocol::Content prompt,
                                        std::optional<std::string> submission_id,
                                        AppendItem append_item, TurnOptions options) {
  deepseek::client::ClientOptions settings{.model = model,
                                           .api_url = options.api_url,
                                           .retry_attempts = options.retry_attempts,
                                           .retry_backoff_ms = options.retry_backoff_ms};
  deepseek::client::Client client(api_key, options.thinking, settings);
  // The summary client runs without thinking whatever options.thinking says. It is made second
  // because it takes the key by move.
  deepseek::client::Client summary_client(std::move(api_key), deepseek::ThinkingMode::No, settings);
  auto storing = append_item(
      std::move(session), agent_session::UserMessage(std::move(prompt), std::move(submission_id)));
  Session current = co_await std::move(storing);

  std::optional<agent_tool::Tools> tools = std::move(options.tools);
  std::string setup_failure;
  // A ready tool set wins over options.assemble, which wins over build_tools. The last runs with
  // default options: no jobs root, no extra tools and no subagents.
  if (!tools) {
    try {
      if (options.assemble) {
        tools = co_await options.assemble(runtime, scope);
      } else {
        tools = co_await build_tools(runtime, scope);
      }
    } catch (const std::exception& error) {
      setup_failure = agent_tool::one_line(error);
    }
  }
  if (!tools) {
    halyard_protocol::emit::emit(halyard_protocol::Event::AgentSetupFailed{setup_failure});
    auto failing =
        append_item(std::move(current),
                    agent_session::TurnTerminal::failed("agent setup failed: " + setup_failure));
    co_return co_await std::move(failing);
  }
  // Must come before the loop is made: the set is moved into it, and its constructor encodes the
  // tool list only once.
  tools->set_image_input_supported(client.supports_image_input());
  // The session is copied here, since the constructor derives its state from it, and moved into
  // run afterwards.
  AgentLoop loop(runtime, std::move(client), std::move(summary_client), std::move(*tools),
                 std::move(append_item), current, std::move(options.goal_met_gate),
                 std::move(options.summarize));
  co_return co_await loop.run(std::move(current), options.max_steps);
}

}  // namespace agent
