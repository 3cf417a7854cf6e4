// The tools of the configured MCP servers as agent tools: each server connected in turn, its
// tools listed and bridged under bounded, unique names "mcp__<server>__<tool>", at most 100 in
// all, each call bounded in time and in the length of its text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent_tool/agent_tool.h"
#include "async/task_group.h"
#include "mcp/config.h"
#include "mcp/mcp.h"

namespace mcp::tools {

inline constexpr int32_t max_tools = 100;
inline constexpr int32_t max_name_units = 64;
inline constexpr int64_t max_description_chars = 1024;
inline constexpr std::size_t max_schema_units = 16'384;
inline constexpr int64_t max_result_chars = 50'000;
inline constexpr int32_t default_list_timeout_ms = 30'000;
inline constexpr int32_t handshake_timeout_ms = 30'000;
inline constexpr int32_t call_timeout_ms = 120'000;

using Grouped = std::vector<std::pair<std::string, std::vector<agent_tool::AgentToolDefinition>>>;

std::string sanitize_segment(std::string_view text);
// The first `max` UTF-16 units, a surrogate pair never split.
std::string cap_name(std::string_view text, int64_t max = max_name_units);
std::string tool_name(std::string_view server, std::string_view tool);
// The first `max` code points, and whether anything was left out.
std::pair<std::string, bool> cap_chars(std::string_view text, int64_t max);
std::string uniquify(const std::set<std::string>& given, const std::string& name);

// Calls the tool with the call time-out; never raises anything but Cancelled.
async::Async<agent_tool::ToolAction> call_tool(std::shared_ptr<McpClient> client, std::string name,
                                               Json arguments);
agent_tool::AgentToolDefinition bridge_tool(const std::string& server,
                                            std::shared_ptr<McpClient> client, const McpTool& tool);
// Lists the server's tools and bridges them, dropping repeated names; raises what listing raises.
async::Async<std::vector<agent_tool::AgentToolDefinition>> tools_for_client(
    std::string server, std::shared_ptr<McpClient> client);
// The server's bridged tools; none on any failure, which is reported as an event.
async::Async<std::vector<agent_tool::AgentToolDefinition>> connect_server(
    async::internal::task_group::GroupCore& group, config::McpServer server,
    std::string client_name, std::string client_version, std::optional<std::string> cwd,
    int32_t list_timeout_ms);

async::Async<Grouped> build_grouped_into(async::internal::task_group::GroupCore& group,
                                         std::vector<config::McpServer> servers,
                                         std::string client_name, std::string client_version,
                                         std::optional<std::string> cwd,
                                         int32_t list_timeout_ms = default_list_timeout_ms);
async::Async<std::vector<agent_tool::AgentToolDefinition>> build_into(
    async::internal::task_group::GroupCore& group, std::vector<config::McpServer> servers,
    std::string client_name, std::string client_version, std::optional<std::string> cwd,
    int32_t list_timeout_ms = default_list_timeout_ms);

// The connections' background tasks and child processes live in `group`.
template <class X>
async::Async<Grouped> build_grouped(async::TaskGroup<X>& group,
                                    std::vector<config::McpServer> servers, std::string client_name,
                                    std::string client_version, std::optional<std::string> cwd,
                                    int32_t list_timeout_ms = default_list_timeout_ms) {
  return build_grouped_into(group, std::move(servers), std::move(client_name),
                            std::move(client_version), std::move(cwd), list_timeout_ms);
}

template <class X>
async::Async<std::vector<agent_tool::AgentToolDefinition>> build(
    async::TaskGroup<X>& group, std::vector<config::McpServer> servers, std::string client_name,
    std::string client_version, std::optional<std::string> cwd,
    int32_t list_timeout_ms = default_list_timeout_ms) {
  return build_into(group, std::move(servers), std::move(client_name), std::move(client_version),
                    std::move(cwd), list_timeout_ms);
}

}  // namespace mcp::tools
