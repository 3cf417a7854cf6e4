/*
 * Starts an MCP server as a child process and talks to it in lines of JSON over its standard input
 * and output. `connect_into` sets up the pipes, spawns the child, starts the JSON-RPC pump and
 * writer in the caller's task group, and then runs the handshake under a timeout.
 * `NdjsonTransport` does the framing in both directions. The pipe ends are shared between the
 * transport and the tasks, and a `Connection` ties the tasks and the child together so that one
 * teardown stops them all.
 */
#include "mcp/stdio.h"

#include <exception>
#include <set>

#include "async/coroutine.h"
#include "async/http.h"
#include "async/timeout.h"

namespace mcp::stdio {

namespace {

using async::Coroutine;

// What the connection's teardown reaches.
struct Connection {
  // Set before anything is cancelled, so a second or re-entrant teardown does nothing.
  bool torn_down = false;
  std::optional<Coroutine> pump;
  std::optional<Coroutine> writer;
  std::optional<async::process::Process> child;

  void teardown() {
    if (torn_down) return;
    torn_down = true;
    if (pump) pump->cancel();
    if (writer) writer->cancel();
    if (child) child->cancel();
  }
};

constexpr int32_t stop_grace_ms = 5'000;

}  // namespace

// Copies this process's environment, without three withheld variables, and adds the configured
// entries. A withheld name can still reach the child if the configuration lists it.
async::process::Env child_environment(const config::StringMap& env) {
  std::set<std::string> named;
  for (const auto& [name, value] : env)
    named.insert(name);
  async::process::Env child;
  for (const auto& [name, value] : config::process_environment()) {
    bool key = name == "DEEPSEEK" || name == "KIMI" || name == "GLM";
    // Inherited variables that the configuration also names are dropped here, so the child's list
    // doesn't hold both values: with PATH=/a inherited and PATH=/b configured, just /b is passed.
    if (named.count(name) || key) continue;
    child.emplace_back(name, value);
  }
  for (const auto& [name, value] : env)
    child.emplace_back(name, value);
  return child;
}

async::Async<void> NdjsonTransport::send(Json message) {
  std::string line = x::json::to_string(message);
  // The newline ends the message. JSON escapes line breaks inside strings, so the serialized text
  // can't be split by one of its own.
  line += '\n';
  async::io::Data data(std::move(line));
  co_await writer_->write(std::move(data));
}

// Returns the next line that parses as JSON, skipping blank lines and other output. An oversized
// line throws, while end of stream and read failures both give an empty optional.
async::Async<std::optional<Json>> NdjsonTransport::recv() {
  while (true) {
    std::optional<std::string> line;
    bool too_large = false;
    bool failed = false;
    try {
      line = co_await async::http::read_raw_line_limited(
          *reader_, "\n", static_cast<int32_t>(jsonrpc::max_message_bytes));
    } catch (const async::http::HttpLimitExceeded&) {
      too_large = true;
    } catch (const std::exception&) {
      failed = true;
    }
    if (too_large) throw jsonrpc::MessageTooLarge();
    if (failed || !line) co_return std::nullopt;
    std::string_view text = *line;
    while (!text.empty() && (text.front() == '\r' || text.front() == '\n'))
      text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
      text.remove_suffix(1);
    if (text.empty()) continue;
    try {
      co_return x::json::parse(text, 1024);
    } catch (const std::exception&) {
      // Not JSON: a server's log line on its standard output.
    }
  }
}

async::Async<std::pair<std::shared_ptr<McpClient>, InitializeResult>> connect_into(
    async::internal::task_group::GroupCore& group, std::string command,
    std::vector<std::string> args, config::StringMap env, std::optional<std::string> cwd,
    std::string client_name, std::string client_version, int32_t handshake_timeout_ms) {
  auto [input_binding, writer_end] = async::process::write_to_process();
  auto writer = std::make_shared<async::process::WriteToProcess>(std::move(writer_end));
  std::shared_ptr<async::process::ReadFromProcess> reader;
  std::shared_ptr<async::process::ProcessOutput> output_binding;
  try {
    auto [reader_end, binding] = async::process::read_from_process();
    reader = std::make_shared<async::process::ReadFromProcess>(std::move(reader_end));
    output_binding = std::move(binding);
  } catch (...) {
    // The first pipe already exists if making the second fails, so both of its ends are closed
    // before the error goes on.
    writer->close();
    input_binding->do_close();
    throw;
  }

  async::process::SpawnOptions options;
  options.env = child_environment(env);
  // The list above already holds what the child should inherit; turning inheritance on would go
  // round its filter.
  options.inherit_env = false;
  options.stdin = input_binding;
  options.stdout = output_binding;
  options.cwd = std::move(cwd);
  async::process::CancellationHandler stop = async::process::graceful_cancel(stop_grace_ms);
  std::optional<async::process::Process> child;
  std::exception_ptr spawn_failure;
  try {
    child = co_await async::process::spawn_into(group, std::move(command), std::move(args),
                                                std::move(options), std::move(stop), true);
  } catch (...) {
    spawn_failure = std::current_exception();
  }
  if (spawn_failure) {
    writer->close();
    reader->close();
    std::rethrow_exception(spawn_failure);
  }

  // Created before the transport so that the close callback can capture it. The tasks are filled
  // in later, which is why teardown tests each member.
  auto connection = std::make_shared<Connection>();
  connection->child = std::move(child);
  auto transport =
      std::make_shared<NdjsonTransport>(reader, writer, [connection] { connection->teardown(); });
  auto client = std::make_shared<jsonrpc::Client>(transport);
  connection->pump = group.spawn_coroutine(
      [client, reader]() -> async::Async<void> {
        // The destructor closes the pipe end however the task ends, by return, exception or
        // cancellation.
        struct CloseReader {
          std::shared_ptr<async::process::ReadFromProcess> reader;
          ~CloseReader() { reader->close(); }
        } close_reader{reader};
        co_await client->run_message_pump();
      },
      true, true);
  connection->writer = group.spawn_coroutine(
      [client, writer]() -> async::Async<void> {
        struct CloseWriter {
          std::shared_ptr<async::process::WriteToProcess> writer;
          ~CloseWriter() { writer->close(); }
        } close_writer{writer};
        co_await client->run_writer();
      },
      true, true);

  auto session = std::make_shared<McpClient>(client);
  std::exception_ptr failure;
  try {
    // The lambda and the `initialize` parameters hold their own copies of the strings, so the
    // handshake coroutine doesn't refer to this frame's.
    auto handshake = [session, client_name, client_version]() {
      return session->initialize(client_name, client_version);
    };
    InitializeResult result =
        co_await async::with_timeout(handshake_timeout_ms, std::move(handshake));
    co_return std::make_pair(session, std::move(result));
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed or timed-out handshake leaves a running child and two tasks in the caller's group, so
  // they are stopped before the error is passed on.
  client->close();
  connection->teardown();
  std::rethrow_exception(failure);
}

}  // namespace mcp::stdio
