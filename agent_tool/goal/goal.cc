/*
 * Checks a report on the goal and turns it into a typed status or an error reply. decode raises at
 * the first violation it meets; decode_status passes the value or the exception on to its caller,
 * while execute drops the value and answers only whether decoding worked. No goal is stored or
 * changed here, so a caller that has to act on the status needs decode_status.
 */
#include "agent_tool/goal/goal.h"

#include "agent_tool/internal/error.h"
#include "x/text.h"

namespace agent_tool::goal {
namespace {

// The string member `key`, checked for presence, kind and blankness.
std::string required_text(const Json& arguments, const char* key, const char* status) {
  const Json* value = arguments.find(key);
  // Both messages share this ending; for "remaining" and "continuing" it reads "remaining" when
  // status is "continuing", with the quotes included.
  std::string quoted = std::string("\"") + key + "\" when status is \"" + status + "\"";
  // This relies on fail raising, because the next line dereferences value.
  if (value == nullptr || !value->is_string()) fail("goal requires a string " + quoted);
  if (x::text::is_blank(value->as_string())) fail("goal requires a non-blank " + quoted);
  // Blankness is only tested, never trimmed away: " tests left " is returned with its spaces.
  return value->as_string();
}

}  // namespace

GoalStatus internal::decode::decode(const Json& arguments) {
  const Json* status = arguments.find("status");
  if (status == nullptr || !status->is_string()) fail("goal requires a string \"status\" field");
  const std::string& word = status->as_string();
  // Words are compared exactly, so "Met" falls through to the last failure. Members that belong to
  // another status are not looked at: "met" with a numeric "reason" is still Met.
  if (word == "met") return GoalStatus{GoalStatus::Met{}};
  if (word == "continuing") {
    return GoalStatus{GoalStatus::Continuing{required_text(arguments, "remaining", "continuing")}};
  }
  if (word == "blocked") {
    return GoalStatus{GoalStatus::Blocked{required_text(arguments, "reason", "blocked")}};
  }
  // No return follows, as fail does not come back.
  fail("goal status must be \"met\", \"continuing\", or \"blocked\", got \"" + word + "\"");
}

GoalStatus decode_status(const Json& arguments) {
  return internal::decode::decode(arguments);
}

ToolAction execute(const Json& arguments) {
  try {
    // Called only for the exception it may raise; the decoded status is discarded.
    internal::decode::decode(arguments);
  } catch (const std::exception& error) {
    // The final true marks the reply as an error, so a bad call becomes a result that can be
    // answered and the exception does not leave execute.
    return respond("error: " + agent_tool::internal::error::failure_message(one_line(error)), {},
                   true);
  }
  return respond("goal status recorded");
}

AgentToolDefinition definition() {
  AgentToolDefinition tool;
  tool.name = "goal";
  tool.description =
      "Record the status of the standing session goal. Call with status \"met\" only when the "
      "goal is fully achieved and verified \u2014 this durably clears it. Call with status "
      "\"continuing\" plus a short \"remaining\" summary when you finish a task while goal work "
      "remains; if the goal was previously marked \"blocked\" and you have resumed work, "
      "\"continuing\" clears that blocked status and resumes autonomous continuation. Call with "
      "status \"blocked\" plus a \"reason\" ONLY when real progress is impossible without user "
      "action or an external-state change (e.g. missing credentials or access, a required "
      "decision only the user can make, a genuinely unrecoverable dependency), or the goal has "
      "been superseded \u2014 NOT for a transient or recoverable problem you can work around "
      "yourself (a failed command, a tool error, a corrupted file you can rewrite). Blocking "
      "keeps the goal standing for the user but pauses autonomous continuation, so reserve it "
      "for when you truly cannot proceed. Only meaningful when a standing goal is set.";
  // Only "status" is listed as required, because "remaining" and "reason" depend on its value.
  // That dependency is stated in the descriptions and enforced by required_text, so a change to
  // the statuses has to be made in the enum, the descriptions and decode together.
  tool.parameters = Json::object({
      {"type", "object"},
      {"properties",
       Json::object({
           {"status", Json::object({{"type", "string"},
                                    {"enum", Json::array({"met", "continuing", "blocked"})}})},
           {"remaining",
            Json::object({{"type", "string"},
                          {"description",
                           "Required when status is \"continuing\": one or two lines on what is "
                           "left to reach the goal."}})},
           {"reason", Json::object({{"type", "string"},
                                    {"description",
                                     "Why the goal cannot proceed; required with status "
                                     "\"blocked\"."}})},
       })},
      {"required", Json::array({"status"})},
      {"additionalProperties", false},
  });
  tool.executor = ToolExecutor::sync(execute);
  tool.control = true;
  return tool;
}

}  // namespace agent_tool::goal
