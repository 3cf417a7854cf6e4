/*
 * Checks the message functions against exact JSON text, and the client against an in-memory
 * transport. with_client starts the pump and the writer, and the test body then plays the peer: it
 * takes what the client wrote from transport->sent and feeds messages through transport->incoming.
 * Taking a request from sent before answering it matters, because by then its reply slot is
 * registered.
 */
#include "jsonrpc/jsonrpc.h"

#include <gtest/gtest.h>

#include <memory>

#include "async/task_group.h"
#include "testing/loop.h"
#include "testing/mcp_peers.h"

namespace {

using testing_support::MemoryTransport;
using x::json::Json;
using x::json::parse;

// Runs body(client, transport) with the pump and writer running.
void with_client(std::function<async::Async<void>(std::shared_ptr<jsonrpc::Client>,
                                                  std::shared_ptr<MemoryTransport>)>
                     body) {
  // The two tasks share ownership of the client, so it outlives their loops. Those loops run until
  // the client is closed, which is why close() follows the body; it does nothing if the test has
  // already closed the client.
  testing_support::run_in_group([body](async::TaskGroup<>& group) -> async::Async<void> {
    auto transport = std::make_shared<MemoryTransport>();
    auto client = std::make_shared<jsonrpc::Client>(transport);
    group.spawn_bg([client]() { return client->run_message_pump(); }, true, true);
    group.spawn_bg([client]() { return client->run_writer(); }, true, true);
    co_await body(client, transport);
    client->close();
  });
}

TEST(JsonRpcMessages, WireFormsAndClassification) {
  EXPECT_EQ(x::json::to_string(jsonrpc::build_request(3, "m", Json::object())),
            R"({"jsonrpc":"2.0","id":3,"method":"m","params":{}})");
  EXPECT_EQ(x::json::to_string(jsonrpc::build_error_reply("abc", -32601, "Method not found")),
            R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"Method not found"}})");
  struct Case {
    const char* message;
    int kind;  // index of the Incoming variant
  };
  // The kinds are 0 for a reply, 1 for a request, 2 for a notification and 3 for invalid. An id of
  // 1.0 is exactly 1 and matches, while "1", 1.5 and 4294967296 are not 32-bit integers. None of
  // these messages has a "jsonrpc" member, as classification does not look at it.
  for (const Case& c :
       {Case{R"({"id":1,"result":2})", 0}, Case{R"({"id":1.0,"result":2})", 0},
        Case{R"({"id":"1","result":2})", 3}, Case{R"({"id":1.5,"result":2})", 3},
        Case{R"({"id":4294967296,"result":2})", 3}, Case{R"({"method":"m","id":1,"result":5})", 1},
        Case{R"({"method":"ping"})", 2}, Case{"42", 3}, Case{R"({"result":1})", 3}}) {
    EXPECT_EQ(jsonrpc::classify_incoming(parse(c.message)).value.index(), size_t(c.kind))
        << c.message;
  }
  EXPECT_EQ(jsonrpc::int_reply_id(7.0), 7);
  EXPECT_EQ(jsonrpc::int_reply_id(7.5), std::nullopt);
  EXPECT_EQ(jsonrpc::int_reply_id(4294967296.0), std::nullopt);
}

TEST(JsonRpcMessages, ErrorTexts) {
  struct Case {
    const char* error;
    const char* text;
  };
  // A code that is not a number stays 0 and a missing message stays empty, so that text ends right
  // after the colon and space. 1e12 is clamped to the largest int32_t, and a null data member is
  // still printed.
  for (const Case& c :
       {Case{R"({"code":-32601,"message":"bad","data":{"x":1}})",
             R"(JSON-RPC error -32601: bad; data={"x":1})"},
        Case{R"({"code":"x"})", "JSON-RPC error 0: "},
        Case{R"({"code":1e12,"message":"m"})", "JSON-RPC error 2147483647: m"},
        Case{R"({"code":1,"message":"m","data":null})", "JSON-RPC error 1: m; data=null"}}) {
    EXPECT_STREQ(jsonrpc::parse_error(parse(c.error)).what(), c.text);
  }
  EXPECT_STREQ(jsonrpc::ResponseError::closed().what(), "transport closed before a reply");
  // A null error does not hide the result beside it.
  jsonrpc::Outcome null_error = jsonrpc::parse_outcome(parse(R"({"error":null,"result":5})"));
  EXPECT_EQ(std::get<Json>(null_error), Json(5));
  // With neither error nor result the outcome is a null value, not an error.
  EXPECT_EQ(std::get<Json>(jsonrpc::parse_outcome(parse(R"({"id":1})"))), Json(nullptr));
}

