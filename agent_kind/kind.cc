/*
 * Runs the single agent turn behind a kind and builds the pieces that kinds share: the system
 * prompt, the read-only script tool and the text helpers for reports. run_kind_turn sets up a
 * runtime, task scope and session for one turn and returns nothing; the report travels through the
 * cell held by the submit tool. The same cell is cleared by `void_report`, which the wrapped
 * external input calls when new content arrives.
 */
#include "agent_kind/kind.h"

#include <cstddef>

#include "agent_session/session.h"
#include "agent_tool/bdlx/bdlx.h"
#include "async/task_group.h"
#include "halyard_protocol/content.h"
#include "x/utf.h"

namespace agent_kind {

namespace internal {
extern const char running_commands_bytes[];
extern const std::size_t running_commands_size;
extern const char reading_files_bytes[];
extern const std::size_t reading_files_size;
}  // namespace internal

namespace {

using agent_session::Session;
using agent_session::SessionItem;

// Pulls `source`; a pull with content voids the report the turn may already hold, so an
// instruction that arrives after a submission asks for a new one.
agent_runtime::ExternalInput voiding(agent_runtime::ExternalInput source,
                                     std::function<void()> void_report) {
  // An empty source must stay empty; wrapping it would give a callable that throws as soon as it
  // is pulled.
  if (!source) return {};
  // The coroutine reads its captures from the closure, so the returned function must outlive each
  // pull it starts.
  return [source, void_report]() -> async::Async<std::vector<agent_runtime::SteerInput>> {
    std::vector<agent_runtime::SteerInput> inputs = co_await source();
    for (const agent_runtime::SteerInput& input : inputs) {
      if (input.has_content()) {
        void_report();
        // One call is enough for the batch, however many inputs carry content. The whole batch is
        // still passed on.
        break;
      }
    }
    co_return inputs;
  };
}

agent::AppendItem in_memory_append() {
  return [](Session session, SessionItem item) -> async::Async<Session> {
    // Keeps the item only in the session value it returns, so the caller must carry on with that
    // value.
    co_return session.append_event(std::move(item), 0).first;
  };
}

// Ends `text` with exactly one line feed, so the next part starts on a line of its own.
void append_part(std::string& prompt, std::string_view text) {
  // An empty insert leaves the prompt untouched, without even a line feed.
  if (text.empty()) return;
  if (!prompt.empty() && !prompt.ends_with('\n')) prompt += '\n';
  prompt += text;
}

}  // namespace

async::Async<void> run_kind_turn(RunSettings settings, std::string system_prompt, std::string task,
                                 agent_tool::Tools tools, std::function<void()> void_report) {
  // Capturing by reference works because this coroutine's frame, which holds the parameters, stays
  // alive while it awaits the group.
  co_await async::with_task_group([&](async::TaskGroup<>& group) -> async::Async<void> {
    agent_runtime::AgentRuntime runtime(settings.workspace_root, std::nullopt,
                                        voiding(settings.external_input, void_report));
    agent_runtime::AgentTaskScope scope(group);
    Session session(agent_session::SessionId(settings.session_id), system_prompt);
    // Chosen before the turn starts, since an empty function could not be called to record items.
    agent::AppendItem append = settings.append ? settings.append : in_memory_append();
    agent::TurnOptions options;
    options.max_steps = settings.max_steps;
    options.thinking = settings.thinking;
    options.api_url = settings.api_url;
    options.retry_attempts = settings.retry_attempts;
    options.retry_backoff_ms = settings.retry_backoff_ms;
    options.tools = tools;
    halyard_protocol::Content prompt = halyard_protocol::Content::text_only(task);
    std::string api_key = settings.api_key;
    co_await agent::run_turn_in_scope(runtime, scope, std::move(api_key), settings.model,
                                      std::move(session), std::move(prompt), std::nullopt,
                                      std::move(append), std::move(options));
  });
}

std::string join_problems(const Problems& problems) {
  std::string joined;
  for (const std::string& problem : problems) {
    // The separator goes only between entries: "a" and "b" give "a; b", and an empty list gives an
    // empty string.
    if (!joined.empty()) joined += "; ";
    joined += problem;
  }
  return joined;
}

// A character outside the basic plane counts as two, so "a" followed by one emoji has length 3.
int64_t text_length(std::string_view text) {
  return static_cast<int64_t>(x::utf::utf16_length(text));
}

std::string kind_prompt(std::string_view opening, std::string_view commands_insert,
                        std::string_view reading_insert, std::string_view closing) {
  std::string prompt(opening);
  // Leaves one blank line: an opening "Hi" first gets its missing line feed, then this one, giving
  // "Hi\n\n".
  append_part(prompt, "\n");
  append_part(prompt,
              std::string_view(internal::running_commands_bytes, internal::running_commands_size));
  append_part(prompt, commands_insert);
  append_part(prompt, "\n");
  append_part(prompt,
              std::string_view(internal::reading_files_bytes, internal::reading_files_size));
  append_part(prompt, reading_insert);
  // The test also guards the separator, which would otherwise leave a blank line at the end of the
  // prompt.
  if (!closing.empty()) {
    append_part(prompt, "\n");
    append_part(prompt, closing);
  }
  if (!prompt.ends_with('\n')) prompt += '\n';
  return prompt;
}

agent_tool::AgentToolDefinition read_only_script_tool(std::string workspace_root,
                                                      std::optional<std::string> scratch_lab,
                                                      agent_tool::bdlx::StateTrees withheld_state) {
  agent_tool::bdlx::BdlxSetup setup;
  setup.workspace_root = std::move(workspace_root);
  // Fixed here instead of being a parameter, so a kind using this helper cannot request the
  // writable mode.
  setup.read_only = true;
  setup.scratch_lab = std::move(scratch_lab);
  setup.withheld_state = std::move(withheld_state);
  return agent_tool::bdlx::definition(std::move(setup));
}

}  // namespace agent_kind
