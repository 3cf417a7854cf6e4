// Settling a subagent child once its process has ended: reading its result file, judging its
// report, recording outcome, usage and report on the child, and turning a worker's worktree into
// one commit handed back to the parent.
//
// Reading:   std::optional<ChildResult> read = co_await read_result(path, child.session);
//            none: no file. Found{result}, ForAnotherRequest, or Unreadable{text}.
// Settling:  co_await launcher.settle(child, end, path, validate);   // the job's exit hook
//            (declared with the launcher)
// Worktrees: co_await capture(child, provisioned);                   // workers only
//            Worktree tree = co_await hand_over(geometry, entry);    // also used by recovery
//
// A result file is read only when it is a regular file reached without following a link, and
// only up to 16 MiB (halyard_protocol/result_file.h): the child writes it, and a child is not
// trusted to keep it sane.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_subagent/launcher.h"
#include "agent_subtask/agent_subtask.h"
#include "async/async.h"
#include "halyard_protocol/job.h"
#include "halyard_protocol/run.h"

namespace agent_subagent {

// Captures of a worker's change made before giving up on a worktree still in use.
inline constexpr int32_t capture_attempts = 3;
inline constexpr int32_t capture_retry_ms = 1000;

struct ChildResult {
  struct Found {
    halyard_protocol::RunResult result;
  };
  struct ForAnotherRequest {};
  struct Unreadable {
    std::string text;
  };
  std::variant<Found, ForAnotherRequest, Unreadable> value;
};

// The child's result file judged against the request id it was sent; none when there is no file.
// Raises only cancellation.
async::Async<std::optional<ChildResult>> read_result(std::string path, std::string expected_id);
// Removes a child's result file once nothing will read it; a failure to remove it is ignored.
async::Async<void> remove_result(std::string path);

// Hands a worker's worktree over and records it on the child. Raises what the subtask service
// raises; the child's workspace then stays as it was.
async::Async<void> capture(std::shared_ptr<Child> child, agent_subtask::Provisioned worktree);
// Captures the worker's change as one commit (up to three tries while the worktree still shows
// running), releases the subtask to the parent, and returns what is left of it.
async::Async<halyard_protocol::Worktree> hand_over(agent_subtask::Geometry geometry,
                                                   agent_subtask::SubtaskEntry entry);
// A capture as a worktree: capture_failed with its problems while the entry still shows running.
halyard_protocol::Worktree captured(const agent_subtask::CaptureResult& capture);
// The reasons of capture_failed or the defects of unmergeable; empty otherwise.
std::vector<std::string> failure_reasons(const halyard_protocol::WorktreeState& state);

}  // namespace agent_subagent
