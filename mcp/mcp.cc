/*
 * Decodes the JSON answers of an MCP server into plain structs and runs the session requests that
 * produce them. Each `McpClient` coroutine builds its params, awaits the JSON-RPC client and
 * passes the result to a decoder. Decoders throw McpError when a member they can't do without is
 * absent or has the wrong type, and fall back to a default for the rest. `initialize` comes first
 * in a session, since it settles the protocol version and tells the server that the client is
 * ready.
 */
#include "mcp/mcp.h"

#include <utility>

namespace mcp {

bool is_supported_version(std::string_view version) {
  return version == "2025-11-25" || version == "2025-06-18" || version == "2025-03-26" ||
         version == "2024-11-05";
}

// Treats a member of the wrong type like an absent one. Callers decide what that means: required
// members throw, optional ones take a default.
std::optional<std::string> optional_string(const Json& value, std::string_view member) {
  const Json* found = value.find(member);
  if (found && found->is_string()) return found->as_string();
  return std::nullopt;
}

InitializeResult decode_initialize_result(const Json& result) {
  std::optional<std::string> version = optional_string(result, "protocolVersion");
  if (!version) throw McpError("initialize result is missing a string `protocolVersion`");
  InitializeResult decoded;
  decoded.protocol_version = std::move(*version);
  if (const Json* info = result.find("serverInfo")) {
    decoded.server_name = optional_string(*info, "name").value_or("");
    decoded.server_version = optional_string(*info, "version").value_or("");
  }
  decoded.instructions = optional_string(result, "instructions");
  return decoded;
}

McpTool decode_tool(const Json& entry) {
  std::optional<std::string> name = optional_string(entry, "name");
  if (!name) throw McpError("tool entry is missing a string `name`");
  McpTool tool;
  tool.name = std::move(*name);
  tool.description = optional_string(entry, "description").value_or("");
  // A schema that is present is kept as it is, even when it is JSON null; the bare object schema
  // stands in just for an absent member.
  if (const Json* schema = entry.find("inputSchema")) {
    tool.input_schema = *schema;
  } else {
    tool.input_schema = Json::object({{"type", "object"}});
  }
  return tool;
}

// One tool without a string name throws and so rejects the whole page.
ToolsPage decode_tools_page(const Json& result) {
  const Json* tools = result.find("tools");
  if (!tools || !tools->is_array()) throw McpError("tools/list result is missing a `tools` array");
  ToolsPage page;
  for (const Json& entry : tools->as_array())
    page.tools.push_back(decode_tool(entry));
  // An empty string still counts as a cursor; a missing or non-string `nextCursor` means this is
  // the last page.
  page.next_cursor = optional_string(result, "nextCursor");
  return page;
}

ContentBlock decode_content_block(const Json& block) {
  std::optional<std::string> type = optional_string(block, "type");
  if (!type) throw McpError("content block is missing a string `type`");
  if (*type == "text") {
    // A known type lacking its payload becomes Unsupported under its own name instead of failing
    // the result, so the other blocks still reach the caller.
    if (std::optional<std::string> text = optional_string(block, "text"))
      return ContentBlock{ContentBlock::Text{std::move(*text)}};
    return ContentBlock{ContentBlock::Unsupported{"text"}};
  }
  if (*type == "image") {
    return ContentBlock{ContentBlock::Image{optional_string(block, "mimeType").value_or("")}};
  }
  if (*type == "resource") {
    const Json* resource = block.find("resource");
    if (!resource) return ContentBlock{ContentBlock::Unsupported{"resource"}};
    return ContentBlock{ContentBlock::Resource{optional_string(*resource, "uri").value_or(""),
                                               optional_string(*resource, "text")}};
  }
  // Type names match by exact case, so "Text" ends up here along with kinds such as "audio".
  return ContentBlock{ContentBlock::Unsupported{std::move(*type)}};
}

CallToolResult decode_call_result(const Json& result) {
  CallToolResult decoded;
  // A missing `content`, or one that isn't an array, counts as no blocks.
  if (const Json* content = result.find("content"); content && content->is_array()) {
    for (const Json& block : content->as_array())
      decoded.content.push_back(decode_content_block(block));
  }
  if (const Json* structured = result.find("structuredContent"))
    decoded.structured_content = *structured;
  const Json* is_error = result.find("isError");
  // Just the boolean true marks an error; the string "true" does not.
  decoded.is_error = is_error && is_error->is_bool() && is_error->as_bool();
  return decoded;
}

std::string CallToolResult::render_text() const {
  std::string joined;
  bool first = true;
  for (const ContentBlock& block : content) {
    // The separator depends on position and not on the text so far, so an empty first block still
    // leaves its line break.
    if (!first) joined += '\n';
    first = false;
    if (const auto* text = std::get_if<ContentBlock::Text>(&block.value)) {
      joined += text->text;
    } else if (const auto* image = std::get_if<ContentBlock::Image>(&block.value)) {
      joined += "[image: " + image->mime_type + "]";
    } else if (const auto* resource = std::get_if<ContentBlock::Resource>(&block.value)) {
      if (resource->text) {
        joined += "[resource " + resource->uri + "]\n" + *resource->text;
      } else {
        joined += "[resource: " + resource->uri + "]";
      }
    } else {
      joined +=
          "[unsupported content: " + std::get<ContentBlock::Unsupported>(block.value).type + "]";
    }
  }
  if (!structured_content) return joined;
  std::string json = x::json::to_string(*structured_content);
  if (joined.empty()) return json;
  // Servers may send the structured content as a text block too. If the blocks already contain the
  // same serialized form, such as {"n":1}, it isn't repeated; a copy with different spacing
  // doesn't match, and both appear.
  if (joined.find(json) != std::string::npos) return joined;
  return joined + "\n" + json;
}

async::Async<InitializeResult> McpClient::initialize(std::string client_name,
                                                     std::string client_version) {
  Json params = Json::object(
      {{"protocolVersion", requested_protocol_version},
       {"capabilities", Json::object()},
       {"clientInfo",
        Json::object({{"name", std::move(client_name)}, {"version", std::move(client_version)}})}});
  std::string method = "initialize";
  Json result = co_await client_->request(std::move(method), std::move(params));
  InitializeResult decoded = decode_initialize_result(result);
  // The check comes before the notification, so a server with an unsupported version is never told
  // that the session is initialized.
  if (!is_supported_version(decoded.protocol_version)) {
    throw McpError("server negotiated unsupported protocol version " + decoded.protocol_version);
  }
  std::string notification = "notifications/initialized";
  Json empty = Json::object();
  co_await client_->notify(std::move(notification), std::move(empty));
  co_return decoded;
}

// Requests pages one after another, since each cursor comes from the previous answer, and returns
// the tools in server order. An error on a later page discards those already gathered.
async::Async<std::vector<McpTool>> McpClient::list_tools() {
  std::vector<McpTool> tools;
  std::optional<std::string> cursor;
  while (true) {
    Json params = cursor ? Json::object({{"cursor", *cursor}}) : Json::object();
    std::string method = "tools/list";
    Json result = co_await client_->request(std::move(method), std::move(params));
    ToolsPage page = decode_tools_page(result);
    for (McpTool& tool : page.tools)
      tools.push_back(std::move(tool));
    if (!page.next_cursor) break;
    cursor = std::move(page.next_cursor);
  }
  co_return tools;
}

async::Async<CallToolResult> McpClient::call_tool(std::string name, Json arguments) {
  Json params = Json::object({{"name", std::move(name)}, {"arguments", std::move(arguments)}});
  std::string method = "tools/call";
  Json result = co_await client_->request(std::move(method), std::move(params));
  // A tool's own failure is returned with `is_error` set and is not thrown, so callers must look
  // at the flag.
  co_return decode_call_result(result);
}

}  // namespace mcp
