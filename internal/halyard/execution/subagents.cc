#include "internal/halyard/execution/subagents.h"

#include "agent_session/goal.h"

namespace internal::halyard::execution {

std::string provider_key_variable(const deepseek::Model& model) {
  switch (model.family()) {
    case deepseek::ModelFamily::DeepSeek:
      return "DEEPSEEK";
    case deepseek::ModelFamily::Kimi:
      return "KIMI";
    case deepseek::ModelFamily::Glm:
      return "GLM";
  }
  return "DEEPSEEK";
}

std::vector<std::string> child_base_arguments(const setup::WorkflowLaunch& launch,
                                              const deepseek::Model& model,
                                              const std::optional<std::string>& api_url) {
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

std::vector<std::pair<std::string, std::string>> child_environment(const deepseek::Model& model,
                                                                   std::string chat_api_key) {
  return {{provider_key_variable(model), std::move(chat_api_key)}};
}

std::string subagent_results_dir(std::string_view scratch_dir) {
  return std::string(scratch_dir) + "/subagent-results";
}

std::vector<SubagentKindSpec> subagent_kind_specs() {
  return {
      {"explore", 300, true, false}, {"review", 120, false, false}, {"worker", 300, false, true}};
}

x::json::Json audit_context(const agent_session::Session& session) {
  const std::optional<agent_session::StandingGoal> goal = session.current_goal();
  if (!goal) return x::json::Json(nullptr);
  x::json::Json context = x::json::Json::object({{"goal", goal->objective}});
  if (const std::optional<agent_session::GoalBaseline> baseline = session.current_goal_baseline()) {
    context.as_object().set("sha", baseline->sha);
    context.as_object().set("dirty", baseline->dirty);
  }
  return context;
}

}  // namespace internal::halyard::execution
