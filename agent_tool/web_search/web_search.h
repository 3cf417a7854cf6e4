// The web_search tool: one request to an Anthropic-compatible messages endpoint that asks the
// service's model to run its server-side web search, and the renderings of what it found.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tool/agent_tool.h"
#include "async/async.h"
#include "x/json.h"

namespace agent_tool::web_search {

// The API base of the default service; "/messages" is appended to whichever base is used.
inline constexpr std::string_view default_base_url = "https://api.deepseek.com/anthropic/v1";
inline constexpr std::string_view default_model = "deepseek-flash";

struct SearchSettings {
  std::string api_key;
  std::string base_url = std::string(default_base_url);
  std::string model = std::string(default_model);
  int64_t max_results = 8;
  int64_t max_uses = 5;
  int64_t max_tokens = 4096;
  int64_t timeout_ms = 120000;
};

struct WebSource {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> snippet;
  std::optional<std::string> published_at;
};

struct SearchOutcome {
  std::vector<WebSource> sources;
  bool truncated = false;

  x::json::Json to_data() const;
};

// A search that did not produce an outcome; what() is the message itself.
class SearchFailure : public std::runtime_error {
 public:
  explicit SearchFailure(const std::string& message) : std::runtime_error(message) {}
};

// The JSON text of the request body for a query.
std::string request_body(const SearchSettings& settings, std::string_view query);

// One request, no retry, under the settings' deadline. Raises SearchFailure, the transport's own
// failures, or x::utf::InvalidUtf8 for a body that is not UTF-8; cancellation passes through.
async::Async<SearchOutcome> perform_search(SearchSettings settings, std::string query);

SearchOutcome parse_search_response(const x::json::Json& reply, int64_t max_results);
std::string error_detail(std::string_view body);

std::string format_output(const SearchOutcome& outcome);
std::string host_label(std::string_view url);
std::string markdown_label(std::string_view label);
std::string success_brief(std::string_view query, int64_t source_count);
std::string failure_brief(std::string_view query);

async::Async<ToolAction> execute(SearchSettings settings, x::json::Json arguments);

// The tool record; the executor keeps the settings.
AgentToolDefinition definition(SearchSettings settings);

}  // namespace agent_tool::web_search
