/*
 * Audits a goal that the model reports as met by running a review child process and reducing its
 * result to one text. build_goal_met_gate stores the settings once and returns a callable; each
 * call runs audit_goal, which builds the command line, the JSON input and the key handover, then
 * awaits the subrun. parse_audit_report is handed to the subrun as its check, so a report that
 * decodes but breaks the validation rules counts as rejected. An accepted report comes back as its
 * digest, and every other end becomes the unavailable notice.
 */
#include "internal/halyard/execution/review_gate.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "agent_subrun/subrun.h"
#include "agent_tool/agent_tool.h"
#include "agent_tool/internal/script_env/script_env.h"
#include "internal/halyard/execution/subagents.h"

namespace internal::halyard::execution {

std::vector<std::string> review_child_arguments(const setup::WorkflowLaunch& launch,
                                                const deepseek::Model& model,
                                                const std::optional<std::string>& api_url) {
  // The prefix has to stay in front: when the launch program is a runner, the prefix names what it
  // runs, and "run" must follow that. The program itself is not in this list.
  std::vector<std::string> args = launch.prefix;
  for (std::string_view word :
       {std::string_view("run"), std::string_view("--input-format"), std::string_view("json"),
        std::string_view("--cancel-on-stdin-eof"), std::string_view("--kind"),
        std::string_view("review"), std::string_view("--result-file"), result_file_placeholder,
        std::string_view("--model")}) {
    args.emplace_back(word);
  }
  args.emplace_back(model.to_string());
  // This step limit belongs to the gate alone; the review row in subagent_kind_specs has its own,
  // 120.
  args.emplace_back("--max-steps");
  args.emplace_back("100");
  if (api_url) {
    args.emplace_back("--api-url");
    args.push_back(*api_url);
  }
  return args;
}

x::json::Json review_subrun_input(std::string_view objective,
                                  const std::optional<agent_session::GoalBaseline>& baseline) {
  x::json::Json input = x::json::Json::object({{"goal", std::string(objective)}});
  if (baseline) {
    // Both baseline fields are set together or not at all, so a reader that finds "sha" also finds
    // "dirty".
    input.as_object().set("sha", baseline->sha);
    input.as_object().set("dirty", baseline->dirty);
  }
  return input;
}

std::string review_label(std::string_view objective) {
  // A longer objective is cut and marked: 60 letters give the first 48 and an ellipsis.
  return agent_tool::brief_line(objective, 48);
}

std::string review_unavailable_notice(std::string_view terminal) {
  return "[review] unavailable (" + agent_tool::brief_line(terminal, 200) +
         ") \u2014 treat the met claim as unaudited.";
}

std::optional<std::string> audit_rejection(const std::vector<std::string>& problems) {
  if (problems.empty()) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) text += "; ";
    text += problems[i];
  }
  return text;
}

std::variant<agent_review::ReviewReport, std::string> parse_audit_report(
    const x::json::Json& report) {
  // Two kinds of failure share the string alternative: a decoder message passes through unchanged,
  // while validation problems are joined by audit_rejection. Validation needs a decoded report, so
  // it runs on the first alternative only.
  std::variant<agent_review::ReviewReport, std::string> parsed =
      agent_review::ReviewReport::parse(report);
  if (const auto* decoded = std::get_if<agent_review::ReviewReport>(&parsed)) {
    if (std::optional<std::string> rejection =
            audit_rejection(agent_review::ReviewReport::validate(*decoded))) {
      return *rejection;
    }
  }
  return parsed;
}

namespace {

// What one gate keeps between calls. It is shared as const, so calls that overlap can read it
// without changing each other's values.
struct GoalGateSettings {
  std::string executable;
  deepseek::Model model = deepseek::Model::DeepSeek(deepseek::DsVariant::Flash);
  // Reaches the review child only on an inherited descriptor, under the provider's key variable.
  std::string api_key;
  std::optional<std::string> api_url;
  std::string working_directory;
  int64_t deadline_ms = default_review_deadline_ms;
  // Absent when the host keeps no session store: the child then records no session.
  std::optional<agent_subrun::ChildSession> child_session;
};

// The settings pointer is taken by value so that the coroutine frame owns a share of it and the
// settings outlive each suspension, even if the gate itself is destroyed meanwhile.
async::Async<std::optional<std::string>> audit_goal(
    std::shared_ptr<const GoalGateSettings> settings, std::string objective,
    std::optional<agent_session::GoalBaseline> baseline) {
  const setup::WorkflowLaunch launch = setup::workflow_launch(settings->executable);
  std::vector<std::string> args =
      review_child_arguments(launch, settings->model, settings->api_url);
  x::json::Json input = review_subrun_input(objective, baseline);
  std::function<std::variant<agent_review::ReviewReport, std::string>(const x::json::Json&)> check =
      parse_audit_report;
  // The child gets only its own model's key, as the launcher's children do, and on a descriptor
  // of its own: its environment is readable by other processes while it starts, and the
  // parent's other providers' keys stay with the parent.
  std::map<std::string, std::string> env;
  for (auto& [name, value] : agent_tool::internal::script_env::script_environment())
    env.emplace(std::move(name), std::move(value));
  // The key is copied out of the shared settings, not moved, because a later call of the same gate
  // needs it again.
  async::process::Handover key = child_key_handover(settings->model, settings->api_key);
  std::string program = launch.program;
  std::string label = review_label(objective);
  std::optional<std::string> cwd = settings->working_directory;
  std::optional<agent_subrun::ChildSession> child_session = settings->child_session;
  std::optional<std::map<std::string, std::string>> child_env = std::move(env);
  std::optional<agent_subrun::EventSink> events;
  // The subrun takes 32 bits. The default 900000 passes unchanged, while 3000000000 would wrap in
  // a plain cast and is capped at 2147483647 instead.
  const int32_t deadline = static_cast<int32_t>(
      std::min<int64_t>(settings->deadline_ms, std::numeric_limits<int32_t>::max()));
  agent_subrun::SubrunResult<agent_review::ReviewReport> result =
      co_await agent_subrun::run_subrun<agent_review::ReviewReport>(
          std::move(program), std::move(args), std::move(input), std::move(check), deadline,
          "review", std::move(label), std::move(cwd), std::move(child_session),
          std::move(child_env), std::move(events), std::move(key));
  // The presence of a report decides the outcome; the terminal state is read only when there is
  // none.
  if (result.report) co_return agent_review::ReviewReport::digest(*result.report);
  co_return review_unavailable_notice(result.terminal.to_repr());
}

}  // namespace

agent::GoalMetGate build_goal_met_gate(std::string executable, deepseek::Model model,
                                       std::string api_key, std::optional<std::string> api_url,
                                       std::string working_directory,
                                       std::optional<int64_t> deadline_ms,
                                       std::optional<agent_subrun::ChildSession> child_session) {
  auto shared = std::make_shared<const GoalGateSettings>(
      GoalGateSettings{std::move(executable), model, std::move(api_key), std::move(api_url),
                       std::move(working_directory),
                       deadline_ms.value_or(default_review_deadline_ms), std::move(child_session)});
  // The lambda is no coroutine itself: it passes its own share of the settings to audit_goal, so
  // the returned task does not depend on the lambda's lifetime.
  return [shared](std::string objective, std::optional<agent_session::GoalBaseline> baseline) {
    return audit_goal(shared, std::move(objective), std::move(baseline));
  };
}

}  // namespace internal::halyard::execution