TEST(JsonRpcClient, IdsRepliesAndBatches) {
  with_client([](auto client, auto transport) -> async::Async<void> {
    co_await async::with_task_group([&](async::TaskGroup<>& group) -> async::Async<void> {
      auto first = group.spawn([client]() { return client->request("a", Json::object()); });
      auto second = group.spawn([client]() { return client->request("b", Json::object()); });
      // Both messages are taken before any reply is fed in, so both slots are waiting by then. Ids
      // start at 1 and follow the order of the requests.
      Json sent1 = co_await transport->sent.get();
      Json sent2 = co_await transport->sent.get();
      EXPECT_EQ(sent1.at("id"), Json(1));
      EXPECT_EQ(sent2.at("id"), Json(2));
      // Wrong ids are dropped; a float id matches; a batch is taken in order with strays dropped.
      transport->incoming.try_put(parse(R"({"jsonrpc":"2.0","id":"1","result":"string"})"));
      transport->incoming.try_put(parse(R"({"jsonrpc":"2.0","id":1.5,"result":"fraction"})"));
      // Answers id 2 before id 1 to show that replies are matched by id and not by position. The
      // 42 is not an object and is dropped without ending the pump.
      transport->incoming.try_put(parse(
          R"([{"jsonrpc":"2.0","id":2,"result":"two"},{"jsonrpc":"2.0","id":1.0,"result":"one"},42])"));
      Json one = co_await first.wait();
      Json two = co_await second.wait();
      EXPECT_EQ(one, Json("one"));
      EXPECT_EQ(two, Json("two"));
    });
  });
}

TEST(JsonRpcClient, AnswersPingAndRefusesOtherServerRequests) {
  with_client([](auto, auto transport) -> async::Async<void> {
    // The id is a string, which a reply to this client could not use, but a request's id is only
    // echoed.
    transport->incoming.try_put(parse(R"({"jsonrpc":"2.0","id":"abc","method":"ping"})"));
    // Without an id this is a notification, so it must not be answered even though its method is
    // "ping".
    transport->incoming.try_put(parse(R"({"jsonrpc":"2.0","method":"ping"})"));
    // with_client leaves request_handler_enabled at false, so any request but a ping gets -32601.
    transport->incoming.try_put(parse(R"({"jsonrpc":"2.0","id":9,"method":"roots/list"})"));
    Json pong = co_await transport->sent.get();
    Json refused = co_await transport->sent.get();
    EXPECT_EQ(x::json::to_string(pong), R"({"jsonrpc":"2.0","id":"abc","result":{}})");
    EXPECT_EQ(x::json::to_string(refused),
              R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found"}})");
    // The refusal of id 9 answers the last message fed in, so the ping notification before it has
    // already been handled; an answer to it would have come out ahead of the refusal.
    EXPECT_EQ(transport->sent.buffered(), 0);
  });
}

TEST(JsonRpcClient, ErrorRepliesAndEndOfStream) {
  with_client([](auto client, auto transport) -> async::Async<void> {
    co_await async::with_task_group([&](async::TaskGroup<>& group) -> async::Async<void> {
      // Each task turns its ResponseError into text, so the two ways a request can fail are
      // compared as strings: an error reply here, the end of the stream in the next task.
      auto failing = group.spawn([client]() -> async::Async<std::string> {
        try {
          std::string method = "a";
          Json params = Json::object();
          co_await client->request(std::move(method), std::move(params));
        } catch (const jsonrpc::ResponseError& error) {
          co_return std::string(error.what());
        }
        co_return std::string("no error");
      });
      auto waiting = group.spawn([client]() -> async::Async<std::string> {
        try {
          std::string method = "b";
          Json params = Json::object();
          co_await client->request(std::move(method), std::move(params));
        } catch (const jsonrpc::ResponseError& error) {
          co_return std::string(error.what());
        }
        co_return std::string("no error");
      });
      // Waits until both requests have been written, so both are pending when the error reply and
      // the end of the stream arrive.
      co_await transport->sent.get();
      co_await transport->sent.get();
      // Only the request with id 1 fails; the other must go on waiting.
      transport->incoming.try_put(
          parse(R"({"jsonrpc":"2.0","id":1,"error":{"code":-5,"message":"nope"}})"));
      std::string failed = co_await failing.wait();
      EXPECT_EQ(failed, "JSON-RPC error -5: nope");
      // The pump sees the end of the stream and calls close(), which fails the remaining slot. No
      // detail was recorded, so the text has no part in parentheses.
      transport->incoming.close();  // the server's stream ends
      std::string closed = co_await waiting.wait();
      EXPECT_EQ(closed, "transport closed before a reply");
    });
    // The test has not called close() yet; the client was closed by its own background task.
    EXPECT_TRUE(client->closed());
    bool refused = false;
    try {
      std::string method = "c";
      Json params = Json::object();
      // On a closed client the request throws before it takes an id or queues anything, which the
      // empty sent queue below confirms.
      co_await client->request(std::move(method), std::move(params));
    } catch (const jsonrpc::ResponseError& error) {
      refused = error.is_closed();
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(transport->sent.buffered(), 0);  // nothing queued after the close
    client->close();
    // The background tasks and the line above all call close(), but only the first call reaches
    // the transport.
    EXPECT_EQ(transport->closes, 1);
  });
}

}  // namespace
