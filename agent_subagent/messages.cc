// What the launcher does with children after their start: instructions through their inboxes,
// closing an owner, pinning, and recovering workers left by an earlier process.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_session/session.h"
#include "agent_subagent/launcher.h"
#include "agent_subagent/settle.h"
#include "agent_subrun/inbox.h"
#include "agent_tool/bgjobs/bg_job_runtime.h"
#include "async/coroutine.h"
#include "async/fs.h"
#include "platform/clock.h"
#include "x/failure.h"
#include "x/utf.h"

namespace agent_subagent {

namespace {

SendOutcome rejected(std::string reason) {
  return SendOutcome{SendOutcome::Rejected{std::move(reason)}};
}

bool contains(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

async::Async<bool> directory_exists(std::string path) {
  try {
    co_return co_await async::fs::exists(std::move(path));
  } catch (const async::Cancelled&) {
    // Cancellation has to reach the caller. Swallowed here, it would read as a missing directory
    // and recovery would carry on.
    throw;
  } catch (const std::exception&) {
    // A directory that cannot be looked at is not one to report.
    co_return false;
  }
}

}  // namespace

// Empty both for an unknown job and for a job that is not a subagent.
std::optional<halyard_protocol::SubagentInfo> Launcher::subagent(std::string_view job_id) const {
  std::optional<agent_tool::bgjobs::BgJobSnapshot> snapshot = jobs->snapshot(job_id);
  if (!snapshot) return std::nullopt;
  return snapshot->subagent;
}

// The child's state is checked before the text, so a blank message to an ended child gives Ended,
// not Rejected.
async::Async<SendOutcome> Launcher::send(std::string job_id, std::string text) {
  std::optional<agent_tool::bgjobs::BgJobSnapshot> snapshot = jobs->snapshot(job_id);
  if (!snapshot || !snapshot->subagent) co_return SendOutcome{SendOutcome::Unknown{}};
  // Either sign is enough: an outcome may be recorded while the job still counts as running, and a
  // job may stop without one.
  if (snapshot->subagent->outcome || !snapshot->status.is_running()) {
    co_return SendOutcome{SendOutcome::Ended{}};
  }
  if (agent_session::is_blank(text)) co_return rejected("the message is blank");
  // The limit counts code points, not bytes, so 8000 emoji of four bytes each pass although they
  // take 32000 bytes.
  if (x::utf::code_point_count(text) > static_cast<size_t>(max_message_code_points)) {
    co_return rejected("the message is over 8000 characters");
  }
  agent_subrun::inbox::Message message(child_session.parent, std::move(text));
  std::string path;
  // A failure to build the session id or its path becomes a rejection for the caller instead of an
  // exception out of send.
  try {
    path = store.inbox_path(agent_session::SessionId(snapshot->subagent->session));
  } catch (const std::exception& error) {
    co_return rejected(error.what());
  }
  // Taken now because the message is moved into post on the next line.
  std::string receipt = message.receipt();
  bool posted = co_await agent_subrun::inbox::post(std::move(path), std::move(message));
  if (!posted) co_return SendOutcome{SendOutcome::NotReady{}};
  co_return SendOutcome{SendOutcome::Delivered{std::move(receipt)}};
}

// Looks the record up by hand instead of through owner, so closing a key that never started
// anything creates no record.
async::Async<void> Launcher::close_owner(std::string key) {
  Owner* record = nullptr;
  for (auto& [known, owner] : owners) {
    if (known == key) record = &owner;
  }
  if (record == nullptr) co_return;
  // Set before the first wait, so that admission refuses new starts by this owner while its
  // children are being stopped.
  record->ended = true;
  // A copy: the list may grow while a stop request waits.
  std::vector<std::string> started = record->jobs;
  for (std::string& id : started) {
    // Read afresh for each job, since one may have ended during the wait for an earlier stop.
    std::optional<agent_tool::bgjobs::BgJobSnapshot> snapshot = jobs->snapshot(id);
    if (!snapshot || !snapshot->status.is_running()) continue;
    co_await jobs->request_stop(std::move(id));
  }
}

// An owner is pinned while it has a live child, and for pin_after_end_ms after its last one ended.
// The comparison is strict, so the pin is gone once exactly that time has passed.
bool Launcher::pinned(std::string_view key) const {
  for (const auto& [known, owner] : owners) {
    if (known != key) continue;
    if (!owner.live.empty()) return true;
    return owner.last_end_ms && platform::clock::wall_ms() - *owner.last_end_ms < pin_after_end_ms;
  }
  return false;
}

async::Async<std::vector<std::pair<std::string, agent_subtask::SubtaskEntry>>> Launcher::entries(
    agent_subtask::Geometry geometry) {
  agent_subtask::LoadedEntries loaded = co_await agent_subtask::load_entries(geometry.common_dir);
  const std::string prefix = nonce_prefix();
  std::vector<std::pair<std::string, agent_subtask::SubtaskEntry>> mine;
  for (agent_subtask::SubtaskEntry& entry : loaded.entries) {
    // The prefix holds just eight hex digits of a digest, which two parents could share, so the
    // full parent session is compared too.
    if (entry.parent_session != child_session.parent || !entry.nonce.starts_with(prefix)) continue;
    // With parent "abc", the nonce "ba7816bf-sr-1" loses its prefix and gives the session
    // "abc-sr-1". This must come before the entry is moved away.
    std::string session = child_session.parent + "-" + entry.nonce.substr(prefix.size());
    mine.emplace_back(std::move(session), std::move(entry));
  }
  co_return mine;
}

// Sorts this parent's leftover entries three ways: those already handed off or finished are listed
// if something remains, those past provisioning are handed over now, and half-provisioned ones are
// discarded. Without a checkout or a resolvable geometry the list is empty.
async::Async<std::vector<LeftOver>> Launcher::recover() {
  std::vector<LeftOver> found;
  if (!checkout) co_return found;
  agent_subtask::Result<agent_subtask::Geometry> resolved =
      co_await agent_subtask::resolve_geometry(*checkout);
  auto* geometry = std::get_if<agent_subtask::Geometry>(&resolved);
  if (geometry == nullptr) co_return found;
  auto mine = co_await entries(*geometry);
  using agent_subtask::SubtaskState;
  for (auto& [session, entry] : mine) {
    // Skips workers that hold a slot in this launcher, that were already reported, or that another
    // recovery has claimed. Claims are not removed here, so a later call passes over them as well.
    if (contains(worker_slots, session) || contains(reported, session) ||
        contains(recovering, session)) {
      continue;
    }
    // Claimed before the first wait: two starts of one batch recover at once, and a left-over
    // worker is captured and handed over by one of them only.
    recovering.push_back(session);
    // The process that started the child ended before settling it: nothing reads the child's
    // result any more.
    const std::string result = result_path(session);
    // The lambda borrows result, which stays alive in this coroutine's frame until the wait is
    // over.
    co_await async::protect_from_cancel([&result]() { return remove_result(result); });
    // Integrated, Discarded and NoChanges yield nothing from left_over; a handed-off entry can
    // still be listed when it is Running, Captured or Committed.
    if (entry.handed_off || entry.state == SubtaskState::Integrated ||
        entry.state == SubtaskState::Discarded || entry.state == SubtaskState::NoChanges) {
      std::optional<halyard_protocol::Worktree> left = co_await left_over(*geometry, entry);
      if (left) found.push_back(LeftOver{session, std::move(*left)});
    } else if (entry.state != SubtaskState::Provisioning) {
      halyard_protocol::Worktree handed = co_await hand_over(*geometry, entry);
      found.push_back(LeftOver{session, std::move(handed)});
    } else {
      // The result is dropped on purpose of the flow: a discard that returns an error neither
      // stops the loop nor adds an entry to the list.
      agent_subtask::Result<agent_subtask::SubtaskEntry> dropped =
          co_await agent_subtask::discard(*geometry, entry);
      (void)dropped;
    }
  }
  co_return found;
}

async::Async<std::optional<halyard_protocol::Worktree>> left_over(
    agent_subtask::Geometry geometry, agent_subtask::SubtaskEntry entry) {
  using agent_subtask::SubtaskState;
  halyard_protocol::Worktree worktree = worktree_of(entry);
  if (entry.state == SubtaskState::Running || entry.state == SubtaskState::Captured) {
    bool present = co_await directory_exists(entry.worker_root);
    if (!present) co_return std::nullopt;
    if (entry.state == SubtaskState::Running) {
      // worktree_of gives Working for a Running entry, which would be untrue once its process is
      // gone, so the state is replaced.
      worktree.state.value = halyard_protocol::WorktreeState::CaptureFailed{
          {"git could not capture it before its engine ended"}};
    }
    co_return worktree;
  }
  if (entry.state != SubtaskState::Committed || !entry.commit_oid) co_return std::nullopt;
  // The full refs/heads/ name keeps a tag of the same name from being resolved instead of the
  // branch.
  std::vector<std::string> args{"rev-parse", "--verify", "refs/heads/" + entry.branch};
  agent_subtask::GitResult head =
      co_await agent_subtask::git_run(std::move(args), geometry.toplevel);
  // A git that could not be run at all says nothing about the branch.
  if (head.exit_code == -1) throw x::Failure(head.output);
  if (head.exit_code != 0) co_return std::nullopt;
  const std::string& commit = *entry.commit_oid;
  // Git ends its output with a newline, so "c0ffee\n" matches commit c0ffee while "c0ffee1\n" does
  // not. A branch that has moved on from the recorded commit is not listed.
  if (!head.output.starts_with(commit) ||
      !agent_session::is_blank(std::string_view(head.output).substr(commit.size()))) {
    co_return std::nullopt;
  }
  co_return worktree;
}

}  // namespace agent_subagent
