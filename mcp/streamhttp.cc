/*
 * Carries JSON-RPC messages over HTTP: send gives an outgoing message its own background task,
 * which waits its turn in run_exchange, is posted by exchange and has its replies read as one JSON
 * body or as an event stream. What arrives goes through deliver into one inbound queue, from which
 * recv feeds the client. The answer to initialize fills in the session id and protocol version,
 * which request_headers adds to later POSTs. A request whose exchange fails or times out gets an
 * error reply made here, so its caller is not left waiting. close ends the queue, cancels running
 * exchanges and starts the DELETE.
 */
#include "mcp/streamhttp.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>

#include "async/coroutine.h"
#include "async/timeout.h"
#include "x/redact.h"
#include "x/utf.h"

namespace mcp::streamhttp {

namespace {

using async::Coroutine;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_request_of(const Json& message, std::string_view method) {
  const Json* found = message.find("method");
  return found && found->is_string() && found->as_string() == method && message.find("id");
}

bool method_is(const Json& message, std::string_view method) {
  const Json* found = message.find("method");
  return found && found->is_string() && found->as_string() == method;
}

// A failure of the exchange whose text the transport chose.
class ExchangeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::optional<Json> parse_message(const std::string& text) {
  try {
    return x::json::parse(text, 1024);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// ---- event streams ----

std::string SseLineReader::take(std::size_t end, std::size_t next) {
  std::string line = buf_.substr(start_, end - start_);
  start_ = next;
  scan_ = next;
  if (!x::utf::is_valid_utf8(line)) throw async::io::MalformedUtf8(std::move(line));
  return line;
}

async::Async<std::optional<std::string>> SseLineReader::next_line() {
  // Consumed bytes are dropped in batches of at least 4096, which spares an erase for each short
  // line; scan_ moves back by the same amount to keep pointing at the same byte.
  if (start_ >= 4096) {
    buf_.erase(0, start_);
    scan_ -= std::min(scan_, start_);
    start_ = 0;
  }
  while (true) {
    for (std::size_t i = std::max(start_, scan_); i < buf_.size(); ++i) {
      char c = buf_[i];
      if (c == '\n') co_return take(i, i + 1);
      if (c != '\r') continue;
      if (i + 1 < buf_.size()) co_return take(i, buf_[i + 1] == '\n' ? i + 2 : i + 1);
      if (eof_) co_return take(i, i + 1);
      // A CR at the end of the buffer may be the first half of CR LF. With "a\r" now and "\n" in
      // the next chunk, scan_ stays on the CR and the next pass takes both as one end. Ending the
      // line at once would turn the LF into an extra empty line, which closes an event.
      scan_ = i;
      break;
    }
    bool waiting_on_cr = scan_ < buf_.size() && buf_[scan_] == '\r' && scan_ + 1 == buf_.size();
    if (!waiting_on_cr) {
      scan_ = buf_.size();
      if (eof_) {
        // The body ended without a line end: the rest is the last line, and the next call finds
        // start_ at the end and returns none.
        if (start_ < buf_.size()) co_return take(buf_.size(), buf_.size());
        co_return std::nullopt;
      }
    }
    if (static_cast<int64_t>(buf_.size() - start_) > jsonrpc::max_message_bytes)
      throw jsonrpc::MessageTooLarge();
    std::optional<std::string> chunk = co_await reader_.read_some();
    if (chunk) {
      buf_ += *chunk;
    } else {
      eof_ = true;
    }
  }
}

async::Async<void> read_sse_stream(async::io::Reader& body,
                                   const std::function<void(Json)>& deliver,
                                   const std::function<bool()>& answered) {
  SseLineReader lines(body);
  std::string data;
  bool has_data = false;
  while (true) {
    std::optional<std::string> line = co_await lines.next_line();
    if (!line) {
      if (has_data) {
        if (std::optional<Json> value = parse_message(data)) deliver(std::move(*value));
      }
      co_return;
    }
    if (line->empty()) {
      if (!has_data) continue;
      // State is cleared before parsing, so data that is not JSON is dropped with its event and
      // does not spill into the next one.
      std::string text = std::move(data);
      data.clear();
      has_data = false;
      std::optional<Json> value = parse_message(text);
      if (!value) continue;
      deliver(std::move(*value));
      if (answered()) co_return;
      continue;
    }
    if (line->rfind("data:", 0) != 0) continue;
    std::string_view rest = std::string_view(*line).substr(5);
    while (!rest.empty() && rest.front() == ' ')
      rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ')
      rest.remove_suffix(1);
    // Several data lines of one event are joined by newlines. has_data decides and not
    // data.empty(), so an empty first line still counts.
    if (has_data) data += '\n';
    data += rest;
    has_data = true;
    if (static_cast<int64_t>(data.size()) > jsonrpc::max_message_bytes)
      throw jsonrpc::MessageTooLarge();
  }
}

// ---- transport ----

bool reserved_header(std::string_view name) {
  std::string key = lower(name);
  return key == "content-type" || key == "accept" || key == "accept-encoding" ||
         key == "mcp-session-id" || key == "mcp-protocol-version" || key == "content-length" ||
         key == "transfer-encoding" || key == "host";
}

HttpTransport::HttpTransport(std::string url, SpawnFunction spawn, config::StringMap headers)
    : url_(std::move(url)), headers_(std::move(headers)), spawn_(std::move(spawn)) {}

void HttpTransport::add_extra_headers(async::http::HeaderMap& headers) const {
  for (const auto& [name, value] : headers_) {
    if (reserved_header(name)) continue;
    headers.set(name, value);
  }
}

async::http::HeaderMap HttpTransport::request_headers() const {
  async::http::HeaderMap headers;
  headers.set("Content-Type", "application/json");
  headers.set("Accept", "application/json, text/event-stream");
  headers.set("Accept-Encoding", "identity");
  if (session_id_) headers.set("Mcp-Session-Id", *session_id_);
  if (protocol_version_) headers.set("MCP-Protocol-Version", *protocol_version_);
  add_extra_headers(headers);
  return headers;
}

std::string HttpTransport::redact(std::string text) const {
  auto scrub = [&text](const std::string& secret) {
    text = x::redact::redact(std::move(text), secret);
  };
  scrub(url_);
  if (std::size_t scheme = url_.find("://"); scheme != std::string::npos) {
    std::string rest = url_.substr(scheme + 3);
    scrub(rest);
    scrub(rest.substr(0, rest.find('/')));
  }
  for (const auto& [name, value] : headers_)
    scrub(value);
  return text;
}

void HttpTransport::deliver(Json message) {
  // The version is learned before the result is queued, so whatever the client sends in response
  // to it already carries the version header.
  if (initialize_id_ && message.is_object() && message.find("result")) {
    const Json* id = message.find("id");
    if (id && *id == *initialize_id_) {
      initialize_id_.reset();
      if (std::optional<std::string> version =
              optional_string(message.at("result"), "protocolVersion")) {
        protocol_version_ = std::move(*version);
      }
    }
  }
  if (inbound_.closed()) return;
  (void)inbound_.try_put(std::move(message));
}

void HttpTransport::deliver_error(const Json& id, std::string message) {
  deliver(jsonrpc::build_error_reply(id, -32000, std::move(message)));
}

async::Async<void> HttpTransport::send(Json message) {
  if (closed_) throw std::runtime_error("transport closed");
  bool request = message.is_object() && message.find("method") && message.find("id");
  // Messages waiting at the gate count too. With 32 entries the next request is answered with an
  // error at once, and a notification is dropped silently.
  if (in_flight_.size() >= static_cast<std::size_t>(max_in_flight)) {
    if (request) {
      deliver_error(message.at("id"),
                    "too many in-flight MCP exchanges (server flooding or stalling)");
    }
    co_return;
  }
  if (is_request_of(message, "initialize")) initialize_id_ = message.at("id");
  // Read before gate_ is replaced, so the initialized notification does not wait for the gate that
  // it opens itself. In a normal start, initialize and notifications/initialized find no gate, and
  // a tools/list sent after them waits until the notification's exchange is over.
  std::shared_ptr<Gate> pass = gate_;
  std::shared_ptr<Gate> opens;
  if (method_is(message, "notifications/initialized")) {
    gate_ = std::make_shared<Gate>();
    opens = gate_;
  }
  int64_t seq = next_seq_++;
  std::optional<Coroutine> task =
      spawn_([self = shared_from_this(), seq, message = std::move(message), pass, opens]() {
        return self->run_exchange(seq, message, pass, opens);
      });
  if (task) in_flight_.emplace(seq, std::move(*task));
}

async::Async<void> HttpTransport::run_exchange(int64_t seq, Json message,
                                               std::shared_ptr<Gate> pass,
                                               std::shared_ptr<Gate> opens) {
  // The destructor runs on every way out, including an exception or cancellation, so the gate
  // opens even if the notification's POST failed, and the slot in in_flight_ is freed.
  struct End {
    HttpTransport* transport;
    int64_t seq;
    std::shared_ptr<Gate> opens;
    ~End() {
      if (opens && !opens->closed()) (void)opens->try_put(std::monostate{});
      transport->in_flight_.erase(seq);
    }
  } end{this, seq, std::move(opens)};
  if (pass) {
    // One token stands for the open gate. A waiter takes it and puts it back, so the next waiter
    // gets through as well.
    co_await pass->get();
    if (!pass->closed()) (void)pass->try_put(std::monostate{});
  }
  co_await run_post(std::move(message));
}

async::Async<void> HttpTransport::run_post(Json message) {
  bool request = message.is_object() && message.find("method") && message.find("id");
  std::optional<Json> request_id;
  if (request) request_id = message.at("id");
  bool answered = false;
  std::function<void(Json)> deliver_step = [this, &answered, &request_id](Json received) {
    // A request from the server can carry an id equal to ours, so only a message with a result or
    // an error counts as the answer.
    if (request_id && received.is_object() && (received.find("result") || received.find("error"))) {
      const Json* id = received.find("id");
      if (id && *id == *request_id) answered = true;
    }
    deliver(std::move(received));
  };
  std::function<bool()> answered_step = [&answered] { return answered; };
  std::exception_ptr failure;
  bool timed_out = false;
  try {
    auto body = [this, &message, &deliver_step, &answered_step]() {
      return exchange(message, deliver_step, answered_step);
    };
    std::optional<std::monostate> done =
        co_await async::with_timeout_opt(exchange_timeout_ms, std::move(body));
    timed_out = !done;
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  // Failures of notifications end here unseen, and a stream that breaks after its answer does not
  // produce a second reply.
  if (!request_id || answered) co_return;
  answered = true;
  if (failure) {
    std::string text;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      text = error.what();
    } catch (...) {
      text = "unknown error";
    }
    deliver_error(*request_id, "MCP endpoint exchange failed: " + redact(std::move(text)));
  } else if (timed_out) {
    // The 150 s in the text repeats exchange_timeout_ms and has to change with it.
    deliver_error(*request_id, "MCP endpoint exchange exceeded 150s");
  } else {
    deliver_error(*request_id, "MCP endpoint response ended without answering the request");
  }
}

async::Async<void> HttpTransport::exchange(const Json& message,
                                           const std::function<void(Json)>& deliver_step,
                                           const std::function<bool()>& answered) {
  async::http::HeaderMap headers = request_headers();
  std::string url = url_;
  std::unique_ptr<async::http::Client> client =
      co_await async::http::post_stream(std::move(url), std::move(headers));
  // Declared after client, so it is destroyed first and closes the connection while the object
  // still exists, also when an event stream is left early.
  struct Close {
    async::http::Client* client;
    ~Close() { client->close(); }
  } close_connection{client.get()};
  async::io::Data body(x::json::to_string(message));
  co_await client->write(std::move(body));
  async::http::Response response = co_await client->end_request();
  // Stored before the body is read, so the id is in place when the client sees the result.
  if (method_is(message, "initialize")) {
    if (const std::string* id = response.headers.find("Mcp-Session-Id")) session_id_ = *id;
  }
  if (response.code >= 300) {
    // A 404 means a lost session only if one was open; without a session it is reported like any
    // other status. Redirects fail here too, since the limit is 300.
    if (response.code == 404 && session_id_) {
      throw ExchangeError("MCP session expired (HTTP 404); reconnect to reinitialize");
    }
    throw ExchangeError("MCP endpoint answered HTTP " + std::to_string(response.code));
  }
  const std::string* content_type = response.headers.find("Content-Type");
  std::string type = lower(content_type ? *content_type : std::string());
  if (type.find("text/event-stream") != std::string::npos) {
    co_await read_sse_stream(*client, deliver_step, answered);
  } else if (type.find("application/json") != std::string::npos) {
    std::string text;
    bool too_large = false;
    try {
      text = co_await async::http::read_bounded(*client, jsonrpc::max_message_bytes);
    } catch (const async::http::HttpLimitExceeded&) {
      too_large = true;
    }
    if (too_large) throw jsonrpc::MessageTooLarge();
    if (!x::utf::is_valid_utf8(text)) throw async::io::MalformedUtf8(std::move(text));
    // Malformed JSON throws here and fails the exchange, while a bad event in a stream is only
    // skipped.
    deliver_step(x::json::parse(text, 1024));
  } else {
    // The usual case is an accepted notification with no content. If a request ends up here,
    // run_post reports that the response ended without an answer.
    co_await client->skip_response_body();
  }
}

async::Async<std::optional<Json>> HttpTransport::recv() {
  std::optional<Json> message;
  try {
    message = co_await inbound_.get();
  } catch (const std::exception&) {
  }
  co_return message;
}

void HttpTransport::close() {
  bool was_closed = closed_;
  closed_ = true;
  if (!inbound_.closed()) inbound_.close();
  // Moved out first: a cancelled task's End erases its entry from in_flight_, which must not touch
  // the map being iterated.
  std::map<int64_t, Coroutine> running = std::move(in_flight_);
  in_flight_.clear();
  for (auto& [seq, task] : running)
    task.cancel();
  if (was_closed || !session_id_) return;
  async::http::HeaderMap headers;
  headers.set("Mcp-Session-Id", *session_id_);
  if (protocol_version_) headers.set("MCP-Protocol-Version", *protocol_version_);
  add_extra_headers(headers);
  // Captures copies and not the transport, so the request can outlive it; the time-out keeps a
  // silent server from holding the task much beyond 5 s.
  spawn_([url = url_, headers = std::move(headers)]() -> async::Async<void> {
    auto body = [&url, &headers]() { return delete_session(url, headers); };
    co_await async::with_timeout_opt(delete_timeout_ms, std::move(body));
  });
}

async::Async<void> delete_session(std::string url, async::http::HeaderMap headers) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) co_return;
  std::string rest = url.substr(scheme + 3);
  std::size_t slash = rest.find('/');
  std::string base = slash == std::string::npos ? url : url.substr(0, scheme + 3 + slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  headers.set("Content-Length", "0");
  std::unique_ptr<async::http::Client> client;
  try {
    async::http::ResolvedUrl resolved = async::http::resolve_url(base);
    std::string authority = resolved.authority;
    client = co_await async::http::Client::connect(std::move(authority), {}, resolved.protocol);
    co_await client->request(async::http::Method::Delete, path, headers);
    co_await client->end_request();
    co_await client->skip_response_body();
  } catch (const std::exception&) {
  }
  if (client) client->close();
}

async::Async<std::pair<std::shared_ptr<McpClient>, InitializeResult>> connect_into(
    async::internal::task_group::GroupCore& group, std::string url, config::StringMap headers,
    std::string client_name, std::string client_version,
    std::optional<int32_t> handshake_timeout_ms) {
  async::internal::task_group::GroupCore* owner = &group;
  SpawnFunction spawn =
      [owner](std::function<async::Async<void>()> body) -> std::optional<Coroutine> {
    // A group that has stopped running still takes tasks while it has children, so close can start
    // its DELETE during a shutdown.
    if (owner->state != async::GroupState::Running && owner->children.empty()) {
      return std::nullopt;
    }
    return owner->spawn_coroutine(std::move(body), true, true);
  };
  auto transport =
      std::make_shared<HttpTransport>(std::move(url), std::move(spawn), std::move(headers));
  auto client = std::make_shared<jsonrpc::Client>(transport);
  group.spawn_coroutine([client]() { return client->run_message_pump(); }, true, true);
  group.spawn_coroutine([client]() { return client->run_writer(); }, true, true);
  auto session = std::make_shared<McpClient>(client);
  std::exception_ptr failure;
  try {
    auto handshake = [session, client_name, client_version]() {
      return session->initialize(client_name, client_version);
    };
    InitializeResult result = co_await async::with_timeout(
        handshake_timeout_ms.value_or(default_handshake_ms), std::move(handshake));
    co_return std::make_pair(session, std::move(result));
  } catch (...) {
    failure = std::current_exception();
  }
  // After a time-out or any other failure the client is closed before the original exception goes
  // on to the caller.
  client->close();
  std::rethrow_exception(failure);
}

}  // namespace mcp::streamhttp
