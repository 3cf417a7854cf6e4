/*
 * Assembles what a host needs to offer subagent tools and bridges two launcher interfaces.
 * subagents() fixes the command line and key handover up front, then returns a factory for
 * launchers, the list of kinds and a callback for the audit context. ToolLauncher wraps
 * agent_subagent::Launcher and translates requests, outcomes and report checks between the two
 * sets of types. Each kind's parser passes through report_check when the kinds are listed and
 * through launcher_check when a child is started. The audit context is read from the session at
 * the time of the call, not when the host is set up.
 */
#include "internal/halyard/execution/subagents.h"

#include <map>
#include <utility>

#include "agent_explore/explore.h"
#include "agent_session/goal.h"
#include "agent_subrun/contain.h"
#include "agent_subrun/key_handover.h"
#include "agent_tool/bgjobs/bg_job_runtime.h"
#include "agent_tool/subagent/describe.h"
#include "agent_worker/worker.h"
#include "cli/cli.h"
#include "internal/halyard/execution/review_gate.h"

namespace internal::halyard::execution {

std::string provider_key_variable(const deepseek::Model& model) {
  return std::string(cli::provider_key_variable(model.family()));
}

// Unlike review_child_arguments, this sets no kind, step limit or result file, because one base
// list is shared by children of every kind.
std::vector<std::string> child_base_arguments(const setup::WorkflowLaunch& launch,
                                              const deepseek::Model& model,
                                              const std::optional<std::string>& api_url) {
  // The prefix comes before "run": for a .wasm executable it holds the module path and "--", which
  // the runner needs ahead of the child's own words.
  std::vector<std::string> args = launch.prefix;
  for (const char* word : {"run", "--input-format", "json", "--cancel-on-stdin-eof", "--model"})
    args.emplace_back(word);
  args.emplace_back(model.to_string());
  if (api_url) {
    args.emplace_back("--api-url");
    args.push_back(*api_url);
  }
  return args;
}

// The variable name travels in the payload with the key: a GLM model with key "k-1" gives the
// bytes "GLM=k-1".
async::process::Handover child_key_handover(const deepseek::Model& model,
                                            std::string chat_api_key) {
  return agent_subrun::key_handover({provider_key_variable(model), std::move(chat_api_key)});
}

// This only joins text and creates no directory: "/s/scratch" gives "/s/scratch/subagent-results".
std::string subagent_results_dir(std::string_view scratch_dir) {
  return std::string(scratch_dir) + "/subagent-results";
}

// The columns are name, step limit, takes_instructions and changes_code. subagent_kinds picks the
// report check by name, so renaming a row here also changes which check it gets.
std::vector<SubagentKindSpec> subagent_kind_specs() {
  return {
      {"explore", 300, true, false}, {"review", 120, false, false}, {"worker", 300, false, true}};
}

x::json::Json audit_context(const agent_session::Session& session) {
  const std::optional<agent_session::StandingGoal> goal = session.current_goal();
  // A baseline without a standing goal is not reported: the result is JSON null, not an object
  // with missing fields.
  if (!goal) return x::json::Json(nullptr);
  x::json::Json context = x::json::Json::object({{"goal", goal->objective}});
  if (const std::optional<agent_session::GoalBaseline> baseline = session.current_goal_baseline()) {
    context.as_object().set("sha", baseline->sha);
    context.as_object().set("dirty", baseline->dirty);
  }
  return context;
}

namespace {

namespace subagent = agent_tool::subagent;
using x::json::Json;

// A check that keeps the report when `parse` takes it, or gives its message.
template <class Report>
subagent::ReportCheck report_check(std::variant<Report, std::string> (*parse)(const Json&)) {
  // The closure copies a plain function pointer, so it holds no reference to anything that could
  // end before it does.
  return [parse](const Json& report) -> std::variant<Json, std::string> {
    std::variant<Report, std::string> parsed = parse(report);
    if (auto* message = std::get_if<std::string>(&parsed)) return std::move(*message);
    // The decoded value serves only to test the report. The original JSON is passed on, so it
    // reaches the caller exactly as the child wrote it.
    return report;
  };
}

// Changes only the shape of the answer: a message becomes a Rejection, an accepted report stays
// JSON. The wrapped check moves into the closure, which then owns it.
agent_subagent::ReportCheck launcher_check(subagent::ReportCheck check) {
  return [check = std::move(check)](const Json& report) -> agent_subagent::CheckedReport {
    std::variant<Json, std::string> checked = check(report);
    if (auto* message = std::get_if<std::string>(&checked)) {
      return agent_subagent::Rejection{std::move(*message)};
    }
    return std::move(std::get<Json>(checked));
  };
}

// The launcher behind the tools' interface.
class ToolLauncher : public subagent::Launcher {
 public:
  // Shares ownership of the wrapped launcher, so it stays alive as long as the tools hold this
  // object.
  explicit ToolLauncher(std::shared_ptr<agent_subagent::Launcher> launcher)
      : launcher_(std::move(launcher)) {}

