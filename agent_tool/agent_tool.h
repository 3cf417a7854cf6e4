// The tool record every tool of the system is built from, and the answers a tool gives.
//
// A tool is one AgentToolDefinition: name, description, argument schema, executor and six
// flags that tell the loop and the tool set how it may be scheduled, offered and guarded. A call
// reaches it as an AgentToolCall; it answers with a ToolAction, either an output to record or a
// control request for the turn loop.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/async.h"
#include "deepseek/chat.h"
#include "halyard_protocol/content.h"
#include "x/failure.h"
#include "x/json.h"

namespace agent_tool {

using x::json::Json;

// A failure raised with a message at a known place in the code. what() is
// "<site> FAILED: <message>"; its one-line rendering wraps that in "Failure(...)".
class Failure : public x::Failure {
 public:
  Failure(std::string_view message, const async::SourceLoc& site);
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void fail(std::string_view message,
                       async::SourceLoc site = async::SourceLoc::current());

// The one-line rendering of an error, as tool results, decoding errors and setup failures show
// it: "Failure(<site> FAILED: <message>)" for a Failure, what() for any other std::exception.
std::string one_line(const std::exception& error);
std::string one_line(const std::exception_ptr& error);

struct ToolOutput {
  std::string text;
  std::vector<halyard_protocol::Image> images;
  bool is_error = false;
  std::optional<std::string> brief;
  std::optional<Json> data;
};

struct ToolControl {
  struct Finish {
    std::string answer;
  };
  // No tool of the system returns it; the loop honours it all the same.
  struct Abort {
    std::string reason;
  };
  struct WaitJobs {
    std::vector<std::string> job_ids;
  };
  std::variant<Finish, Abort, WaitJobs> value;
};

struct ToolAction {
  std::variant<ToolOutput, ToolControl> value;

  const ToolOutput* if_output() const noexcept { return std::get_if<ToolOutput>(&value); }
  ToolOutput* if_output() noexcept { return std::get_if<ToolOutput>(&value); }
  const ToolControl* if_control() const noexcept { return std::get_if<ToolControl>(&value); }

  // A copy of the ids: later changes to the caller's array do not reach the action.
  static ToolAction wait_jobs(const std::vector<std::string>& job_ids);
  static ToolAction finish(std::string answer);
  static ToolAction abort(std::string reason);
};

// How every tool answers a call.
ToolAction respond(std::string text, std::vector<halyard_protocol::Image> images = {},
                   bool is_error = false, std::optional<std::string> brief = std::nullopt,
                   std::optional<Json> data = std::nullopt);

// May suspend and may raise; cancellation passes through.
using AsyncExecutor = std::function<async::Async<ToolAction>(Json arguments)>;
// Returns at once and never raises; argument errors are answered as results.
using SyncExecutor = std::function<ToolAction(const Json& arguments)>;

struct ToolExecutor {
  std::variant<AsyncExecutor, SyncExecutor> value;

  static ToolExecutor async(AsyncExecutor function) { return ToolExecutor{std::move(function)}; }
  static ToolExecutor sync(SyncExecutor function) { return ToolExecutor{std::move(function)}; }
  bool is_async() const noexcept { return value.index() == 0; }

  // Raises whatever an asynchronous executor raises. The executor must outlive the call.
  async::Async<ToolAction> run(Json arguments) const;
};

struct AgentToolDefinition {
  std::string name;
  std::string description;
  Json parameters;
  ToolExecutor executor;
  // A loop-control tool: stops a concurrent prefetch, still runs past the context ceiling,
  // never offered to scripts.
  bool control = false;
  // Consecutive calls of such tools in one batch may run together.
  bool concurrent = false;
  // Offered to scripts (unless also a control tool).
  bool program_callable = false;
  // Takes the file-state permit itself, so the tool set does not wrap it.
  bool self_serialized = false;
  // May stop to wait for the user's approval.
  bool approval_gated = false;
  // Returns images; refused on a model route without image input.
  bool needs_image_input = false;
};

struct AgentToolCall {
  std::string name;
  Json arguments;

  // Raises "<name> arguments are not valid JSON" for text that does not parse (the empty text
  // included) or nests deeper than 1024 levels.
  explicit AgentToolCall(const deepseek::ToolCall& tool_call);
  AgentToolCall(std::string name, Json arguments)
      : name(std::move(name)), arguments(std::move(arguments)) {}
  static AgentToolCall from_arguments(std::string name, Json arguments) {
    return AgentToolCall(std::move(name), std::move(arguments));
  }
};

// One line of at most `max` characters: control characters dropped or turned into spaces, both
// ends trimmed, a longer text cut after `max` characters (a surrogate pair is one) and marked
// with "…".
std::string brief_line(std::string_view text, int64_t max);
// The text after the last "/" or "\".
std::string brief_basename(std::string_view path);

// A path argument of a file tool, named by `argument` ("arguments.path"). The system reads a path
// only up to a NUL character, so one holding it would reach another file than the one the checks
// saw: it is refused with the Failure "<argument> without NUL characters", which the decoders
// render as "error: <tool> requires ...".
std::string path_argument(std::string path, std::string_view argument,
                          async::SourceLoc site = async::SourceLoc::current());

}  // namespace agent_tool
