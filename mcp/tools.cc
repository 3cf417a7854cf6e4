/*
 * Turns the tools of MCP servers into agent tool definitions. The servers are handled one after
 * another: connect, list, bridge each tool, then settle its final name against those already
 * given. A server that fails is reported as an event and yields no tools, so the rest still get
 * their turn, while cancellation is passed on. Each definition's executor shares ownership of its
 * client and leads back to call_tool, which turns results, time-outs and failures alike into a
 * reply for the agent.
 */
#include "mcp/tools.h"

#include <exception>

#include "async/timeout.h"
#include "halyard_protocol/emit.h"
#include "mcp/stdio.h"
#include "mcp/streamhttp.h"
#include "x/utf.h"

namespace mcp::tools {

namespace {

namespace events = halyard_protocol;
using halyard_protocol::emit::emit;

// The byte length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  // Bytes that cannot start a valid sequence (0x80 to 0xC1, and 0xF5 upwards) match none of the
  // ranges and count as one byte.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

// Rethrows the stored exception to get at its message. The pointer must not be null, as rethrowing
// a null one is undefined.
std::string error_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string cut_plain(const std::string& text) {
  return cap_chars(text, max_result_chars).first;
}

}  // namespace

// Puts one dash for each replaced character, not for each byte: the two bytes of "é" become a
// single "-". Different names can come out equal, as "a.b" and "a-b" do; uniquify settles that
// later.
std::string sanitize_segment(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                c == '_' || c == '-';
    out += keep ? static_cast<char>(c) : '-';
    // Keeps a sequence cut off at the end from stepping past the text: a last byte of 0xE2
    // announces three bytes, but only one is left.
    at += std::min(sequence_length(c), text.size() - at);
  }
  return out;
}

std::string cap_name(std::string_view text, int64_t max) {
  // A negative limit would become a huge one in the cast to size_t, so it is raised to 0 first.
  if (max < 0) max = 0;
  return std::string(x::utf::truncate_utf16(text, static_cast<std::size_t>(max)));
}

std::string tool_name(std::string_view server, std::string_view tool) {
  // The limit covers the whole name, so a long server name can cut into or push out the tool's
  // part.
  return cap_name("mcp__" + sanitize_segment(server) + "__" + sanitize_segment(tool));
}

std::pair<std::string, bool> cap_chars(std::string_view text, int64_t max) {
  if (max < 0) max = 0;
  std::string_view kept = x::utf::truncate_code_points(text, static_cast<std::size_t>(max));
  // `kept` is a prefix of `text`, so comparing byte sizes is enough to tell whether anything was
  // cut.
  return {std::string(kept), kept.size() < text.size()};
}

// Tries "-2", "-3" and so on until a name is free; this must end, as the set is finite. The caller
// has to add the result to the set itself.
std::string uniquify(const std::set<std::string>& given, const std::string& name) {
  if (!given.count(name)) return name;
  for (int64_t n = 2;; ++n) {
    std::string suffix(1, '-');
    suffix += std::to_string(n);
    // Shortens the name to make room for the suffix. A taken name of 64 units keeps 62 before "-2"
    // and 61 before "-10", so the result stays within 64.
    std::string candidate =
        cap_name(name, max_name_units - static_cast<int64_t>(suffix.size())) + suffix;
    if (!given.count(candidate)) return candidate;
  }
}

async::Async<agent_tool::ToolAction> call_tool(std::shared_ptr<McpClient> client, std::string name,
                                               Json arguments) {
  std::optional<CallToolResult> result;
  std::exception_ptr failure;
  bool timed_out = false;
  try {
    // The references stay valid because this coroutine's frame waits for the call. The name is not
    // moved, since the messages below still need it.
    auto body = [&client, &name, &arguments]() { return client->call_tool(name, arguments); };
    result = co_await async::with_timeout_opt(call_timeout_ms, std::move(body));
    // An empty optional means that the time ran out, which keeps a time-out apart from an
    // exception raised by the call.
    timed_out = !result;
  } catch (const async::Cancelled&) {
    // Has to come before the catch-all, which would otherwise turn a cancellation into an ordinary
    // error reply.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (timed_out) {
    // The "120s" is plain text and has to be changed together with call_timeout_ms.
    co_return agent_tool::respond(cut_plain("MCP tool `" + name + "` timed out after 120s"), {},
                                  true);
  }
  if (failure) {
    co_return agent_tool::respond(
        cut_plain("MCP tool `" + name + "` call failed: " + error_text(failure)), {}, true);
  }
  std::string text = result->render_text();
  auto [kept, truncated] = cap_chars(text, max_result_chars);
  if (truncated) {
    // The note comes on top of the 50,000 characters kept, so a cut text ends up slightly longer
    // than the limit. Its numbers are written out and must follow max_result_chars.
    text = std::move(kept) +
           "\n<system>truncated=true shown_chars=50000 max_output_chars=50000</system>";
  }
  // Taken before the text is moved into the reply on the next line.
  std::string brief = agent_tool::brief_line(text, 72);
  co_return agent_tool::respond(std::move(text), {}, result->is_error, std::move(brief));
}

