#include "internal/halyard/execution/review_gate.h"

#include "agent_tool/agent_tool.h"

namespace internal::halyard::execution {

std::vector<std::string> review_child_arguments(const setup::WorkflowLaunch& launch,
                                                const deepseek::Model& model,
                                                const std::optional<std::string>& api_url) {
  std::vector<std::string> args = launch.prefix;
  for (std::string_view word :
       {std::string_view("run"), std::string_view("--input-format"), std::string_view("json"),
        std::string_view("--cancel-on-stdin-eof"), std::string_view("--kind"),
        std::string_view("review"), std::string_view("--result-file"), result_file_placeholder,
        std::string_view("--model")}) {
    args.emplace_back(word);
  }
  args.emplace_back(model.to_string());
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
    input.as_object().set("sha", baseline->sha);
    input.as_object().set("dirty", baseline->dirty);
  }
  return input;
}

std::string review_label(std::string_view objective) {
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

}  // namespace internal::halyard::execution
