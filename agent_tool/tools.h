// The tool set of a turn (or of an agent run, or of the scripts' endpoint) and the one entry
// through which tools are called.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent_tool/agent_tool.h"
#include "agent_tool/bgjobs/job_runtime.h"
#include "deepseek/chat.h"

namespace agent_tool {

// A one-value slot: publishing replaces the value, taking empties it.
template <class T>
class Slot {
 public:
  void publish(T value) { value_ = std::move(value); }
  std::optional<T> take() { return std::exchange(value_, std::nullopt); }
  const std::optional<T>& peek() const noexcept { return value_; }

 private:
  std::optional<T> value_;
};

// What a running program last printed, as the script tool publishes it.
struct ProgramOutput {
  std::string text;
  std::vector<halyard_protocol::Image> images;
};

// A trace object as a running program publishes it: made into JSON only when somebody reads it.
// A program publishes at every call and most publications are replaced unread, so a publication
// shares the program's entries instead of copying them.
class TraceValue {
 public:
  TraceValue(Json value)  // NOLINT: a plain value publishes as itself
      : build_([shared = std::make_shared<const Json>(std::move(value))] { return *shared; }) {}
  explicit TraceValue(std::function<Json()> build) : build_(std::move(build)) {}
  Json get() const { return build_(); }

 private:
  std::function<Json()> build_;
};

using TraceSlot = std::shared_ptr<Slot<TraceValue>>;
using OutputSlot = std::shared_ptr<Slot<ProgramOutput>>;
// Whether the model route accepts images; shared by a tool set and its program tool set.
using ImageCell = std::shared_ptr<bool>;

// A cheap handle: copies share the definitions, the slots and the image cell.
class Tools {
 public:
  // Raises "duplicate tool name: <name>" naming the second definition of a name. Absent slots
  // and cell are made fresh (the cell holding false).
  explicit Tools(std::vector<AgentToolDefinition> definitions,
                 std::shared_ptr<bgjobs::JobRuntime> jobs = nullptr, TraceSlot program_trace = {},
                 OutputSlot program_output = {}, ImageCell image_input_supported = {});

  // Insertion order, the order the model sees.
  std::span<const AgentToolDefinition> definitions() const noexcept { return state_->definitions; }
  const AgentToolDefinition* find(std::string_view name) const;
  // One function tool per definition, strict mode off; made once per tool set.
  const std::vector<deepseek::ToolDefinition>& function_tools() const;
  // The program-callable tools that are not control tools, with no job runtime, fresh slots
  // and this set's image cell.
  Tools program_tools() const;

  const std::shared_ptr<bgjobs::JobRuntime>& jobs() const noexcept { return state_->jobs; }
  void set_image_input_supported(bool supported) const {
    *state_->image_input_supported = supported;
  }
  bool image_input_supported() const noexcept { return *state_->image_input_supported; }
  const ImageCell& image_cell() const noexcept { return state_->image_input_supported; }
  const TraceSlot& program_trace_slot() const noexcept { return state_->program_trace; }
  const OutputSlot& program_output_slot() const noexcept { return state_->program_output; }
  std::optional<Json> take_program_trace() const {
    std::optional<TraceValue> value = state_->program_trace->take();
    if (!value) return std::nullopt;
    return value->get();
  }
  std::optional<ProgramOutput> take_program_output() const {
    return state_->program_output->take();
  }

 private:
  struct State {
    std::vector<AgentToolDefinition> definitions;
    std::unordered_map<std::string_view, size_t> index;
    std::shared_ptr<bgjobs::JobRuntime> jobs;
    TraceSlot program_trace;
    OutputSlot program_output;
    ImageCell image_input_supported;
    std::vector<deepseek::ToolDefinition> function_tools;
  };
  std::shared_ptr<State> state_;
};

// Runs one call: "error: unknown tool <name>" for a name not in the set, "error: this model
// route does not support image input" for an image tool on a route without images, and
// "error: <tool> failed: <rendering>" for a failure raised by the tool. Raises only Cancelled.
async::Async<ToolAction> execute_tool_call(AgentToolCall call, Tools tools);

}  // namespace agent_tool
