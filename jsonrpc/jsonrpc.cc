/*
 * Builds and classifies JSON-RPC messages and runs a client over a Transport. Requests and
 * notifications go into a bounded queue that run_writer drains into the transport, while
 * run_message_pump receives messages and dispatch hands each reply to the slot that request
 * registered in pending_. Both tasks must be running for a request to be sent and answered. Either
 * one stopping calls close, which ends the transport, the queue and the waiting slots together.
 */
#include "jsonrpc/jsonrpc.h"

#include <cmath>
#include <limits>
#include <utility>

namespace jsonrpc {

namespace {

// Casting a double outside the int32_t range is undefined behaviour, so NaN and both ends are
// settled before the cast. 1e12 gives 2147483647, NaN gives 0, and a fraction is cut toward zero.
int32_t clamp_code(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// Tests whether data is present, not its value, so an explicit null still prints as "; data=null".
std::string failed_text(const ResponseError::Failed& failed) {
  std::string text = "JSON-RPC error " + std::to_string(failed.code) + ": " + failed.message;
  if (failed.data) text += "; data=" + x::json::to_string(*failed.data);
  return text;
}

}  // namespace

// The text is built from value_ because the argument has already been moved from.
ResponseError::ResponseError(Failed failed) : value_(std::move(failed)) {
  text_ = failed_text(std::get<Failed>(value_));
}

ResponseError::ResponseError(Closed closed) : value_(closed) {
  text_ = "transport closed before a reply";
  if (!closed.detail.empty()) text_ += " (" + closed.detail + ")";
}

Json build_request(int32_t id, std::string method, Json params) {
  return Json::object({{"jsonrpc", "2.0"},
                       {"id", id},
                       {"method", std::move(method)},
                       {"params", std::move(params)}});
}

Json build_notification(std::string method, Json params) {
  return Json::object(
      {{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}});
}

// The id stays a Json value, so a peer that sent a string id gets the same string back.
Json build_success_reply(Json id, Json result) {
  return Json::object({{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}});
}

Json build_error_reply(Json id, int32_t code, std::string message) {
  return Json::object({{"jsonrpc", "2.0"},
                       {"id", std::move(id)},
                       {"error", Json::object({{"code", code}, {"message", std::move(message)}})}});
}

// Clamps, then compares with the input: 7.5 becomes 7 and 4294967296 becomes 2147483647, so
// neither matches. NaN equals nothing and is refused too.
std::optional<int32_t> int_reply_id(double value) {
  int32_t id = clamp_code(value);
  if (static_cast<double>(id) != value) return std::nullopt;
  return id;
}

// A code or message that is absent or of the wrong type keeps its default, 0 or the empty string,
// so a malformed error object still yields an error.
ResponseError parse_error(const Json& error) {
  ResponseError::Failed failed;
  if (const Json* code = error.find("code"); code && code->is_number())
    failed.code = clamp_code(code->as_double());
  if (const Json* message = error.find("message"); message && message->is_string())
    failed.message = message->as_string();
  if (const Json* data = error.find("data")) failed.data = *data;
  return ResponseError(std::move(failed));
}

// A non-null error wins over a result. A null error counts as none, and a message with neither
// member succeeds with null.
Outcome parse_outcome(const Json& message) {
  const Json* error = message.find("error");
  if (error && !error->is_null()) return parse_error(*error);
  if (const Json* result = message.find("result")) return *result;
  return Json(nullptr);
}

// A string method is looked for first, so a message holding both a method and a result is a
// request, not a reply.
Incoming classify_incoming(const Json& message) {
  if (!message.is_object()) return Incoming{Incoming::Invalid{}};
  const Json* method = message.find("method");
  if (method && method->is_string()) {
    const Json* params = message.find("params");
    Json params_value = params ? *params : Json(nullptr);
    // Presence alone decides: even a null id makes this a request that gets an answer.
    if (const Json* id = message.find("id")) {
      return Incoming{
          Incoming::Request{ServerRequest{*id, method->as_string(), std::move(params_value)}}};
    }
    return Incoming{Incoming::Notification{method->as_string(), std::move(params_value)}};
  }
  const Json* id = message.find("id");
  if (id && id->is_number()) {
    if (std::optional<int32_t> reply_id = int_reply_id(id->as_double())) {
      return Incoming{Incoming::Reply{*reply_id, parse_outcome(message)}};
    }
  }
  return Incoming{Incoming::Invalid{}};
}

Client::Client(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

async::Async<void> Client::enqueue(Json message) {
  try {
    co_await outgoing_.put(std::move(message));
  } catch (const std::exception&) {
    // Only a closed queue fails a put; the caller finds out through its reply slot.
  }
}

// Registers a slot under a fresh id, queues the message and waits on the slot. A peer's error
// arrives as an Outcome and is thrown here; close() ends the wait by closing the slot.
async::Async<Json> Client::request(std::string method, Json params) {
  if (closed_) throw ResponseError::closed(close_detail_);
  int32_t id = next_id_++;
  auto slot = std::make_shared<Slot>();
  // Must come before the message is queued, or a quick reply would find no slot and be dropped.
  pending_.emplace(id, slot);
  // Erases the entry on every way out, cancellation included, so a late reply finds nothing. It
  // holds a plain pointer: the client must outlive the request.
  struct Remove {
    Client* client;
    int32_t id;
    ~Remove() { client->pending_.erase(id); }
  } remove{this, id};
  Json message = build_request(id, std::move(method), std::move(params));
  co_await enqueue(std::move(message));
  Outcome outcome = co_await slot->get();
  if (ResponseError* error = std::get_if<ResponseError>(&outcome)) throw std::move(*error);
  co_return std::move(std::get<Json>(outcome));
}

async::Async<void> Client::notify(std::string method, Json params) {
  if (closed_) co_return;
  Json message = build_notification(std::move(method), std::move(params));
  co_await enqueue(std::move(message));
}

// dispatch is not a coroutine and cannot wait for room, so its answers go through here.
void Client::try_enqueue(Json message) {
  if (outgoing_.closed()) return;
  (void)outgoing_.try_put(std::move(message));
}

void Client::close() {
  if (closed_) return;
  // Set before anything is closed, so the second background task to stop returns at once and the
  // transport is closed only once.
  closed_ = true;
  transport_->close();
  outgoing_.close();
  for (auto& [id, slot] : pending_)
    slot->close(ResponseError::closed(close_detail_));
}

async::Async<void> Client::run_writer() {
  bool cancelled = false;
  try {
    while (!closed_) {
      Json message = co_await outgoing_.get();
      co_await transport_->send(std::move(message));
    }
  } catch (const async::Cancelled&) {
    // Remembered rather than rethrown here, so that close() runs first. Other failures end the
    // writer quietly.
    cancelled = true;
  } catch (const std::exception&) {
  }
  close();
  if (cancelled) throw async::Cancelled{};
}

async::Async<void> Client::run_message_pump() {
  std::exception_ptr failure;
  try {
    while (!closed_) {
      bool stop = co_await route_next();
      if (stop) break;
    }
  } catch (...) {
    // Anything that escapes, such as an exception from on_notification, is held until close() has
    // failed the waiting requests.
    failure = std::current_exception();
  }
  close();
  if (failure) std::rethrow_exception(failure);
}

// Returns true when the pump should stop. A receive failure other than cancellation counts as the
// end of the stream.
async::Async<bool> Client::route_next() {
  std::optional<Json> message;
  try {
    message = co_await transport_->recv();
  } catch (const async::Cancelled&) {
    throw;
  } catch (const MessageTooLarge& error) {
    // Must be set before the pump calls close(), which copies it into the errors of waiting
    // requests. This handler has to precede the std::exception one, which would also match.
    close_detail_ = error.what();
    message.reset();
  } catch (const std::exception&) {
    message.reset();
  }
  if (!message) co_return true;
  if (message->is_array()) {
    x::json::Array batch = std::move(*message).as_array();
    // Elements are handled in order and answered one by one, not as a batch. A nested array is not
    // an object, so it is dropped as invalid.
    for (Json& element : batch)
      dispatch(std::move(element));
  } else {
    dispatch(std::move(*message));
  }
  co_return false;
}

// Runs the callbacks directly on the pump, so no further message is read until they return.
void Client::dispatch(Json message) {
  Incoming incoming = classify_incoming(message);
  if (auto* notification = std::get_if<Incoming::Notification>(&incoming.value)) {
    if (on_notification) on_notification(notification->method, notification->params);
    return;
  }
  if (auto* reply = std::get_if<Incoming::Reply>(&incoming.value)) {
    auto found = pending_.find(reply->id);
    if (found != pending_.end() && !found->second->closed())
      (void)found->second->try_put(std::move(reply->outcome));
    return;
  }
  auto* request = std::get_if<Incoming::Request>(&incoming.value);
  if (!request) return;
  ServerRequest& server_request = request->request;
  // Checked before request_handler_enabled, so a ping is answered even when other requests are
  // refused.
  if (server_request.method == "ping") {
    try_enqueue(build_success_reply(server_request.id, Json::object()));
    return;
  }
  if (!request_handler_enabled) {
    try_enqueue(build_error_reply(server_request.id, -32601, "Method not found"));
    return;
  }
  bool handled = false;
  try {
    // True means the handler has taken on the request and nothing is queued here. False, or no
    // handler set, gives "Server busy"; a std::exception gives "Internal error" and the pump goes
    // on.
    handled = on_request && on_request(server_request);
  } catch (const std::exception&) {
    try_enqueue(build_error_reply(server_request.id, -32603, "Internal error"));
    return;
  }
  if (!handled) try_enqueue(build_error_reply(server_request.id, -32000, "Server busy"));
}

}  // namespace jsonrpc
