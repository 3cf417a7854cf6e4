/*
 * Builds a tool set with a name index and runs single calls against it. The constructor fills one
 * state that copies of the handle share. execute_tool_call looks the name up, checks the image
 * condition and awaits the tool's executor, turning a std::exception into an error answer.
 */
#include "agent_tool/tools.h"

#include <exception>

namespace agent_tool {

Tools::Tools(std::vector<AgentToolDefinition> definitions, std::shared_ptr<bgjobs::JobRuntime> jobs,
             TraceSlot program_trace, OutputSlot program_output, ImageCell image_input_supported)
    : state_(std::make_shared<State>()) {
  state_->definitions = std::move(definitions);
  state_->index.reserve(state_->definitions.size());
  for (size_t i = 0; i < state_->definitions.size(); ++i) {
    // The index keys are views into the names stored in the state, so the vector must be in its
    // final place before this loop and must not change afterwards.
    std::string_view name = state_->definitions[i].name;
    if (!state_->index.emplace(name, i).second) fail("duplicate tool name: " + std::string(name));
  }
  state_->jobs = std::move(jobs);
  state_->program_trace =
      program_trace ? std::move(program_trace) : std::make_shared<Slot<TraceValue>>();
  state_->program_output =
      program_output ? std::move(program_output) : std::make_shared<Slot<ProgramOutput>>();
  state_->image_input_supported =
      image_input_supported ? std::move(image_input_supported) : std::make_shared<bool>(false);
  state_->function_tools.reserve(state_->definitions.size());
  for (const auto& definition : state_->definitions) {
    state_->function_tools.push_back(deepseek::ToolDefinition{
        definition.name, definition.description, definition.parameters, false});
  }
}

const AgentToolDefinition* Tools::find(std::string_view name) const {
  auto found = state_->index.find(name);
  if (found == state_->index.end()) return nullptr;
  return &state_->definitions[found->second];
}

const std::vector<deepseek::ToolDefinition>& Tools::function_tools() const {
  return state_->function_tools;
}

Tools Tools::program_tools() const {
  std::vector<AgentToolDefinition> kept;
  for (const auto& definition : state_->definitions) {
    if (definition.program_callable && !definition.control) kept.push_back(definition);
  }
  // Passing the cell itself, not its value, makes a later change through either set visible in
  // both.
  return Tools(std::move(kept), nullptr, nullptr, nullptr, state_->image_input_supported);
}

namespace {

// Names the file a failed call was about: "write" with path "a/b/c.txt" gives "write c.txt".
// Without a string "path" there is no brief.
std::optional<std::string> failure_brief(const std::string& tool, const Json& arguments) {
  const Json* path = arguments.find("path");
  if (path == nullptr || !path->is_string()) return std::nullopt;
  return tool + " " + brief_basename(path->as_string());
}

}  // namespace

// Both parameters are taken by value, so the coroutine frame keeps the state alive and the
// definition pointer valid while the tool is suspended.
async::Async<ToolAction> execute_tool_call(AgentToolCall call, Tools tools) {
  const AgentToolDefinition* definition = tools.find(call.name);
  if (definition == nullptr) co_return respond("error: unknown tool " + call.name, {}, true);
  if (definition->needs_image_input && !tools.image_input_supported()) {
    co_return respond("error: this model route does not support image input", {}, true);
  }
  std::optional<std::string> failure;
  // The arguments go to the tool; a failure brief needs them afterwards.
  std::optional<std::string> brief = failure_brief(call.name, call.arguments);
  try {
    auto running = definition->executor.run(std::move(call.arguments));
    // Awaiting inside the try is what brings a failure of the running tool to the handler below.
    co_return co_await std::move(running);
  } catch (const std::exception& error) {
    failure = one_line(error);
  }
  co_return respond("error: " + call.name + " failed: " + *failure, {}, true, std::move(brief));
}

}  // namespace agent_tool
