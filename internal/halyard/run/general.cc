// The general agent's run: the settings only it needs, the session it records into, and its
// one turn.
#include <memory>
#include <utility>

#include "agent_session/store.h"
#include "async/coroutine.h"
#include "async/fs.h"
#include "halyard_protocol/emit.h"
#include "halyard_protocol/event.h"
#include "internal/halyard/options/values.h"
#include "internal/halyard/run/run.h"
#include "internal/halyard/run/turn.h"
#include "internal/halyard/run/viewer.h"
#include "internal/halyard/setup/session.h"
#include "internal/halyard/setup/system_prompt.h"
#include "x/failure.h"

namespace internal::halyard::run {

namespace {

using agent_session::Session;
using agent_session::SessionId;
using agent_session::SessionItem;

}  // namespace

// Throws on a claim token before any setting is read. The order of the reads matters too: the API
// key is looked up for the model that agent_settings has just resolved.
GeneralSettings general_settings(const cli::Matches& matches) {
  if (claim_token(matches)) {
    throw x::Failure("--claim is for a --kind run: the general agent starts its own session");
  }
  GeneralSettings settings{options::agent_settings(matches), "", {}};
  settings.api_key = options::chat_api_key(matches, settings.agent.model);
  settings.retry = options::retry_overrides(matches);
  return settings;
}

// Fills one TaskTurn and runs it in one of two ways: without a session id, on an in-memory session
// with a temporary directory, or with one, on a session kept in the store. The coroutine and the
// recorders it builds hold matches and turn_record by reference, so the caller must keep both
// alive until the run has finished.
async::Async<void> run_general(cli::Matches& matches, TurnRecord& turn_record,
                               GeneralSettings settings, std::string task,
                               std::optional<int32_t> max_steps, std::string workspace_root,
                               std::optional<int32_t> review_deadline_ms,
                               execution::ApprovalPolicy approval_policy, bool not_delegated) {
  // The prompt files are read once, here: one that cannot be used is refused before any session
  // is announced or opened, and a pipe's text is not lost to a second read.
  std::string prompt_files_root = workspace_root;
  setup::SystemPromptOptions prompt_options = setup::system_prompt_options(matches);
  const setup::SystemPromptOptions prompt_settings = co_await setup::read_system_prompt_files(
      std::move(prompt_options), std::move(prompt_files_root));
  std::optional<std::string> session_value = matches.first("session");
  std::optional<SessionId> session_id =
      co_await setup::resolved_session_id(std::move(session_value), matches.flag("no-session"));

  TaskTurn turn;
  turn.matches = &matches;
  turn.api_key = std::move(settings.api_key);
  turn.model = settings.agent.model;
  turn.task = std::move(task);
  turn.max_steps = max_steps;
  turn.thinking = settings.agent.thinking;
  turn.api_url = settings.agent.api_url;
  turn.retry_attempts = settings.retry.attempts;
  turn.retry_backoff_ms = settings.retry.backoff_ms;
  turn.workspace_root = workspace_root;
  turn.review_deadline_ms = review_deadline_ms;
  turn.approval_policy = approval_policy;
  turn.not_delegated = not_delegated;

  if (!session_id) {
    std::string prefix = "halyard-session-";
    std::string scratch = co_await async::fs::tmpdir(std::move(prefix));
    // A handler cannot contain co_await, so the exception is parked here and the asynchronous
    // removal below runs after success and failure alike.
    std::exception_ptr failure;
    try {
      setup::SystemPromptOptions prompt_files = prompt_settings;
      std::string prompt_root = workspace_root;
      std::optional<std::string> prompt_scratch = scratch;
      std::string prompt = co_await setup::configured_system_prompt(
          std::move(prompt_files), std::move(prompt_root), std::move(prompt_scratch));
      turn.session = Session(SessionId("one-shot"), std::move(prompt));
      // Read before the session is moved into the turn and before the recorder appends anything,
      // so it marks where this run's items begin.
      turn_record.base_sequence = turn.session.last_sequence();
      // Appends in memory only; no store is involved on this path, and turn_record gets each
      // updated session.
      turn.recorder = [&turn_record](Session session, SessionItem item) -> async::Async<Session> {
        auto appended = session.append_event(std::move(item), 0);
        co_return turn_record.record(std::move(appended.first));
      };
      turn.scratch_dir = scratch;
      co_await run_task_turn(std::move(turn));
    } catch (...) {
      failure = std::current_exception();
    }
    std::exception_ptr removal_failure;
    // The directory was made by this run and belongs to it, so its removal is shielded from
    // cancellation. An error is carried out through removal_failure instead of leaving the
    // protected block.
    co_await async::protect_from_cancel([&scratch, &removal_failure]() -> async::Async<void> {
      try {
        std::string path = scratch;
        co_await async::fs::rmdir(std::move(path), true);
      } catch (const std::exception&) {
        removal_failure = std::current_exception();
      }
    });
    // When both the turn and the removal failed, the removal's error is the one the caller sees.
    if (removal_failure) std::rethrow_exception(removal_failure);
    if (failure) std::rethrow_exception(failure);
    co_return;
  }

  std::string root = setup::session_root(matches.first("session-root"), workspace_root);
  auto store = std::make_shared<agent_session::store::SessionStore>(root);
  // Checked before SessionStarted is emitted, so a delegated run refused for an existing session
  // never announces it. Other runs may name an existing session and continue it.
  if (!not_delegated) {
    std::string session_dir = store->session_dir(*session_id);
    bool taken = co_await async::fs::exists(std::move(session_dir));
    if (taken) {
      throw x::Failure("a delegated run starts a new session, and " + session_id->str() +
                       " already exists");
    }
  }
  halyard_protocol::emit::emit(
      halyard_protocol::Event::SessionStarted{session_id->str(), root, workspace_root});
  if (inspect_requested(matches)) {
    std::string viewer_root = setup::session_root(matches.first("session-root"), workspace_root);
    std::string viewer_session = session_id->str();
    co_await show_in_viewer(std::move(viewer_root), std::move(viewer_session));
  }
  // The id, prompt options and root are copied because the call consumes its arguments, while
  // session_id and workspace_root are still needed.
  SessionId id = *session_id;
  setup::SystemPromptOptions prompt_files = prompt_settings;
  std::string prompt_root = workspace_root;
  turn.session = co_await setup::load_or_new_session(*store, std::move(id), std::move(prompt_files),
                                                     std::move(prompt_root));
  turn_record.session_id = session_id->str();
  // A resumed session already has items: if its last sequence is 40, the base is 40 and this run's
  // items come after it.
  turn_record.base_sequence = turn.session.last_sequence();
  // The store is captured as a shared pointer, so it lives as long as the recorder. The append
  // comes first: if it throws, turn_record has not been given an item that was not stored.
  // Captures live in the closure and not in the coroutine frame, so the recorder must outlive each
  // append it starts.
  turn.recorder = turn_record.keeping_answer(
      [store, &turn_record](Session session, SessionItem item) -> async::Async<Session> {
        Session stored = co_await store->append(std::move(session), std::move(item));
        co_return turn_record.record(std::move(stored));
      });
  SessionId parent = *session_id;
  // A resumed session may already have children in the store, so numbering starts at the first
  // free ordinal and not at a fixed one.
  int32_t ordinal = co_await setup::first_free_child_ordinal(*store, std::move(parent));
  turn.child_session = agent_subrun::ChildSession{store->root, session_id->str(), ordinal};
  turn.job_logs_dir = store->job_logs_dir(*session_id);
  SessionId scratch_id = *session_id;
  turn.scratch_dir = co_await store->scratch_dir(std::move(scratch_id));
  co_await run_task_turn(std::move(turn));
}

}  // namespace internal::halyard::run
