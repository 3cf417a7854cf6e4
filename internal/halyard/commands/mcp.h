// `halyard mcp`: lists the configured MCP servers and the tools they offer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "async/async.h"
#include "cli/parser.h"
#include "mcp/config.h"
#include "x/json.h"

namespace internal::halyard::commands {

// The URL without its query, fragment and user information.
std::string redact_url(std::string_view url);

// The labels printed in parentheses after a server's name.
std::string stdio_server_label(std::string_view command, std::size_t arg_count);
std::string http_server_label(std::string_view url);

// The listing's lines, without their line feeds.
std::string mcp_heading(const std::vector<std::string>& paths, std::size_t server_count);
std::string mcp_server_line(std::string_view name, std::string_view label, std::size_t tool_count);
std::string mcp_tool_line(std::string_view tool_name, std::string_view description);

// Reads and parses each configuration file in order; the first that fails ends the reading
// with "cannot read <path>: <error>" or "invalid MCP configuration in <path>: <error>".
async::Async<std::vector<x::json::Json>> read_mcp_configs(std::vector<std::string> paths);

// The label of a configured server: its command and argument count, or its redacted URL.
std::string server_label(const mcp::config::McpServer& server);

async::Async<void> run_mcp_command(const cli::Matches& matches);

}  // namespace internal::halyard::commands
