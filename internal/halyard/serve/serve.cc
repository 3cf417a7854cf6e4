/*
 * Runs a whole serve, from the checked command line to the last clean-up. run_serve chooses
 * between a durable session and an ephemeral one with a temporary scratch directory, and
 * serve_session then opens the session, creates the approval desk and the loop, and enters the
 * task group. Inside the group the tools, the command reader and the loop work together, and the
 * callbacks built here reach the loop by reference. ServeSettings is filled in stages along this
 * path, so a field may be read only after the stage that sets it.
 */
#include "internal/halyard/serve/serve.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "agent/tool_definition.h"
#include "agent_session/store.h"
#include "async/coroutine.h"
#include "async/fs.h"
#include "async/stdio.h"
#include "async/task_group.h"
#include "cli/cli.h"
#include "internal/halyard/execution/drain.h"
#include "internal/halyard/execution/extra_tools.h"
#include "internal/halyard/execution/review_gate.h"
#include "internal/halyard/execution/subagents.h"
#include "internal/halyard/options/session.h"
#include "internal/halyard/options/values.h"
#include "internal/halyard/serve/loop.h"
#include "internal/halyard/serve/reader.h"
#include "internal/halyard/setup/launch.h"
#include "internal/halyard/setup/session.h"
#include "internal/halyard/setup/system_prompt.h"
#include "internal/halyard/setup/workspace_root.h"
#include "platform/clock.h"
#include "x/failure.h"

