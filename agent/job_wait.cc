// Waiting for background jobs, and the notice a finished job leaves for the turn.
#include "agent/turn_loop.h"
#include "agent_tool/subagent/describe.h"
#include "async/any.h"
#include "async/coroutine.h"

namespace agent {

using agent_tool::bgjobs::BgJobSnapshot;
using agent_tool::bgjobs::BgJobStatus;

namespace {

// The first match wins and the order matters: a cleanup error hides a known exit code, so
// Exited{2} with cleanup_error "busy" reads "cleanup failed: busy". The output error and the two
// caps are reached only when the job has neither exited nor is still running.
std::string status_text(const BgJobSnapshot& job) {
  if (job.cleanup_error) return "cleanup failed: " + *job.cleanup_error;
  if (const auto* exited = std::get_if<BgJobStatus::Exited>(&job.status.value))
    return "exit=" + std::to_string(exited->code);
  if (job.status.is_running()) return "running";
  if (job.output_error) return "output capture failed: " + *job.output_error;
  if (job.killed_at_output_cap) return "killed: flooded past the output cap";
  if (job.killed_at_time_cap) return "killed: outlived the wall-clock cap";
  return "stopped";
}

std::string worktree_suffix(const halyard_protocol::SubagentInfo& info) {
  if (const auto* tree = std::get_if<halyard_protocol::Worktree>(&info.workspace.value))
    return "; " + agent_tool::subagent::brief_worktree(*tree);
  return "";
}

std::string job_line(const std::string& id, const std::optional<BgJobSnapshot>& job) {
  // wait_for_jobs takes this snapshot after the wait, so an id that passed the earlier check still
  // gets a line if it no longer resolves.
  if (!job) return id + " unavailable";
  // A recorded subagent outcome is used ahead of the process status; a subagent without one falls
  // through to the plain status lines below.
  if (job->subagent && job->subagent->outcome) {
    return id + " " + agent_tool::subagent::describe_outcome(*job->subagent->outcome) +
           worktree_suffix(*job->subagent);
  }
  if (job->status.is_running()) return id + " running";
  if (const auto* exited = std::get_if<BgJobStatus::Exited>(&job->status.value))
    return id + " exit=" + std::to_string(exited->code);
  if (job->killed_at_output_cap) return id + " stopped killed_at_output_cap=true";
  if (job->killed_at_time_cap) return id + " stopped killed_at_time_cap=true";
  return id + " stopped";
}

}  // namespace

// A subagent's notice is built from its outcome, or "ended" when there is none, and leaves out the
// exit code. Other jobs get their wording from status_text.
std::string background_notice_text(const BgJobSnapshot& job) {
  if (job.subagent) {
    const halyard_protocol::SubagentInfo& info = *job.subagent;
    std::string outcome =
        info.outcome ? agent_tool::subagent::describe_outcome(*info.outcome) : std::string("ended");
    return "subagent job " + job.id + " (" + info.kind + ": " + info.label + ") " + outcome +
           worktree_suffix(info) +
           " \u2014 read its outcome, its report and what to do with its change with job_output "
           "(job_id=\"" +
           job.id + "\").";
  }
  std::string label = job.description ? *job.description + " \u00b7 " + job.command : job.command;
  return "background job " + job.id + " finished (" + status_text(job) + "): `" + label +
         "` \u2014 read its output with job_output (job_id=\"" + job.id + "\").";
}

async::Async<std::string> AgentLoop::wait_for_jobs(std::vector<std::string> job_ids) {
  std::shared_ptr<agent_tool::bgjobs::JobRuntime> jobs = tools.jobs();
  if (!jobs) agent_tool::fail("no background job registry is available");
  if (job_ids.empty()) agent_tool::fail("job_wait requires at least one job id");
  for (const std::string& id : job_ids) {
    // Each id is looked up before the wait starts, so one unknown id refuses the whole call
    // instead of waiting on the rest.
    if (!jobs->snapshot(id)) agent_tool::fail("no background job with id " + id);
  }
  using Racer = std::function<async::Async<bool>()>;
  // Both racers capture by reference, so job_ids and the loop must outlive them; that holds
  // because the race is awaited inside this coroutine's own frame. The bool they return tells
  // which side ended the wait.
  std::vector<Racer> racers{[&]() -> async::Async<bool> {
                              co_await jobs->wait_any(job_ids);
                              co_return true;
                            },
                            [&]() -> async::Async<bool> {
                              co_await runtime.wait_for_user_input();
                              co_return false;
                            }};
  bool job_ended = co_await async::any(std::span<Racer>(racers));
  co_await async::pause();
  std::string text = std::string("job_wait reason=") + (job_ended ? "job_completed" : "user_input");
  // Reports each requested id, not just the one that ended the wait, so user input while job-1
  // still runs gives "job-1 running".
  for (const std::string& id : job_ids) {
    text += '\n';
    text += job_line(id, jobs->snapshot(id));
  }
  text += "\nRead output with job_output.";
  co_return text;
}

}  // namespace agent
