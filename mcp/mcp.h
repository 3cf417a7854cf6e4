// One session with an MCP server over a JSON-RPC client: the handshake, the tool listing with
// its pages, tool calls, and the plain-text rendering of a tool result.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "async/async.h"
#include "jsonrpc/jsonrpc.h"
#include "x/json.h"

namespace mcp {

using x::json::Json;

// Offered in the handshake. The server may answer with a different version, which is accepted if
// `is_supported_version` lists it.
inline constexpr const char* requested_protocol_version = "2025-11-25";

// A malformed answer: "mcp protocol error: <message>".
class McpError : public std::runtime_error {
 public:
  explicit McpError(const std::string& message)
      : std::runtime_error("mcp protocol error: " + message), message_(message) {}
  // The text without the prefix that `what()` carries.
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The server's name and version are empty when it doesn't give them as strings; just the protocol
// version is required.
struct InitializeResult {
  std::string protocol_version;
  std::string server_name;
  std::string server_version;
  std::optional<std::string> instructions;
};

struct McpTool {
  std::string name;
  std::string description;
  Json input_schema;
};

struct ToolsPage {
  std::vector<McpTool> tools;
  // Empty optional on the last page; otherwise passed back unchanged to get the next one.
  std::optional<std::string> next_cursor;
};

struct ContentBlock {
  struct Text {
    std::string text;
  };
  struct Image {
    std::string mime_type;
  };
  struct Resource {
    std::string uri;
    std::optional<std::string> text;
  };
  // Stands for unknown kinds and for known ones without their payload; `type` is what the
  // rendering shows.
  struct Unsupported {
    std::string type;
  };
  std::variant<Text, Image, Resource, Unsupported> value;
};

struct CallToolResult {
  std::vector<ContentBlock> content;
  std::optional<Json> structured_content;
  // Set by the server for a failed tool call, whose explanation is then in the content.
  bool is_error = false;

  std::string render_text() const;
};

// Sends through a shared JSON-RPC client and does no reading or writing of its own, so that
// client's message pump and writer must be running for a request to complete.
class McpClient {
 public:
  explicit McpClient(std::shared_ptr<jsonrpc::Client> client) : client_(std::move(client)) {}

  async::Async<InitializeResult> initialize(std::string client_name, std::string client_version);
  async::Async<std::vector<McpTool>> list_tools();
  async::Async<CallToolResult> call_tool(std::string name, Json arguments);
  // Closes the shared client, so it affects other holders of it too.
  void close() { client_->close(); }

  jsonrpc::Client& client() { return *client_; }

 private:
  std::shared_ptr<jsonrpc::Client> client_;
};

bool is_supported_version(std::string_view version);
std::optional<std::string> optional_string(const Json& value, std::string_view member);
InitializeResult decode_initialize_result(const Json& result);
ToolsPage decode_tools_page(const Json& result);
McpTool decode_tool(const Json& entry);
CallToolResult decode_call_result(const Json& result);
ContentBlock decode_content_block(const Json& block);

}  // namespace mcp