namespace internal::halyard::serve {

namespace {

using agent_session::SessionId;

// The prediction client makes one attempt: a prediction that fails is dropped, never retried.
constexpr int32_t prediction_retry_attempts = 1;
constexpr std::string_view ephemeral_scratch_prefix = "halyard-session-";

// What the checks settle before anything is built.
struct Checked {
  ServeSettings settings;
  // The durable session's id; none for an ephemeral serve.
  std::optional<SessionId> session_id;
  // The ephemeral serve's temporary scratch directory.
  std::optional<std::string> scratch;
  // The prompt options with the prompt files' texts, read once before the session opens.
  setup::SystemPromptOptions prompt_options;
};

// Runs inside the task group and returns when the loop does. The tools come first because attach()
// takes them over, and attach() must precede run(), whose handlers use the group and the tools
// through what it stored.
async::Async<void> serve_in_group(async::TaskGroup<>& group, ServeLoop& loop,
                                  const cli::Matches& matches,
                                  const std::optional<SessionId>& session_id,
                                  std::optional<std::string> ephemeral_scratch) {
  // A reference, not a copy: the goal-met gate stored through loop.settings further down is
  // visible here too.
  const ServeSettings& settings = loop.settings;
  // Every argument of a co_await is a named value: GCC 12 mishandles temporaries there.
  std::string api_key = settings.api_key;
  std::optional<std::string> working_directory = settings.workspace_root;
  std::vector<std::string> mcp_paths = options::mcp_config_paths(matches);
  std::optional<std::string> search_key = options::deepseek_api_key(matches);
  std::optional<std::string> api_url = settings.api_url;
  std::vector<agent_tool::AgentToolDefinition> extra = co_await execution::build_extra_tools(
      group, settings.model, std::move(api_key), std::move(working_directory), std::move(mcp_paths),
      std::move(search_key), std::move(api_url));

  const bool review_gate = options::review_gate_enabled(matches);
  std::string executable;
  // The path of this program is needed only by subagents and the review gate. An ephemeral serve
  // without the gate skips the lookup, and the string stays empty and unused.
  if (session_id || review_gate) {
    std::vector<std::string> arguments = setup::kept_process_arguments();
    executable = co_await setup::self_executable(std::move(arguments));
  }
  std::optional<agent_subrun::ChildSession> child_session;
  agent::ToolSetOptions tool_options;
  if (session_id) {
    // The store can be dereferenced unchecked: serve_session creates it exactly when there is a
    // session id.
    tool_options.jobs_root = settings.store->job_logs_dir(*session_id);
    SessionId id = *session_id;
    tool_options.scratch_dir = co_await settings.store->scratch_dir(std::move(id));
    SessionId parent = *session_id;
    int32_t ordinal = co_await setup::first_free_child_ordinal(*settings.store, std::move(parent));
    child_session = agent_subrun::ChildSession{settings.store->root, session_id->str(), ordinal};
    // Only a durable session can name its children's sessions, so only it starts subagents.
    agent_subagent::Spawner spawn = agent_subagent::group_spawner(group);
    // This must follow the scratch_dir assignment above, since the results directory is derived
    // from it. The last argument reads the session cell when it is called, so it gives the session
    // as it stands then and not as it was at set-up.
    tool_options.subagents =
        execution::subagents(std::move(spawn), executable, settings.model, settings.api_key,
                             settings.api_url, settings.workspace_root, *child_session,
                             execution::subagent_results_dir(*tool_options.scratch_dir),
                             [&loop] { return loop.session; });
  } else {
    tool_options.scratch_dir = std::move(ephemeral_scratch);
  }
  // The gate does not depend on a durable session; in an ephemeral serve it is built with an empty
  // child_session.
  if (review_gate) {
    loop.settings.goal_met_gate = execution::build_goal_met_gate(
        executable, settings.model, settings.api_key, settings.api_url, settings.workspace_root,
        settings.review_deadline_ms, child_session);
  }
  // A job notice can arrive while the group is winding down. post() swallows the error of a closed
  // queue, which a direct try_put would throw into the job's code.
  tool_options.on_job_notice = [&loop] { loop.post({ServeStep::Wake{}}); };
  tool_options.extra_tools = std::move(extra);
  agent_tool::Tools tools = co_await agent::build_tools(
      loop.runtime, agent_runtime::AgentTaskScope(group), std::move(tool_options));

  // The reader may start before attach() and run() because it touches only the step queue, a
  // member of the loop. Commands that arrive early wait there until the loop takes them.
  group.spawn_bg([&loop] { return read_standard_input(loop); }, true);

  deepseek::client::ClientOptions client_options;
  client_options.model = settings.model;
  client_options.api_url = settings.api_url;
  // This replaces the user's retry setting for predictions only; settings.retry_attempts itself is
  // left as it was.
  client_options.retry_attempts = prediction_retry_attempts;
  deepseek::client::Client prediction_client(settings.api_key, settings.thinking,
                                             std::move(client_options));
  loop.attach(group, std::move(tools), std::move(prediction_client));
  co_await loop.run();
}

async::Async<void> serve_session(cli::Matches& matches, Checked checked) {
  // This refers into `checked` and is moved into the loop below, after which the settings must be
  // reached through the loop. session_id and scratch are separate members, so they stay valid for
  // the group.
  ServeSettings& settings = checked.settings;
  setup::SystemPromptOptions prompt_options = std::move(checked.prompt_options);
  Session session;
  if (checked.session_id) {
    std::string root = setup::session_root(matches.first("session-root"), settings.workspace_root);
    settings.store = std::make_shared<agent_session::store::SessionStore>(std::move(root));
    SessionId id = *checked.session_id;
    std::string workspace_root = settings.workspace_root;
    session = co_await setup::load_or_new_session(
        *settings.store, std::move(id), std::move(prompt_options), std::move(workspace_root));
  } else {
    std::string workspace_root = settings.workspace_root;
    std::optional<std::string> scratch = checked.scratch;
    std::string prompt = co_await setup::configured_system_prompt(
        std::move(prompt_options), std::move(workspace_root), std::move(scratch));
    session = Session(SessionId("serve"), std::move(prompt));
  }
  // The desk is shared by the approval channel, given to the loop's runtime, and by settings.desk,
  // through which the loop settles approval commands. Both must hold the same desk, or an answer
  // would never reach its request.
  settings.desk = co_await execution::ApprovalDesk::create(platform::clock::wall_ms());
  execution::ApprovalPolicy policy = execution::approval_policy(
      matches.first("approval"), options::explicitly_provided(matches, "approval"), true, false);
  std::optional<agent_runtime::ApprovalChannel> channel =
      execution::approval_channel(policy, settings.desk);

  // The loop outlives the task group: the group's last tasks and deferred clean-ups (the job
  // runtime's among them) still reach the runtime and the step queue it holds.
  auto loop =
      std::make_unique<ServeLoop>(std::move(settings), std::move(session), std::move(channel));
  // The lambda captures locals by reference, which holds because the group is awaited to its end
  // within this frame.
  co_await async::with_task_group([&](async::TaskGroup<>& group) -> async::Async<void> {
    co_await serve_in_group(group, *loop, matches, checked.session_id, checked.scratch);
  });
}

// What the command line settles before the serve makes anything: the model, its key and the
// numbers. A serve refused for one of them leaves no workspace folder behind.
ServeSettings checked_settings(const cli::Matches& matches) {
  // workspace_root, store, desk and goal_met_gate are still unset on return; later stages fill
  // them.
  ServeSettings settings;
  options::AgentSettings agent = options::agent_settings(matches);
  // Which key is looked up depends on the model, so the agent settings have to be read first.
  settings.api_key = options::chat_api_key(matches, agent.model);
  settings.model = agent.model;
  settings.thinking = agent.thinking;
  settings.api_url = agent.api_url;
  options::RetryOverrides retry = options::retry_overrides(matches);
  settings.retry_attempts = retry.attempts;
  settings.retry_backoff_ms = retry.backoff_ms;
  settings.max_steps = options::max_steps(matches);
  settings.review_deadline_ms = options::review_deadline_ms(matches);
  return settings;
}

async::Async<void> serve_body(cli::Matches& matches) {
  ServeSettings settings = checked_settings(matches);
  std::optional<std::string> dir = matches.first("dir");
  settings.workspace_root = co_await setup::prepare_workspace_root(std::move(dir), true);
  co_await run_serve(matches, std::move(settings));
}

}  // namespace

// Contradicting session options are refused before standard output is switched to JSON lines.
// `matches` is taken by value, so it lives in this coroutine's frame while the body uses it by
// reference.
async::Async<void> run_serve_command(cli::Matches matches) {
  options::reject_session_contradiction(matches);
  co_await execution::with_jsonl_stdout([&matches] { return serve_body(matches); });
}

async::Async<void> run_serve(cli::Matches& matches, ServeSettings settings) {
  Checked checked;
  checked.settings = std::move(settings);
  // The prompt files are read once, here: one that cannot be used is refused before the session
  // is opened, and a pipe's text is not lost to a second read.
  std::string prompt_files_root = checked.settings.workspace_root;
  setup::SystemPromptOptions prompt_options = setup::system_prompt_options(matches);
  checked.prompt_options = co_await setup::read_system_prompt_files(std::move(prompt_options),
                                                                    std::move(prompt_files_root));

  // A blank value counts as no session: "  " trims to "" and gives an ephemeral serve, while " a1
  // " opens the session "a1".
  std::string session_text(cli::trim(matches.first("session").value_or("")));
  if (!session_text.empty()) {
    checked.session_id = SessionId(std::move(session_text));
  } else {
    std::string prefix(ephemeral_scratch_prefix);
    // Created only after the prompt files were read, because a failure up there leaves this
    // function without reaching the removal below.
    checked.scratch = co_await async::fs::tmpdir(std::move(prefix));
  }
  // Copied before `checked` is moved away, since the removal still needs the path.
  std::optional<std::string> scratch = checked.scratch;
  std::exception_ptr failure;
  try {
    co_await serve_session(matches, std::move(checked));
  } catch (...) {
    // A handler cannot contain co_await, so the exception is kept and the removal runs after the
    // try block, whether the serve ended normally, failed or was cancelled.
    failure = std::current_exception();
  }
  std::exception_ptr removal_failure;
  if (scratch) {
    // Shielded so that a cancelled serve still gets to remove its directory. By now serve_session
    // has returned, so the task group has ended and the loop is destroyed.
    co_await async::protect_from_cancel([&scratch, &removal_failure]() -> async::Async<void> {
      try {
        std::string path = *scratch;
        co_await async::fs::rmdir(std::move(path), true);
      } catch (const std::exception&) {
        removal_failure = std::current_exception();
      }
    });
  }
  // The serve's own failure wins: if both failed, the removal error is dropped, and it is raised
  // only after a serve that ended well.
  if (failure) std::rethrow_exception(failure);
  if (removal_failure) std::rethrow_exception(removal_failure);
}

}  // namespace internal::halyard::serve
