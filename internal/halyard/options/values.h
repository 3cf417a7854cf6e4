// Typed readers of the parsed command line, shared by every subcommand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/parser.h"
#include "deepseek/model.h"

namespace internal::halyard::options {

// The first value of `name` read with cli::parse_positive_int under the label "--<name>".
std::optional<int32_t> optional_positive_int(const cli::Matches& matches, std::string_view name);

struct RetryOverrides {
  std::optional<int32_t> attempts;
  std::optional<int32_t> backoff_ms;
};
RetryOverrides retry_overrides(const cli::Matches& matches);

std::optional<int32_t> max_steps(const cli::Matches& matches);
std::optional<int32_t> review_deadline_ms(const cli::Matches& matches);
bool review_gate_enabled(const cli::Matches& matches);
// The value of `name` was given on the command line.
bool explicitly_provided(const cli::Matches& matches, std::string_view name);

struct AgentSettings {
  deepseek::Model model;
  deepseek::ThinkingMode thinking;
  std::optional<std::string> api_url;
};
// Raises "--api-url must be ..." for an endpoint that is not an http:// or https:// URL with a
// host and a port from 1 to 65535, before any request could fail or be retried on it.
AgentSettings agent_settings(const cli::Matches& matches);
// The key of the model's provider (Model::api_key). Raises "an API key is required for <model>:
// pass --api-key or set <variable>" without one, naming the variable the provider's key option
// falls back to, and "--<option> must not contain a carriage return or line
// feed" for a key that could not be sent in a header.
std::string chat_api_key(const cli::Matches& matches, const deepseek::Model& model);

// The --mcp-config values without the empty ones.
std::vector<std::string> mcp_config_paths(const cli::Matches& matches);
// The trimmed --deepseek-api-key, with the line-break check of chat_api_key.
std::optional<std::string> deepseek_api_key(const cli::Matches& matches);
// The task words joined and trimmed; raises "task description is required for agent runs".
std::string task_text(const cli::Matches& matches);

}  // namespace internal::halyard::options
