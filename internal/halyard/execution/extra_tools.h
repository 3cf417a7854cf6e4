// The host's extra tools: the tools of the configured MCP servers, then web_search when a key
// applies to it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent_tool/agent_tool.h"
#include "agent_tool/web_search/web_search.h"
#include "async/async.h"
#include "async/task_group.h"
#include "deepseek/model.h"
#include "x/json.h"

namespace internal::halyard::execution {

inline constexpr std::string_view mcp_client_name = "halyard";
inline constexpr std::string_view mcp_client_version = "0.2.2";
inline constexpr int32_t mcp_connect_timeout_ms = 30000;
inline constexpr size_t mcp_config_max_depth = 1024;

// The key web_search may use: none with an API base override; the chat key for a DeepSeek
// model; otherwise the DeepSeek key when one was given.
std::optional<std::string> web_search_api_key(const deepseek::Model& model,
                                              const std::string& chat_api_key,
                                              const std::optional<std::string>& api_url,
                                              const std::optional<std::string>& deepseek_api_key);
// The search settings of a run: the tool's defaults, with the key.
agent_tool::web_search::SearchSettings web_search_settings(std::string api_key);

// One MCP configuration file that could be read as UTF-8 and parsed as JSON.
struct McpConfigDocument {
  std::string path;
  x::json::Json document;
};
// Reads the files in order; a file that cannot be read or is not UTF-8 becomes
// mcp_config_unreadable, one that is not JSON mcp_config_invalid, and the others go on. Raises
// only cancellation.
async::Async<std::vector<McpConfigDocument>> read_mcp_config_documents(
    std::vector<std::string> paths);
// Emits mcp_config_invalid for a document the configuration decoder refused.
void report_invalid_mcp_config(const std::string& path, const std::string& error);
// Emits mcp_tools_registered for the tools built from `servers` servers.
void report_mcp_tools(int32_t servers, const std::vector<agent_tool::AgentToolDefinition>& tools);

// The tools of the servers of the configuration files: each file read, parsed and decoded (a bad
// one reported and skipped), the lists merged and the servers connected inside `group`, whose
// end closes the connections; mcp_tools_registered reports the result. Nothing at all for no
// paths or when no file could be decoded.
async::Async<std::vector<agent_tool::AgentToolDefinition>> resolve_mcp_tools(
    std::vector<std::string> paths, async::internal::task_group::GroupCore& group,
    std::optional<std::string> working_directory);

// The MCP tools of the configuration files, then web_search when a key applies.
async::Async<std::vector<agent_tool::AgentToolDefinition>> build_extra_tools(
    async::internal::task_group::GroupCore& group, deepseek::Model model, std::string chat_api_key,
    std::optional<std::string> working_directory, std::vector<std::string> mcp_config_paths,
    std::optional<std::string> deepseek_api_key, std::optional<std::string> api_url);

// The extra tools in the model's order: the MCP tools as given, then web_search when a key
// applies.
std::vector<agent_tool::AgentToolDefinition> extra_tools(
    std::vector<agent_tool::AgentToolDefinition> mcp_tools, const deepseek::Model& model,
    const std::string& chat_api_key, const std::optional<std::string>& api_url,
    const std::optional<std::string>& deepseek_api_key);

}  // namespace internal::halyard::execution
