/*
 * Turns MCP configuration paths and API keys into tool definitions. build_extra_tools first has
 * resolve_mcp_tools read, decode and merge the files and connect the servers, then has extra_tools
 * append web_search if web_search_api_key yields a key. A file that is unreadable, malformed or
 * refused by the decoder is reported as an event and left out, while the others go on. The
 * connections live in the caller's group, so that group must stay open for as long as the tools
 * are used.
 */
#include "internal/halyard/execution/extra_tools.h"

#include "async/fs.h"
#include "halyard_protocol/emit.h"
#include "mcp/config.h"
#include "mcp/tools.h"
#include "x/utf.h"

namespace internal::halyard::execution {

using halyard_protocol::Event;

std::optional<std::string> web_search_api_key(const deepseek::Model& model,
                                              const std::string& chat_api_key,
                                              const std::optional<std::string>& api_url,
                                              const std::optional<std::string>& deepseek_api_key) {
  // Tested first, so an override beats both keys: even with a DeepSeek key given, the result is
  // nullopt. web_search_settings sets its own base URL and takes no override.
  if (api_url) return std::nullopt;
  if (model.family() == deepseek::ModelFamily::DeepSeek) return chat_api_key;
  return deepseek_api_key;
}

agent_tool::web_search::SearchSettings web_search_settings(std::string api_key) {
  agent_tool::web_search::SearchSettings settings;
  settings.api_key = std::move(api_key);
  settings.base_url = agent_tool::web_search::default_base_url;
  settings.model = "deepseek-flash";
  settings.max_results = 8;
  settings.max_uses = 5;
  settings.max_tokens = 4096;
  settings.timeout_ms = 120000;
  return settings;
}

async::Async<std::vector<McpConfigDocument>> read_mcp_config_documents(
    std::vector<std::string> paths) {
  std::vector<McpConfigDocument> documents;
  for (std::string& path : paths) {
    // Doubles as the success flag: without a value after the try block, the file is reported as
    // unreadable.
    std::optional<std::string> text;
    std::string failure;
    try {
      text = co_await async::fs::read_file(path);
      const x::utf::Result valid = x::utf::validate_utf8(*text);
      // Thrown so that bad encoding shares the handler and the event of a failed read.
      if (!valid.ok) throw x::utf::InvalidUtf8(valid.position);
    } catch (const std::exception& error) {
      // The text is already set when the UTF-8 check throws; without this reset the bad bytes
      // would go on to the parser.
      text.reset();
      failure = error.what();
    }
    if (!text) {
      halyard_protocol::emit::emit(Event::McpConfigUnreadable{path, failure});
      continue;
    }
    try {
      // The depth limit turns extreme nesting into an ordinary parse error: 1100 nested arrays
      // exceed 1024, so the file is reported as invalid.
      x::json::Json document = x::json::parse(*text, mcp_config_max_depth);
      // The path is moved out only after parsing has succeeded, because the handler below needs it
      // for its report.
      documents.push_back({std::move(path), std::move(document)});
    } catch (const std::exception& error) {
      report_invalid_mcp_config(path, error.what());
    }
  }
  co_return documents;
}

void report_invalid_mcp_config(const std::string& path, const std::string& error) {
  halyard_protocol::emit::emit(Event::McpConfigInvalid{path, error});
}

void report_mcp_tools(int32_t servers, const std::vector<agent_tool::AgentToolDefinition>& tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const agent_tool::AgentToolDefinition& tool : tools)
    names.push_back(tool.name);
  halyard_protocol::emit::emit(
      Event::McpToolsRegistered{servers, static_cast<int32_t>(tools.size()), std::move(names)});
}

std::vector<agent_tool::AgentToolDefinition> extra_tools(
    std::vector<agent_tool::AgentToolDefinition> mcp_tools, const deepseek::Model& model,
    const std::string& chat_api_key, const std::optional<std::string>& api_url,
    const std::optional<std::string>& deepseek_api_key) {
  std::optional<std::string> key =
      web_search_api_key(model, chat_api_key, api_url, deepseek_api_key);
  // The list was taken by value, so it is extended in place and the MCP tools keep their order in
  // front.
  if (key) mcp_tools.push_back(agent_tool::web_search::definition(web_search_settings(*key)));
  return mcp_tools;
}

async::Async<std::vector<agent_tool::AgentToolDefinition>> resolve_mcp_tools(
    std::vector<std::string> paths, async::internal::task_group::GroupCore& group,
    std::optional<std::string> working_directory) {
  if (paths.empty()) co_return std::vector<agent_tool::AgentToolDefinition>{};
  std::vector<McpConfigDocument> documents = co_await read_mcp_config_documents(std::move(paths));
  // Read once, so each document is decoded against the same environment.
  mcp::config::Environment environment = mcp::config::process_environment();
  std::vector<std::vector<mcp::config::McpServer>> lists;
  for (const McpConfigDocument& document : documents) {
    try {
      lists.push_back(mcp::config::decode(document.document, environment));
    } catch (const mcp::config::ConfigError& error) {
      report_invalid_mcp_config(document.path, error.what());
    }
  }
  // Tests for lists, not servers: a document that decodes to no servers still adds an empty list
  // and so goes on to the report.
  if (lists.empty()) co_return std::vector<agent_tool::AgentToolDefinition>{};
  std::vector<mcp::config::McpServer> servers = mcp::config::merge(lists);
  // Counted before the list is moved into build_into, since its size cannot be relied on
  // afterwards.
  int32_t server_count = static_cast<int32_t>(servers.size());
  std::string name(mcp_client_name);
  std::string version(mcp_client_version);
  std::vector<agent_tool::AgentToolDefinition> tools = co_await mcp::tools::build_into(
      group, std::move(servers), std::move(name), std::move(version), std::move(working_directory),
      mcp_connect_timeout_ms);
  report_mcp_tools(server_count, tools);
  co_return tools;
}

// The parameters other than the group are taken by value, so the coroutine owns them across its
// suspension while the servers connect.
async::Async<std::vector<agent_tool::AgentToolDefinition>> build_extra_tools(
    async::internal::task_group::GroupCore& group, deepseek::Model model, std::string chat_api_key,
    std::optional<std::string> working_directory, std::vector<std::string> mcp_config_paths,
    std::optional<std::string> deepseek_api_key, std::optional<std::string> api_url) {
  std::vector<agent_tool::AgentToolDefinition> mcp_tools =
      co_await resolve_mcp_tools(std::move(mcp_config_paths), group, std::move(working_directory));
  co_return extra_tools(std::move(mcp_tools), model, chat_api_key, api_url, deepseek_api_key);
}

}  // namespace internal::halyard::execution
