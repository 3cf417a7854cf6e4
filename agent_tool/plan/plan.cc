/*
 * Answers plan calls by decoding the arguments and summing up the steps in a full text and a short
 * brief. execute turns a decoding error into an error response and passes good input to render,
 * while reminder_checklist decodes arguments on its own to print them as numbered lines. Nothing
 * is kept between calls, so each result follows from its arguments alone. definition ties execute
 * to the JSON schema that describes those arguments.
 */
#include "agent_tool/plan/plan.h"

#include "agent_tool/internal/error.h"

namespace agent_tool::plan {

using steps::PlanStatus;

// Words match inside longer ones, so "Fetch Latest" counts because "latest" contains "test".
bool is_verification_title(std::string_view title) {
  std::string lowered(title);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : {"test", "check", "verify", "validate", "lint"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

ToolAction render(const steps::PlanInput& plan) {
  size_t total = plan.steps.size();
  if (total == 0) return respond("Plan cleared.", {}, false, "plan cleared");
  size_t done = 0;
  const steps::PlanStep* current = nullptr;
  bool verified = false;
  for (const auto& step : plan.steps) {
    if (step.status == PlanStatus::Completed) ++done;
    // The first step in progress is the one named. decode admits at most one, but render can also
    // be called with a PlanInput that did not come from decode.
    if (step.status == PlanStatus::InProgress && current == nullptr) current = &step;
    verified = verified || is_verification_title(step.title);
  }
  std::string counts = std::to_string(done) + "/" + std::to_string(total);
  std::string text;
  if (current != nullptr) {
    text = "Plan updated: " + counts + " done \u00b7 in progress: " + current->title + ".";
  } else if (done == total) {
    text = "Plan updated: all " + std::to_string(total) + " steps completed.";
  } else {
    text = "Plan updated: " + counts + " done, no step in progress.";
  }
  // Titles were counted whatever their status, but with all steps done a counted title belongs to
  // a completed step. While work remains, the note is held back.
  if (done == total && !verified) {
    text += " No step verified the work \u2014 run checks or tests before finishing.";
  }
  std::string brief;
  if (current != nullptr) {
    // A title may run to 120 characters, so this brief is the one that needs a length limit.
    brief = brief_line("plan " + counts + " \u00b7 " + current->title, 72);
  } else if (done < total) {
    brief = "plan " + counts;
  } else {
    brief = "plan " + counts + " \u00b7 all steps done";
  }
  return respond(std::move(text), {}, false, std::move(brief));
}

ToolAction execute(const Json& arguments) {
  steps::PlanInput plan;
  // The try covers decode alone; an exception from render would reach the caller.
  try {
    plan = steps::decode(arguments);
  } catch (const std::exception& error) {
    return respond(
        "error: plan requires " + agent_tool::internal::error::failure_message(one_line(error)), {},
        true);
  }
  return render(plan);
}

std::optional<std::string> reminder_checklist(const Json& arguments) {
  steps::PlanInput plan;
  try {
    plan = steps::decode(arguments);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // An empty list is valid input that clears the plan, so it leaves nothing to list.
  if (plan.steps.empty()) return std::nullopt;
  std::string checklist;
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    if (i > 0) checklist += '\n';
    checklist += std::to_string(i + 1) + ". [" + std::string(steps::label(plan.steps[i].status)) +
                 "] " + plan.steps[i].title;
  }
  return checklist;
}

AgentToolDefinition definition() {
  AgentToolDefinition tool;
  tool.name = "plan";
  tool.description =
      "Record or update your step-by-step plan for a multi-step task. Pass the complete list of "
      "steps on every call; it replaces the previous plan, and an empty list clears it. Keep "
      "titles short, single-line, and imperative, mark at most one step \"in_progress\", and "
      "mark finished steps \"completed\". Use it when a task needs several distinct steps, and "
      "update it as steps complete; skip it for trivial single-step tasks. Never write a plan as "
      "plain assistant text. Updating the plan records intent only: it is not a substitute for "
      "doing the work, and a fully completed plan is not evidence the task is done \u2014 verify "
      "with checks or tests before finishing.";
  // The schema repeats limits that steps.cc enforces: 120 characters, 20 steps, three status words
  // and no extra fields. Change both together. Rules such as a single in_progress step appear here
  // only as prose, and decode is what enforces them.
  Json title = Json::object({
      {"type", "string"},
      {"description", "Short imperative step title on a single line; non-blank after trimming."},
      {"minLength", 1},
      {"maxLength", 120},
  });
  Json status = Json::object({
      {"type", "string"},
      {"enum", Json::array({"pending", "in_progress", "completed"})},
  });
  Json item = Json::object({
      {"type", "object"},
      {"properties", Json::object({{"title", title}, {"status", status}})},
      {"required", Json::array({"title", "status"})},
      {"additionalProperties", false},
  });
  tool.parameters = Json::object({
      {"type", "object"},
      {"properties",
       Json::object({{"steps", Json::object({
                                   {"type", "array"},
                                   {"description",
                                    "The complete ordered plan; replaces the previous plan. An "
                                    "empty array clears the plan."},
                                   {"maxItems", 20},
                                   {"items", item},
                               })}})},
      {"required", Json::array({"steps"})},
      {"additionalProperties", false},
  });
  tool.executor = ToolExecutor::sync(execute);
  return tool;
}

}  // namespace agent_tool::plan