agent_tool::AgentToolDefinition bridge_tool(const std::string& server,
                                            std::shared_ptr<McpClient> client,
                                            const McpTool& tool) {
  agent_tool::AgentToolDefinition definition;
  definition.name = tool_name(server, tool.name);
  std::string description = tool.description.empty()
                                ? "Tool `" + tool.name + "` from MCP server `" + server + "`."
                                : tool.description;
  auto [kept, cut] = cap_chars(description, max_description_chars);
  // The ellipsis is added after the cut, so a shortened description has 1,025 code points.
  definition.description = cut ? kept + "\u2026" : std::move(kept);
  bool schema_fits =
      tool.input_schema.is_object() &&
      x::utf::utf16_length(x::json::to_string(tool.input_schema)) <= max_schema_units;
  // A schema that is too large or not an object is replaced by one that accepts any object, so the
  // tool stays usable, though without a description of its parameters.
  definition.parameters = schema_fits ? tool.input_schema : Json::object({{"type", "object"}});
  std::string mcp_name = tool.name;
  // Calls the server with the tool's own name, as the server does not know the bounded "mcp__"
  // name. The captured pointer keeps the client alive as long as the executor exists.
  definition.executor =
      agent_tool::ToolExecutor::async([client = std::move(client), mcp_name](Json arguments) {
        return call_tool(client, mcp_name, std::move(arguments));
      });
  definition.program_callable = true;
  return definition;
}

async::Async<std::vector<agent_tool::AgentToolDefinition>> tools_for_client(
    std::string server, std::shared_ptr<McpClient> client) {
  std::vector<McpTool> listed = co_await client->list_tools();
  std::vector<agent_tool::AgentToolDefinition> bridged;
  std::set<std::string> seen;
  for (const McpTool& tool : listed) {
    // Compares the names as the server gave them; the first of a repeated name wins.
    if (!seen.insert(tool.name).second) {
      emit(events::Event(events::Event::McpToolDuplicate{server, tool.name}));
      continue;
    }
    bridged.push_back(bridge_tool(server, client, tool));
  }
  co_return bridged;
}

