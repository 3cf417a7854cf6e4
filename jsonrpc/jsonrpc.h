// JSON-RPC 2.0 over a message channel: numbered requests with one reply slot each, a bounded
// outgoing queue fed to the channel by a writer task, and a message pump that hands replies to
// their requests, answers the peer's "ping" and refuses its other requests.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "async/aqueue.h"
#include "async/async.h"
#include "x/json.h"

namespace jsonrpc {

using x::json::Json;

// The channel under a client. send is entered only by the writer task, recv only by the pump;
// close is called at most once, by Client::close, and must bring the pump to an end.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual async::Async<void> send(Json message) = 0;
  // The next message (an object, or an array holding a batch); none once the stream has ended.
  virtual async::Async<std::optional<Json>> recv() = 0;
  virtual void close() = 0;
};

// The error of one request: the peer's error object, or the end of the connection.
class ResponseError : public std::exception {
 public:
  struct Failed {
    int32_t code = 0;
    std::string message;
    std::optional<Json> data;
  };
  // The end of the connection; `detail` says why when the channel knew (an oversized message).
  struct Closed {
    std::string detail;
  };

  explicit ResponseError(Failed failed);
  explicit ResponseError(Closed closed);
  static ResponseError closed(std::string detail = {}) {
    return ResponseError(Closed{std::move(detail)});
  }

  const std::variant<Failed, Closed>& value() const { return value_; }
  bool is_closed() const { return std::holds_alternative<Closed>(value_); }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::variant<Failed, Closed> value_;
  std::string text_;
};

// One message from a peer is capped: a stdio line, a JSON body or one event-stream event.
inline constexpr int64_t max_message_bytes = int64_t{64} << 20;

// A peer's message past the cap. A transport's recv raises it; the client then closes and its
// waiting requests fail with this text added.
class MessageTooLarge : public std::runtime_error {
 public:
  MessageTooLarge() : std::runtime_error("message from the MCP server exceeds 64 MiB") {}
};

struct ServerRequest {
  Json id;
  std::string method;
  Json params;
};

// Ok with the result, or the error.
using Outcome = std::variant<Json, ResponseError>;

struct Incoming {
  struct Reply {
    int32_t id = 0;
    Outcome outcome;
  };
  struct Request {
    ServerRequest request;
  };
  struct Notification {
    std::string method;
    Json params;
  };
  struct Invalid {};
  std::variant<Reply, Request, Notification, Invalid> value;
};

Json build_request(int32_t id, std::string method, Json params);
Json build_notification(std::string method, Json params);
Json build_success_reply(Json id, Json result);
Json build_error_reply(Json id, int32_t code, std::string message);
Incoming classify_incoming(const Json& message);
Outcome parse_outcome(const Json& message);
ResponseError parse_error(const Json& error);
// The 32-bit integer whose value the double is exactly, or none.
std::optional<int32_t> int_reply_id(double value);

inline constexpr int32_t outgoing_bound = 1024;

class Client {
 public:
  explicit Client(std::shared_ptr<Transport> transport);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The reply's result. Raises ResponseError (Failed, or Closed when the client is or becomes
  // closed first) or Cancelled.
  async::Async<Json> request(std::string method, Json params);
  // Queues a notification; nothing on a closed client. Raises only Cancelled.
  async::Async<void> notify(std::string method, Json params);
  // Offers a message without waiting; dropped when the queue is full or closed.
  void try_enqueue(Json message);
  void close();
  bool closed() const { return closed_; }

  // The two background tasks; each calls close() when it stops.
  async::Async<void> run_writer();
  async::Async<void> run_message_pump();

  Transport& transport() { return *transport_; }

  std::function<void(const std::string&, const Json&)> on_notification;
  std::function<bool(const ServerRequest&)> on_request;
  bool request_handler_enabled = false;

 private:
  async::Async<void> enqueue(Json message);
  async::Async<bool> route_next();
  void dispatch(Json message);

  using Slot = async::aqueue::Queue<Outcome>;
  std::shared_ptr<Transport> transport_;
  // Ordered by id, which is the order in which the entries were made.
  std::map<int32_t, std::shared_ptr<Slot>> pending_;
  async::aqueue::Queue<Json> outgoing_{async::aqueue::Blocking{outgoing_bound}};
  int32_t next_id_ = 1;
  bool closed_ = false;
  // Why the channel ended, when it said so; added to the Closed errors of waiting requests.
  std::string close_detail_;
};

}  // namespace jsonrpc
