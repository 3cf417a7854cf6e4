/*
 * Turns parsed JSON configuration into a list of server descriptions and combines several such
 * lists into one. `decode` walks the `mcpServers` object and hands each entry to `decode_server`,
 * which takes the HTTP form when `url` is present and the stdio form otherwise. The environment
 * arrives as a map, so decoding depends on its arguments alone. A malformed entry throws
 * ConfigError out of the whole decode, so a caller gets the full list or nothing.
 */
#include "mcp/config.h"

#include <unistd.h>

#include <cstring>
#include <unordered_map>

extern char** environ;

namespace mcp::config {

namespace {

std::string server_prefix(const std::string& name) {
  return "server `" + name + "`";
}

}  // namespace

const std::string& McpServer::name() const {
  return std::visit([](const auto& server) -> const std::string& { return server.name; }, value);
}

Environment process_environment() {
  Environment env;
  // `environ` itself can be null, for example after `clearenv`, so it is tested before the entry
  // it points to.
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (!equals) continue;
    // The split is at the first '=', so "A=b=c" gives the name "A" and the value "b=c". `emplace`
    // keeps the first of two entries with the same name.
    env.emplace(std::string(*entry, static_cast<std::size_t>(equals - *entry)),
                std::string(equals + 1));
  }
  return env;
}

std::string expand_env(const std::string& name, const std::string& text, const Environment& env) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t open = text.find("${", at);
    if (open == std::string::npos) {
      out.append(text, at, std::string::npos);
      return out;
    }
    out.append(text, at, open - at);
    std::size_t close = text.find('}', open + 2);
    // Both an unclosed "${" and an empty "${}" are refused, so a typing slip can't pass into a url
    // or header as literal text.
    if (close == std::string::npos || close == open + 2) {
      throw ConfigError(server_prefix(name) + ": malformed environment reference");
    }
    std::string variable = text.substr(open + 2, close - open - 2);
    // The text between the braces is the name as it stands, with no default syntax: "${NOPE:-x}"
    // looks up a variable called "NOPE:-x". A variable set to the empty string is found and adds
    // nothing.
    auto found = env.find(variable);
    if (found == env.end()) {
      throw ConfigError(server_prefix(name) + ": environment variable `" + variable +
                        "` is not set");
    }
    out += found->second;
    // Scanning resumes after the brace in the source text, so an inserted value is not expanded
    // again and a self-referring variable can't loop.
    at = close + 1;
  }
}

StringMap decode_string_map(const std::string& name, const Json& description,
                            const std::string& key) {
  StringMap map;
  const Json* member = description.find(key);
  if (!member) return map;
  if (!member->is_object()) {
    throw ConfigError(server_prefix(name) + ": `" + key + "` must be an object of strings");
  }
  for (const x::json::Member& entry : member->as_object()) {
    if (!entry.value.is_string()) {
      throw ConfigError(server_prefix(name) + ": every `" + key + "` value must be a string");
    }
    map.emplace_back(entry.key, entry.value.as_string());
  }
  return map;
}

McpServer decode_http_server(const std::string& name, const Json& description,
                             const Environment& env) {
  const Json* url = description.find("url");
  if (!url || !url->is_string())
    throw ConfigError(server_prefix(name) + ": `url` must be a string");
  if (description.find("command")) {
    throw ConfigError(server_prefix(name) + ": give `command` (stdio) or `url` (http), not both");
  }
  StringMap headers = decode_string_map(name, description, "headers");
  Http http{name, expand_env(name, url->as_string(), env), {}};
  for (auto& [header, value] : headers)
    http.headers.emplace_back(header, expand_env(name, value, env));
  return McpServer{std::move(http)};
}

McpServer decode_server(const std::string& name, const Json& description, const Environment& env) {
  // A description that isn't an object falls through to the `command` check and gets the error
  // that names both forms.
  if (description.is_object() && description.find("url")) {
    return decode_http_server(name, description, env);
  }
  const Json* command = description.find("command");
  if (!command || !command->is_string()) {
    throw ConfigError(server_prefix(name) + " needs a string `command` (stdio) or `url` (http)");
  }
  Stdio stdio{name, command->as_string(), {}, {}};
  if (const Json* args = description.find("args")) {
    if (!args->is_array()) {
      throw ConfigError(server_prefix(name) + ": `args` must be an array of strings");
    }
    for (const Json& arg : args->as_array()) {
      if (!arg.is_string()) {
        throw ConfigError(server_prefix(name) + ": every `args` entry must be a string");
      }
      stdio.args.push_back(arg.as_string());
    }
  }
  // Command, arguments and environment values of a stdio server are stored verbatim; "${NAME}" in
  // them stays as written.
  stdio.env = decode_string_map(name, description, "env");
  return McpServer{std::move(stdio)};
}

std::vector<McpServer> decode(const Json& config, const Environment& env) {
  const Json* servers = config.find("mcpServers");
  if (!servers || !servers->is_object()) {
    throw ConfigError("configuration is missing an `mcpServers` object");
  }
  std::vector<McpServer> decoded;
  for (const x::json::Member& entry : servers->as_object())
    decoded.push_back(decode_server(entry.key, entry.value, env));
  return decoded;
}

std::vector<McpServer> merge(const std::vector<std::vector<McpServer>>& lists) {
  std::vector<McpServer> merged;
  std::unordered_map<std::string, std::size_t> index;
  for (const std::vector<McpServer>& list : lists) {
    for (const McpServer& server : list) {
      // The current size is the slot a new name will take; for a name already seen, `emplace`
      // changes nothing and `found` holds the old slot.
      auto [found, inserted] = index.emplace(server.name(), merged.size());
      if (inserted) {
        merged.push_back(server);
      } else {
        // The later description replaces the earlier one whole, without merging fields, so an HTTP
        // entry can take the place of a stdio one.
        merged[found->second] = server;
      }
    }
  }
  return merged;
}

}  // namespace mcp::config