  std::shared_ptr<agent_tool::bgjobs::JobRuntime> jobs() const override { return launcher_->jobs; }
  int32_t max_live() const override { return launcher_->max_live; }
  // The request is taken by value and emptied field by field into the inner call; nothing may read
  // its moved fields after that.
  async::Async<subagent::StartOutcome> start(subagent::StartRequest request) override {
    // Stays empty when the request asks for no worktree, which the launcher receives as an absent
    // value and not as one with an empty name.
    std::optional<agent_subagent::WorktreeRequest> worktree;
    if (request.worktree) {
      worktree = agent_subagent::WorktreeRequest{std::move(request.worktree->name),
                                                 std::move(request.worktree->allowed_paths)};
    }
    agent_subagent::ReportCheck check = launcher_check(std::move(request.validate_report));
    agent_subagent::StartOutcome outcome = co_await launcher_->start(
        std::move(request.kind), std::move(request.input), std::move(request.label),
        request.max_steps, std::move(request.launch), std::move(check), std::move(worktree));
    if (auto* started = std::get_if<agent_subagent::StartOutcome::Started>(&outcome.value)) {
      // The notice is computed from the launcher's container at each start and travels with the
      // job id, so the tool can show it along with the new job.
      co_return subagent::StartOutcome{
          subagent::StartOutcome::Started{std::move(started->job_id), std::move(started->session),
                                          agent_subrun::uncontained_notice(launcher_->container)}};
    }
    if (auto* refused = std::get_if<agent_subagent::StartOutcome::Refused>(&outcome.value)) {
      co_return subagent::StartOutcome{
          subagent::StartOutcome::Refused{std::move(refused->message)}};
    }
    // Reached by each outcome that is neither Started nor Refused. A new alternative in the
    // launcher's outcome would be reported as a full launcher unless it gets a branch above.
    co_return subagent::StartOutcome{subagent::StartOutcome::AtCapacity{}};
  }
  async::Async<subagent::SendOutcome> send(std::string job_id, std::string message) override {
    agent_subagent::SendOutcome outcome =
        co_await launcher_->send(std::move(job_id), std::move(message));
    using Sent = agent_subagent::SendOutcome;
    if (auto* delivered = std::get_if<Sent::Delivered>(&outcome.value)) {
      co_return subagent::SendOutcome{subagent::SendOutcome::Sent{std::move(delivered->receipt)}};
    }
    if (std::holds_alternative<Sent::NotReady>(outcome.value)) {
      co_return subagent::SendOutcome{subagent::SendOutcome::Starting{}};
    }
    if (std::holds_alternative<Sent::Ended>(outcome.value)) {
      co_return subagent::SendOutcome{subagent::SendOutcome::Ended{}};
    }
    if (std::holds_alternative<Sent::Unknown>(outcome.value)) {
      co_return subagent::SendOutcome{subagent::SendOutcome::NoSuchJob{}};
    }
    // Rejected is what remains after the four branches above. std::get throws on any other
    // alternative, so a new one needs its own branch before this line.
    co_return subagent::SendOutcome{
        subagent::SendOutcome::Refused{std::move(std::get<Sent::Rejected>(outcome.value).reason)}};
  }
  // Takes the session and worktree out of each leftover entry and keeps the launcher's order.
  async::Async<std::vector<subagent::Recovered>> recover() override {
    std::vector<agent_subagent::LeftOver> left = co_await launcher_->recover();
    std::vector<subagent::Recovered> out;
    for (agent_subagent::LeftOver& entry : left)
      out.push_back({std::move(entry.session), std::move(entry.worktree)});
    co_return out;
  }
  void reported(std::vector<std::string> sessions) override { launcher_->mark_reported(sessions); }
  std::string describe_worktree(const halyard_protocol::Worktree& worktree) const override {
    return agent_tool::subagent::describe_worktree(worktree);
  }
  bool owns(std::string_view owner, std::string_view job_id) const override {
    return launcher_->owns(owner, job_id);
  }
  int32_t started_by(std::string_view owner) const override { return launcher_->started_by(owner); }
  async::Async<void> close_owner(std::string owner) override {
    return launcher_->close_owner(std::move(owner));
  }
  bool pinned(std::string_view owner) const override { return launcher_->pinned(owner); }
  std::optional<Json> report(const std::string& session) const override {
    return launcher_->report(session);
  }

