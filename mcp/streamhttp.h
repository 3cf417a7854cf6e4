// MCP servers reached over streamable HTTP: one POST per outgoing message, replies as one JSON
// body or as an event stream, the server's session id and protocol version sent back on every
// later request, and a DELETE that ends the session on close. No standing GET stream is opened
// and no event stream is resumed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "async/aqueue.h"
#include "async/coroutine.h"
#include "async/http.h"
#include "async/io.h"
#include "async/task_group.h"
#include "jsonrpc/jsonrpc.h"
#include "mcp/config.h"
#include "mcp/mcp.h"

namespace mcp::streamhttp {

// ---- event streams ----

// Splits a response body into lines ended by LF, CR LF or a lone CR.
class SseLineReader {
 public:
  explicit SseLineReader(async::io::Reader& reader) : reader_(reader) {}
  // The next line without its end; none once the body has ended. Raises the reader's errors,
  // io::MalformedUtf8, and jsonrpc::MessageTooLarge for a line past the message cap.
  async::Async<std::optional<std::string>> next_line();

 private:
  std::string take(std::size_t end, std::size_t next);

  async::io::Reader& reader_;
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t scan_ = 0;
  bool eof_ = false;
};

// Reads the events of a body, hands each event's data parsed as JSON to `deliver`, and stops
// at the end of the body or once `answered` says the POST's request has its answer.
// Awaited in place: the caller keeps what the parameters refer to.
async::Async<void> read_sse_stream(async::io::Reader& body,
                                   const std::function<void(Json)>& deliver,
                                   const std::function<bool()>& answered);

// ---- transport ----

// Names the configuration may not set (compared without regard to case).
bool reserved_header(std::string_view name);

// Starts a background task in the connection's group; none when the group no longer runs.
using SpawnFunction =
    std::function<std::optional<async::Coroutine>(std::function<async::Async<void>()>)>;

inline constexpr int32_t max_in_flight = 32;
inline constexpr int32_t exchange_timeout_ms = 150'000;
inline constexpr int32_t delete_timeout_ms = 5'000;

class HttpTransport : public jsonrpc::Transport,
                      public std::enable_shared_from_this<HttpTransport> {
 public:
  HttpTransport(std::string url, SpawnFunction spawn, config::StringMap headers = {});

  async::Async<void> send(Json message) override;
  async::Async<std::optional<Json>> recv() override;
  void close() override;

  async::http::HeaderMap request_headers() const;
  void add_extra_headers(async::http::HeaderMap& headers) const;

  const std::optional<std::string>& session_id() const { return session_id_; }
  const std::optional<std::string>& protocol_version() const { return protocol_version_; }
  std::size_t in_flight() const { return in_flight_.size(); }

 private:
  using Gate = async::aqueue::Queue<std::monostate>;

  async::Async<void> run_exchange(int64_t seq, Json message, std::shared_ptr<Gate> pass,
                                  std::shared_ptr<Gate> opens);
  async::Async<void> run_post(Json message);
  // Awaited in place: the caller keeps what the parameters refer to.
  async::Async<void> exchange(const Json& message, const std::function<void(Json)>& deliver,
                              const std::function<bool()>& answered);
  void deliver(Json message);
  void deliver_error(const Json& id, std::string message);
  // The text with the configured url and header values taken out.
  std::string redact(std::string text) const;

  std::string url_;
  config::StringMap headers_;
  SpawnFunction spawn_;
  std::map<int64_t, async::Coroutine> in_flight_;
  int64_t next_seq_ = 0;
  async::aqueue::Queue<Json> inbound_;
  std::shared_ptr<Gate> gate_;
  std::optional<std::string> session_id_;
  std::optional<Json> initialize_id_;
  std::optional<std::string> protocol_version_;
  bool closed_ = false;
};

// Sends the DELETE that ends a session; failures are dropped.
async::Async<void> delete_session(std::string url, async::http::HeaderMap headers);

inline constexpr int32_t default_handshake_ms = 30'000;

async::Async<std::pair<std::shared_ptr<McpClient>, InitializeResult>> connect_into(
    async::internal::task_group::GroupCore& group, std::string url, config::StringMap headers,
    std::string client_name, std::string client_version,
    std::optional<int32_t> handshake_timeout_ms = std::nullopt);

template <class X>
async::Async<std::pair<std::shared_ptr<McpClient>, InitializeResult>> connect(
    async::TaskGroup<X>& group, std::string url, config::StringMap headers, std::string client_name,
    std::string client_version, std::optional<int32_t> handshake_timeout_ms = std::nullopt) {
  return connect_into(group, std::move(url), std::move(headers), std::move(client_name),
                      std::move(client_version), handshake_timeout_ms);
}

}  // namespace mcp::streamhttp
