/*
 * Lists the configured MCP servers with the tools found for each, and holds the helpers that shape
 * the lines of that listing. The configuration files are read, parsed and decoded one after
 * another, and the decoded lists are merged into one. The heading is written first; if there are
 * servers, their tools are then gathered inside a task group into one text, which goes out after
 * the group has ended. A file that cannot be read, parsed or decoded ends the command with an
 * x::Failure that names its path.
 */
#include "internal/halyard/commands/mcp.h"

#include <exception>
#include <utility>

#include "async/fs.h"
#include "async/stdio.h"
#include "async/task_group.h"
#include "cli/cli.h"
#include "internal/halyard/options/values.h"
#include "internal/halyard/setup/workspace_root.h"
#include "mcp/config.h"
#include "mcp/tools.h"
#include "x/failure.h"
#include "x/utf.h"

namespace internal::halyard::commands {

namespace {

// Caps paths and error texts. terminal_safe_line puts its ellipsis on top of the cap, so a path of
// 250 characters comes out as 200 and the ellipsis.
constexpr int32_t path_limit = 200;
constexpr int32_t name_limit = 72;
constexpr std::string_view execution_client_name = "halyard";
constexpr std::string_view execution_client_version = "0.2.2";

std::string display_path(std::string_view path) {
  return cli::terminal_safe_line(path, path_limit);
}

}  // namespace

std::string redact_url(std::string_view url) {
  // The query and fragment go first, so that an @ or a slash inside them cannot be mistaken for
  // the end of the user information or of the host.
  std::size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  std::size_t scheme_end = url.size() >= 3 ? url.find("://") : std::string_view::npos;
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  std::size_t at = rest.find('@');
  std::size_t slash = rest.find('/');
  // An @ ends user information only when it stands before the first slash. In
  // "user:pw@host:8443/mcp" it is at 7 and the slash at 17, so "host:8443/mcp" remains; in
  // "host/a@b" it is at 6, after the slash at 4, and belongs to the path.
  if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
    rest = rest.substr(at + 1);
  }
  if (scheme_end == std::string_view::npos) return std::string(rest);
  std::string redacted(url.substr(0, scheme_end));
  redacted += "://";
  redacted += rest;
  return redacted;
}

// Shows how many arguments there are and not their values, which therefore stay out of the
// listing.
std::string stdio_server_label(std::string_view command, std::size_t arg_count) {
  std::string label = "stdio: " + cli::terminal_safe_line(command, name_limit);
  if (arg_count > 0) label += " [" + std::to_string(arg_count) + " arg(s)]";
  return label;
}

std::string http_server_label(std::string_view url) {
  // Redaction has to come before shortening: a cut made first could drop the @ and leave part of
  // the user information in the label.
  return "http: " + cli::terminal_safe_line(redact_url(url), name_limit);
}

std::string mcp_heading(const std::vector<std::string>& paths, std::size_t server_count) {
  std::string heading;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) heading += ", ";
    heading += display_path(paths[i]);
  }
  if (server_count == 0) return heading + ": no servers configured";
  return heading + ": " + std::to_string(server_count) + " server(s)";
}

std::string mcp_server_line(std::string_view name, std::string_view label, std::size_t tool_count) {
  std::string line = "- " + cli::terminal_safe_line(name, name_limit) + " (";
  // The label goes in as it is, because both label builders have already put their variable part
  // through terminal_safe_line.
  line += label;
  line += "): ";
  if (tool_count == 0) return line + "no tools registered";
  return line + std::to_string(tool_count) + " tool(s)";
}

std::string mcp_tool_line(std::string_view tool_name, std::string_view description) {
  std::string line = "    ";
  line += tool_name;
  line += " \u2014 ";
  line += cli::terminal_safe_line(description, name_limit);
  return line;
}

