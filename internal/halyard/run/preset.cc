// A preset kind's run: the session its turn records into (new, claimed, or in memory) and the
// recorder that stores each item and announces the session on the first one.
#include <memory>
#include <utility>

#include "agent_session/store.h"
#include "async/fs.h"
#include "halyard_protocol/emit.h"
#include "halyard_protocol/event.h"
#include "internal/halyard/options/values.h"
#include "internal/halyard/run/inbox.h"
#include "internal/halyard/run/run.h"
#include "internal/halyard/run/viewer.h"
#include "internal/halyard/setup/session.h"
#include "x/failure.h"

namespace internal::halyard::run {

using agent_session::Session;
using agent_session::SessionId;
using agent_session::SessionItem;

// Both append functions keep a reference to turn_record, and the context points at matches, so the
// caller must keep both alive until the awaited run ends.
async::Async<KindOutcome> run_preset(cli::Matches& matches, TurnRecord& turn_record, Kind kind,
                                     std::string kind_name, x::json::Json input,
                                     std::optional<int32_t> max_steps, std::string workspace_root) {
  options::AgentSettings settings = options::agent_settings(matches);
  std::optional<std::string> session_value = matches.first("session");
  std::optional<SessionId> session_id =
      co_await setup::resolved_session_id(std::move(session_value), matches.flag("no-session"));
  std::optional<std::string> claim = claim_token(matches);

  KindContext context;
  context.parsed = &matches;
  context.model = settings.model;
  context.thinking = settings.thinking;
  context.api_url = settings.api_url;
  context.workspace_root = workspace_root;
  context.max_steps = max_steps;

  // With no session id the items live only in the Session value passed along. The kind's name
  // stands in as the context's id, while turn_record.session_id stays empty and no SessionStarted
  // event is emitted. A claim is refused here because there is no stored session it could belong
  // to.
  if (!session_id) {
    if (claim) throw x::Failure("--claim names a claimed session, so it needs --session");
    context.session_id = kind_name;
    context.append = [&turn_record](Session session, SessionItem item) -> async::Async<Session> {
      auto appended = session.append_event(std::move(item), 0);
      co_return turn_record.record(std::move(appended.first));
    };
    co_return co_await run_kind(kind, std::move(input), std::move(context));
  }

  std::string root = setup::session_root(matches.first("session-root"), workspace_root);
  auto store = std::make_shared<agent_session::store::SessionStore>(root);
  // A claimed id goes to the store with its token, before any item is appended. Without a claim
  // the id must be unused: an existing directory stops the run, so a preset does not add its turn
  // to an earlier session's log.
  if (claim) {
    SessionId claimed = *session_id;
    std::string token = *claim;
    co_await store->accept_claim(std::move(claimed), std::move(token));
  } else {
    std::string session_dir = store->session_dir(*session_id);
    bool taken = co_await async::fs::exists(std::move(session_dir));
    if (taken) {
      throw x::Failure("a --kind run starts a new session, and " + session_id->str() +
                       " already exists");
    }
  }
  std::optional<std::string> inbox_path;
  if (takes_instructions(kind)) {
    inbox_path = store->inbox_path(*session_id);
    auto reader = std::make_shared<inbox::Reader>(*inbox_path);
    // The launcher is read off the session's own id: "p-sr-12" listens to "p". An id without such
    // a suffix has no launcher, and launcher_instructions then gives an empty list whatever the
    // inbox holds. Copies of the source share one reader through the shared pointer.
    std::optional<std::string> launcher = launcher_of(session_id->str());
    context.instructions = [reader,
                            launcher]() -> async::Async<std::vector<agent_runtime::SteerInput>> {
      std::vector<inbox::Message> messages = co_await reader->take();
      co_return launcher_instructions(messages, launcher);
    };
  }
  bool inspect = inspect_requested(matches);
  SessionId id = *session_id;
  context.session_id = id.str();
  TurnRecord::Append append = [store, &turn_record, inbox_path, claim, id, root, workspace_root,
                               inspect](Session session,
                                        SessionItem item) -> async::Async<Session> {
    // An empty turn_record.session_id marks the first item. It is filled only after the append
    // below has succeeded, and after the claim is settled, so if either raises, a later call still
    // counts as the first and repeats these steps.
    bool first = !turn_record.session_id;
    if (first && inbox_path) {
      // The store makes the session's directory, and keeps its root out of git, before the
      // inbox is the first file in it.
      SessionId made = id;
      co_await agent_session::store::ensure_session_dir(*store, std::move(made));
      std::string path = *inbox_path;
      co_await inbox::open(std::move(path));
    }
    Session stored = co_await store->append(std::move(session), std::move(item));
    if (first) {
      // The claim is settled only once an item is stored, so a failed first append leaves it
      // unsettled.
      if (claim) {
        SessionId settled = id;
        co_await store->settle_claim(std::move(settled));
      }
      // Set before the viewer is started, so a failure there cannot lead to a second announcement.
      // The event follows the append, so whoever reacts to it finds a session that already has its
      // first item.
      turn_record.session_id = id.str();
      halyard_protocol::emit::emit(
          halyard_protocol::Event::SessionStarted{id.str(), root, workspace_root});
      if (inspect) {
        std::string viewer_root = root;
        std::string viewer_session = id.str();
        co_await show_in_viewer(std::move(viewer_root), std::move(viewer_session));
      }
    }
    co_return turn_record.record(std::move(stored));
  };
  // The wrapper notes the answer in a closing item before storing it; if the store then fails, the
  // answer survives in turn_record.unrecorded_answer.
  context.append = turn_record.keeping_answer(std::move(append));
  co_return co_await run_kind(kind, std::move(input), std::move(context));
}

}  // namespace internal::halyard::run