async::Async<std::vector<agent_tool::AgentToolDefinition>> connect_server(
    async::internal::task_group::GroupCore& group, config::McpServer server,
    std::string client_name, std::string client_version, std::optional<std::string> cwd,
    int32_t list_timeout_ms) {
  std::string name = server.name();
  std::shared_ptr<McpClient> client;
  std::exception_ptr connect_failure;
  try {
    if (auto* stdio = std::get_if<config::Stdio>(&server.value)) {
      std::string command = stdio->command;
      std::vector<std::string> args = stdio->args;
      config::StringMap env = stdio->env;
      auto connected = co_await stdio::connect_into(
          group, std::move(command), std::move(args), std::move(env), std::move(cwd),
          std::move(client_name), std::move(client_version), handshake_timeout_ms);
      client = connected.first;
    } else {
      auto& http = std::get<config::Http>(server.value);
      std::string url = http.url;
      config::StringMap headers = http.headers;
      auto connected =
          co_await streamhttp::connect_into(group, std::move(url), std::move(headers),
                                            std::move(client_name), std::move(client_version));
      client = connected.first;
    }
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {
    connect_failure = std::current_exception();
  }
  if (connect_failure) {
    emit(events::Event(events::Event::McpConnectFailed{name, error_text(connect_failure)}));
    co_return std::vector<agent_tool::AgentToolDefinition>{};
  }
  std::vector<agent_tool::AgentToolDefinition> tools;
  std::exception_ptr list_failure;
  bool cancelled = false;
  try {
    auto body = [&name, &client]() { return tools_for_client(name, client); };
    tools = co_await async::with_timeout(list_timeout_ms, std::move(body));
  } catch (const async::Cancelled&) {
    // Only noted here, so that the client is closed below before the cancellation goes on.
    cancelled = true;
  } catch (...) {
    list_failure = std::current_exception();
  }
  if (cancelled || list_failure) {
    // The connection's tasks belong to the caller's group and would live on after this return, so
    // a client that yields no tools is closed explicitly.
    client->close();
    if (cancelled) throw async::Cancelled{};
    bool timed_out = false;
    // Rethrown only to learn its type, which decides between the time-out event and the general
    // failure event.
    try {
      std::rethrow_exception(list_failure);
    } catch (const async::TimeoutError&) {
      timed_out = true;
    } catch (...) {
    }
    if (timed_out) {
      emit(events::Event(events::Event::McpListToolsTimeout{name}));
    } else {
      emit(events::Event(events::Event::McpListToolsFailed{name, error_text(list_failure)}));
    }
    co_return std::vector<agent_tool::AgentToolDefinition>{};
  }
  if (tools.empty()) {
    emit(events::Event(events::Event::McpNoTools{name}));
    client->close();
  }
  co_return tools;
}

async::Async<Grouped> build_grouped_into(async::internal::task_group::GroupCore& group,
                                         std::vector<config::McpServer> servers,
                                         std::string client_name, std::string client_version,
                                         std::optional<std::string> cwd, int32_t list_timeout_ms) {
  Grouped grouped;
  std::set<std::string> given;
  int32_t kept = 0;
  for (config::McpServer& server : servers) {
    std::string name = server.name();
    // Added before the limit is checked, so a server that is skipped or fails still has its entry,
    // with an empty list, in the configured order.
    grouped.emplace_back(name, std::vector<agent_tool::AgentToolDefinition>{});
    // Once the limit is reached, later servers are not even connected.
    if (kept >= max_tools) {
      emit(events::Event(events::Event::McpServerSkippedOverCap{name}));
      continue;
    }
    std::string client_name_copy = client_name;
    std::string client_version_copy = client_version;
    std::optional<std::string> cwd_copy = cwd;
    std::vector<agent_tool::AgentToolDefinition> tools = co_await connect_server(
        group, std::move(server), std::move(client_name_copy), std::move(client_version_copy),
        std::move(cwd_copy), list_timeout_ms);
    for (agent_tool::AgentToolDefinition& tool : tools) {
      // With 98 tools kept and five more listed, two are taken and the event is sent once for the
      // rest.
      if (kept >= max_tools) {
        emit(events::Event(events::Event::McpToolsCapped{name, max_tools}));
        break;
      }
      std::string unique = uniquify(given, tool.name);
      if (unique != tool.name)
        emit(events::Event(events::Event::McpToolRenamed{tool.name, unique}));
      // Must happen before `unique` is moved into the copy below. The set spans all servers, so
      // names are unique across them and not just within one.
      given.insert(unique);
      ++kept;
      // Carries over only the fields named here; any field added to the definition has to be
      // copied here too.
      agent_tool::AgentToolDefinition copy;
      copy.name = std::move(unique);
      copy.description = std::move(tool.description);
      copy.parameters = std::move(tool.parameters);
      copy.executor = std::move(tool.executor);
      copy.program_callable = tool.program_callable && !tool.control;
      grouped.back().second.push_back(std::move(copy));
    }
  }
  co_return grouped;
}

async::Async<std::vector<agent_tool::AgentToolDefinition>> build_into(
    async::internal::task_group::GroupCore& group, std::vector<config::McpServer> servers,
    std::string client_name, std::string client_version, std::optional<std::string> cwd,
    int32_t list_timeout_ms) {
  Grouped grouped =
      co_await build_grouped_into(group, std::move(servers), std::move(client_name),
                                  std::move(client_version), std::move(cwd), list_timeout_ms);
  std::vector<agent_tool::AgentToolDefinition> all;
  // Flattens the groups in server order, dropping the server names.
  for (auto& [name, tools] : grouped)
    for (agent_tool::AgentToolDefinition& tool : tools)
      all.push_back(std::move(tool));
  co_return all;
}

}  // namespace mcp::tools
