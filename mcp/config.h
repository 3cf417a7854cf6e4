// The MCP servers of the configuration files: decoding one parsed file with the expansion of
// "${NAME}" references in HTTP urls and header values, and merging the files' lists.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "x/json.h"

namespace mcp::config {

using x::json::Json;
using StringMap = std::vector<std::pair<std::string, std::string>>;
using Environment = std::map<std::string, std::string>;

struct Stdio {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  StringMap env;
};

struct Http {
  std::string name;
  std::string url;
  StringMap headers;
};

struct McpServer {
  std::variant<Stdio, Http> value;
  const std::string& name() const;
};

// "mcp config error: <message>".
class ConfigError : public std::runtime_error {
 public:
  explicit ConfigError(const std::string& message)
      : std::runtime_error("mcp config error: " + message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The process environment as a map.
Environment process_environment();

std::vector<McpServer> decode(const Json& config, const Environment& env);
std::vector<McpServer> merge(const std::vector<std::vector<McpServer>>& lists);

McpServer decode_server(const std::string& name, const Json& description, const Environment& env);
McpServer decode_http_server(const std::string& name, const Json& description,
                             const Environment& env);
StringMap decode_string_map(const std::string& name, const Json& description,
                            const std::string& key);
std::string expand_env(const std::string& name, const std::string& text, const Environment& env);

}  // namespace mcp::config