 private:
  std::shared_ptr<agent_subagent::Launcher> launcher_;
};

}  // namespace

// Joins the table with the report checks and keeps the table's order.
std::vector<subagent::Kind> subagent_kinds() {
  std::vector<subagent::Kind> kinds;
  for (const SubagentKindSpec& spec : subagent_kind_specs()) {
    subagent::ReportCheck check;
    if (spec.name == "explore") {
      check = report_check<agent_explore::ExploreReport>(&agent_explore::ExploreReport::parse);
    } else if (spec.name == "review") {
      // The same parser as the goal gate uses, so a review started as a tool is held to the same
      // validation rules as a goal audit.
      check = report_check<agent_review::ReviewReport>(&parse_audit_report);
    } else {
      // The last branch takes every remaining name, so a kind added to the table would be checked
      // as a worker report until it gets a branch of its own.
      check =
          report_check<agent_worker::WorkerReport>(&agent_worker::WorkerReport::parse_validated);
    }
    kinds.push_back(
        {spec.name, spec.max_steps, std::move(check), spec.takes_instructions, spec.changes_code});
  }
  return kinds;
}

std::shared_ptr<subagent::Launcher> tool_launcher(
    std::shared_ptr<agent_subagent::Launcher> launcher) {
  return std::make_shared<ToolLauncher>(std::move(launcher));
}

subagent::Subagents subagents(agent_subagent::Spawner spawn, std::string executable,
                              deepseek::Model model, std::string api_key,
                              std::optional<std::string> api_url,
                              std::optional<std::string> checkout,
                              agent_subrun::ChildSession child_session, std::string results_dir,
                              std::function<agent_session::Session()> current_session) {
  const setup::WorkflowLaunch launch = setup::workflow_launch(executable);
  std::vector<std::string> base_args = child_base_arguments(launch, model, api_url);
  subagent::Subagents out;
  // The key goes to the child on a descriptor of its own, never in its environment or on its
  // command line.
  async::process::Handover key = child_key_handover(model, std::move(api_key));
  // The captures are held by value because the factory is called after this function has returned.
  // It copies them into each launcher instead of moving them, so it can be called more than once.
  out.make_launcher =
      [spawn = std::move(spawn), child_session = std::move(child_session), program = launch.program,
       base_args = std::move(base_args), checkout = std::move(checkout), key = std::move(key),
       results_dir = std::move(results_dir)](std::shared_ptr<agent_tool::bgjobs::JobRuntime> jobs)
      -> std::shared_ptr<subagent::Launcher> {
    // The cast gives null for any other kind of runtime, so callers of make_launcher must be ready
    // for a null launcher.
    auto runtime = std::dynamic_pointer_cast<agent_tool::bgjobs::BgJobRuntime>(jobs);
    // Children are processes: a runtime without them (the tests' in-memory one) starts none.
    if (!runtime) return nullptr;
    // Default limits: 16 live children, 4 running workers, and 10000 ms each for the stop grace
    // and for writing a request.
    const LauncherLimits limits;
    auto launcher = std::make_shared<agent_subagent::Launcher>(
        spawn, std::move(runtime), child_session, program, base_args, checkout,
        std::map<std::string, std::string>{}, results_dir, limits.live_children,
        limits.running_workers, limits.stop_grace_ms, limits.request_write_timeout_ms);
    // The key is a field set after construction. It has to be in place before the launcher is
    // wrapped and returned, since a child started without it would get no key.
    launcher->key = key;
    return tool_launcher(std::move(launcher));
  };
  out.kinds = subagent_kinds();
  // Calls current_session on every read, so a goal set after the host was built still shows up in
  // the context.
  out.audit_context = [current_session = std::move(current_session)]() {
    return audit_context(current_session());
  };
  return out;
}

}  // namespace internal::halyard::execution
