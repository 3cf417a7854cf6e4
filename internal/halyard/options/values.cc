#include "internal/halyard/options/values.h"

#include "async/http.h"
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

namespace {

// Why the endpoint cannot be used, judged by the rules the chat client splits it by; none for a
// usable one.
std::optional<std::string> api_url_problem(std::string_view url) {
  const std::string shape = "must be an http:// or https:// URL with a host";
  async::http::ResolvedUrl resolved;
  try {
    resolved = async::http::resolve_url(url);
  } catch (const async::http::URIParseError&) {
    return shape;
  }
  std::string_view authority = resolved.authority;
  // A bracketed IPv6 literal keeps its colons; elsewhere a colon starts the port.
  std::size_t host_end = authority.starts_with('[') ? authority.find(']') : authority.find(':');
  if (authority.starts_with('[')) {
    if (host_end == std::string_view::npos) return shape;
    ++host_end;
  }
  std::string_view host = authority.substr(0, host_end);
  if (host.empty() || host == "[]") return shape;
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return shape;
  }
  if (host_end >= authority.size()) return std::nullopt;
  if (authority[host_end] != ':') return shape;
  std::string_view port = authority.substr(host_end + 1);
  const std::string range = "must have a port from 1 to 65535";
  if (port.empty() || port.size() > 5) return range;
  int32_t number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return range;
    number = number * 10 + (c - '0');
  }
  if (number < 1 || number > 65535) return range;
  return std::nullopt;
}

void check_key_text(std::string_view key, std::string_view option) {
  if (key.find_first_of("\r\n") != std::string_view::npos) {
    throw x::Failure("--" + std::string(option) +
                     " must not contain a carriage return or line feed");
  }
}

}  // namespace

AgentSettings agent_settings(const cli::Matches& matches) {
  std::optional<std::string> model = matches.first("model");
  std::optional<std::string> thinking = matches.first("thinking");
  std::optional<std::string> api_url = matches.first("api-url");
  if (!model || !thinking || !api_url) throw x::Failure("missing parsed agent defaults");
  deepseek::Model parsed_model = deepseek::Model::parse(*model);
  deepseek::ThinkingMode parsed_thinking = deepseek::parse_thinking_mode(*thinking);
  std::string_view url = cli::trim(*api_url);
  std::optional<std::string> kept_url;
  if (!url.empty()) {
    if (std::optional<std::string> problem = api_url_problem(url)) {
      throw x::Failure("--api-url " + *problem + ", got: " + std::string(url));
    }
    kept_url = std::string(url);
  }
  return AgentSettings{parsed_model, parsed_thinking, std::move(kept_url)};
}

std::string chat_api_key(const cli::Matches& matches, const deepseek::Model& model) {
  std::optional<std::string_view> option = model.api_key_option(matches.values);
  std::optional<std::string> key = model.api_key(matches.values);
  if (!option || !key) {
    throw x::Failure("an API key is required for " + std::string(model.to_string()) +
                     ": pass --api-key or set " +
                     std::string(cli::provider_key_variable(model.family())));
  }
  check_key_text(*key, *option);
  return *key;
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
  std::string trimmed(cli::trim(*key));
  check_key_text(trimmed, "deepseek-api-key");
  return trimmed;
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