async::Async<std::vector<x::json::Json>> read_mcp_configs(std::vector<std::string> paths) {
  std::vector<x::json::Json> documents;
  for (const std::string& path : paths) {
    std::string shown = display_path(path);
    std::string bytes;
    std::string read_failure;
    try {
      std::string read_path = path;
      bytes = co_await async::fs::read_file(std::move(read_path));
    } catch (const std::exception& failure) {
      read_failure = failure.what();
    }
    // A failed read and bytes that are not UTF-8 both end up in read_failure, so they share the
    // "cannot read" message and the parser is given only valid UTF-8.
    if (read_failure.empty()) {
      x::utf::Result checked = x::utf::validate_utf8(bytes);
      if (!checked.ok) read_failure = x::utf::InvalidUtf8(checked.position).what();
    }
    if (!read_failure.empty()) {
      throw x::Failure("cannot read " + shown + ": " +
                       cli::terminal_safe_line(read_failure, path_limit));
    }
    try {
      documents.push_back(x::json::parse(bytes, 1024));
    } catch (const std::exception& failure) {
      throw x::Failure("invalid MCP configuration in " + shown + ": " +
                       cli::terminal_safe_line(failure.what(), path_limit));
    }
  }
  co_return documents;
}

std::string server_label(const mcp::config::McpServer& server) {
  if (const auto* stdio = std::get_if<mcp::config::Stdio>(&server.value)) {
    return stdio_server_label(stdio->command, stdio->args.size());
  }
  // std::get throws std::bad_variant_access for anything but Http, so a further kind of server
  // needs its own branch above.
  return http_server_label(std::get<mcp::config::Http>(server.value).url);
}

async::Async<void> run_mcp_command(const cli::Matches& matches) {
  std::vector<std::string> paths = options::mcp_config_paths(matches);
  if (paths.empty()) {
    throw x::Failure("no MCP configuration: pass --mcp-config <file> (or HALYARD_MCP_CONFIG)");
  }
  std::optional<std::string> dir = matches.first("dir");
  std::string workspace_root = co_await setup::prepare_workspace_root(std::move(dir), false);
  // Each file is read, parsed and decoded before the next is read.
  mcp::config::Environment environment = mcp::config::process_environment();
  std::vector<std::vector<mcp::config::McpServer>> lists;
  for (const std::string& path : paths) {
    // One path in gives one document out, or an exception, which is why at(0) is enough below.
    std::vector<std::string> one{path};
    std::vector<x::json::Json> documents = co_await read_mcp_configs(std::move(one));
    try {
      lists.push_back(mcp::config::decode(documents.at(0), environment));
    } catch (const mcp::config::ConfigError& failure) {
      throw x::Failure("invalid MCP configuration in " + display_path(path) + ": " +
                       cli::terminal_safe_line(failure.what(), path_limit));
    }
  }
  std::vector<mcp::config::McpServer> servers = mcp::config::merge(lists);
  // Counts the servers after merging, across all files. Written before build_grouped runs, so the
  // heading appears even if gathering the tools takes long or fails.
  std::string heading = mcp_heading(paths, servers.size()) + "\n";
  co_await async::stdio::stdout.write(std::string_view(heading));
  if (servers.empty()) co_return;
  std::string output;
  std::vector<std::string> labels;
  for (const mcp::config::McpServer& server : servers)
    labels.push_back(server_label(server));
  // Captures locals of this coroutine by reference, which holds because the group is awaited below
  // before they go away.
  auto list = [&servers, &labels, &output,
               &workspace_root](async::TaskGroup<>& group) -> async::Async<void> {
    std::vector<mcp::config::McpServer> listed = servers;
    std::string name(execution_client_name);
    std::string version(execution_client_version);
    mcp::tools::Grouped grouped = co_await mcp::tools::build_grouped(
        group, std::move(listed), std::move(name), std::move(version), workspace_root);
    for (std::size_t i = 0; i < grouped.size(); ++i) {
      const auto& [server, tools] = grouped[i];
      // Pairs by position: labels follow the order of servers, so this relies on build_grouped
      // returning its groups in that same order.
      output += mcp_server_line(server, labels[i], tools.size()) + "\n";
      for (const agent_tool::AgentToolDefinition& tool : tools)
        output += mcp_tool_line(tool.name, tool.description) + "\n";
    }
    group.return_immediately();
  };
  co_await async::with_task_group(std::move(list));
  co_await async::stdio::stdout.write(std::string_view(output));
}

}  // namespace internal::halyard::commands
