#include "internal/halyard/options/values.h"

#include "cli/cli.h"
#include "x/failure.h"

namespace internal::halyard::options {

std::optional<int32_t> optional_positive_int(const cli::Matches& matches, std::string_view name) {
  std::optional<std::string> value = matches.first(name);
  if (!value) return std::nullopt;
  return cli::parse_positive_int(*value, "--" + std::string(name));
}

RetryOverrides retry_overrides(const cli::Matches& matches) {
  RetryOverrides overrides;
  overrides.attempts = optional_positive_int(matches, "retry-attempts");
  overrides.backoff_ms = optional_positive_int(matches, "retry-backoff-ms");
  return overrides;
}

std::optional<int32_t> max_steps(const cli::Matches& matches) {
  return optional_positive_int(matches, "max-steps");
}

std::optional<int32_t> review_deadline_ms(const cli::Matches& matches) {
  return optional_positive_int(matches, "review-deadline");
}

bool review_gate_enabled(const cli::Matches& matches) {
  return matches.flag("review-gate");
}

bool explicitly_provided(const cli::Matches& matches, std::string_view name) {
  return matches.source(name) == cli::ValueSource::CommandLine;
}

AgentSettings agent_settings(const cli::Matches& matches) {
  std::optional<std::string> model = matches.first("model");
  std::optional<std::string> thinking = matches.first("thinking");
  std::optional<std::string> api_url = matches.first("api-url");
  if (!model || !thinking || !api_url) throw x::Failure("missing parsed agent defaults");
  deepseek::Model parsed_model = deepseek::Model::parse(*model);
  deepseek::ThinkingMode parsed_thinking = deepseek::parse_thinking_mode(*thinking);
  std::string_view url = cli::trim(*api_url);
  std::optional<std::string> kept_url;
  if (!url.empty()) kept_url = std::string(url);
  return AgentSettings{parsed_model, parsed_thinking, std::move(kept_url)};
}

std::vector<std::string> mcp_config_paths(const cli::Matches& matches) {
  std::vector<std::string> paths;
  if (const std::vector<std::string>* values = matches.get("mcp-config")) {
    for (const std::string& value : *values) {
      if (!value.empty()) paths.push_back(value);
    }
  }
  return paths;
}

std::optional<std::string> deepseek_api_key(const cli::Matches& matches) {
  std::optional<std::string> key = matches.first("deepseek-api-key");
  if (!key || cli::is_blank(*key)) return std::nullopt;
  return std::string(cli::trim(*key));
}

std::string task_text(const cli::Matches& matches) {
  std::string joined;
  if (const std::vector<std::string>* words = matches.get("task")) {
    for (std::size_t i = 0; i < words->size(); ++i) {
      if (i > 0) joined += ' ';
      joined += (*words)[i];
    }
  }
  std::string text(cli::trim(joined));
  if (text.empty()) throw x::Failure("task description is required for agent runs");
  return text;
}

}  // namespace internal::halyard::options
