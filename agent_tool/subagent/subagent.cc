/*
 * Implements the tools that start a child agent and send one a new instruction. start() serves
 * both the direct tool built here and the script tool: it checks the arguments, recovers worktrees
 * left behind when the new child will change code, asks the launcher to start the child and words
 * the result. send() first looks at the job's kind and then hands the message to the launcher.
 * Wrong arguments and refused starts come back as error answers that the caller can read.
 */
#include "agent_tool/subagent/subagent.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "agent_session/session.h"
#include "agent_tool/internal/sandbox/child_start.h"
#include "x/words.h"

namespace agent_tool::subagent {
namespace {

// The kinds and the limit of 16 are fixed words here, while the `enum` in the schema comes from
// the kinds passed in and the capacity error reads launcher->max_live(). A new kind or limit has
// to be written into this text too.
constexpr const char* kDescription =
    "Start a child agent in the background on a self-contained task and get its\n"
    "job_id at once; it runs in its own context and session while you keep working.\n"
    "kind \"explore\": answers a question about the code with citations; input\n"
    "{\"query\": \"...\", \"hints\"?: \"...\"}. kind \"review\": an advisory audit, input\n"
    "{\"goal\": \"...\"} (the worktree against a goal) or {\"base\": \"<ref>\"} (the\n"
    "base...HEAD diff). kind \"worker\": makes a change, input {\"task\": \"...\",\n"
    "\"context\"?: \"...\"}, plus worktree {\"name\": \"<slug>\", \"allowed_paths\": [...]}:\n"
    "it works in a new git worktree forked from HEAD (commit what it needs first) and\n"
    "may change only allowed_paths, disjoint from other live workers'. You get a notice\n"
    "when it ends; job_wait waits for it, job_output reads its outcome and report\n"
    "(for a worker: the commit its change was captured as, and the git that takes\n"
    "it), job_stop stops it. Up to 16 run at once. Give each a complete brief: it\n"
    "does not see this conversation.";

// Which kinds take instructions is decided by takes_instructions in send(); the last sentence has
// to agree with it.
constexpr const char* kSendDescription =
    "Send a running subagent (by its job_id) a new instruction: a correction, a\n"
    "narrower question, or a request to wrap up and report what it has. It takes\n"
    "it at its next step. Only explore subagents take instructions.";

constexpr int64_t kLabelChars = 72;

Json typed(const char* type) {
  return Json::object({{"type", type}});
}

Json described(const char* type, const char* description) {
  return Json::object({{"type", type}, {"description", description}});
}

Json kind_names(const std::vector<Kind>& kinds) {
  Json names = Json::array({});
  for (const Kind& kind : kinds)
    names.push_back(kind.name);
  return names;
}

// The result points into `kinds`, so the vector must outlive it. start() and send() take the
// vector by value, which keeps the pointer good across their awaits. The match is exact, and null
// means the name is not in the list.
const Kind* find_kind(const std::vector<Kind>& kinds, std::string_view name) {
  for (const Kind& kind : kinds) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

ToolAction failed(std::string text) {
  return respond(std::move(text), {}, true);
}

// With the kinds explore and review and the input "x" this gives: error: subagent kind must be one
// of explore, review, not "x". The given name is written as a JSON string, so odd characters in it
// stay visible.
std::string unknown_kind(const std::vector<Kind>& kinds, const std::string& given) {
  std::string text = "error: subagent kind must be one of ";
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) text += ", ";
    text += kinds[i].name;
  }
  text += ", not ";
  x::json::write_string(given, text);
  return text;
}

// Empty when the object, the name or the path list is missing or has the wrong type. start() turns
// each of these into one error that shows the expected shape.
std::optional<WorktreeRequest> worktree_request(const Json* worktree) {
  if (worktree == nullptr || !worktree->is_object()) return std::nullopt;
  const Json* name = worktree->find("name");
  const Json* paths = worktree->find("allowed_paths");
  if (name == nullptr || !name->is_string() || paths == nullptr) return std::nullopt;
  std::optional<std::vector<std::string>> allowed = strings(*paths);
  if (!allowed) return std::nullopt;
  return WorktreeRequest{name->as_string(), std::move(*allowed)};
}

// The label is optional: a missing, non-string or blank one falls back to the kind's name instead
// of failing the start.
std::string label_of(const Json& arguments, const Kind& kind) {
  const Json* label = arguments.find("label");
  if (label == nullptr || !label->is_string() || agent_session::is_blank(label->as_string())) {
    return kind.name;
  }
  std::string line = brief_line(label->as_string(), kLabelChars);
  // A label of control characters only leaves nothing to show; the kind names the task then.
  return line.empty() ? kind.name : line;
}

// A request can only lower the kind's own budget. With a max_steps of 40, 12.7 gives 12, while 0,
// 0.5, -3 and 90 all give 40. A bad value is replaced without an error.
int32_t budget_of(const Json& arguments, const Kind& kind) {
  const Json* requested = arguments.find("max_steps");
  if (requested == nullptr || !requested->is_number()) return kind.max_steps;
  std::optional<double> value = requested->to_double();
  // NaN needs its own test because both comparisons are false for it. Values below 1 are turned
  // down before the cast, which would make 0.5 a budget of no steps.
  if (!value || std::isnan(*value) || *value < 1 || *value >= kind.max_steps) {
    return kind.max_steps;
  }
  constexpr double top = std::numeric_limits<int32_t>::max();
  return *value >= top ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(*value);
}

// Used for direct calls only. The id is written into complete example calls so that the model can
// copy them as they stand.
std::string started_text(const StartOutcome::Started& started, const std::string& kind,
                         const std::string& label) {
  const std::string& id = started.job_id;
  return "Started subagent job " + id + " (" + kind + ": " + label + "), recording to session " +
         started.session +
         ".\n"
         "It runs in the background; you will get a notice when it ends.\n"
         "Wait for it: job_wait (job_ids=[\"" +
         id +
         "\"])\n"
         "Read its outcome and report: job_output (job_id=\"" +
         id +
         "\")\n"
         "Stop it: job_stop (job_id=\"" +
         id + "\")";
}

}  // namespace

// Shared with the script tool in script.cc, so both tools describe the same shape, the one
// worktree_request reads.
Json worktree_schema() {
  return Json::object({
      {"type", "object"},
      {"description",
       "A worker's worktree: a short lowercase slug naming it, and the repository-relative path "
       "prefixes it may change."},
      {"properties", Json::object({{"name", typed("string")},
                                   {"allowed_paths", Json::object({{"type", "array"},
                                                                   {"items", typed("string")}})}})},
      {"required", Json::array({"name", "allowed_paths"})},
  });
}

// All or nothing: a single element that is not a string gives nullopt, not a shortened list. An
// empty array gives an empty list, which callers can tell apart from nullopt.
std::optional<std::vector<std::string>> strings(const Json& value) {
  const x::json::Array* array = value.if_array();
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const Json& element : *array) {
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.as_string());
  }
  return out;
}

// The checks come first, so a call with bad arguments returns before anything is recovered or
// started. The parameters are taken by value because the coroutine uses them after its awaits, and
// `kind`, `input` and `worktree` point into them.
async::Async<ToolAction> start(std::shared_ptr<Launcher> launcher, std::vector<Kind> kinds,
                               Json arguments, halyard_protocol::SubagentLaunch launch) {
  const Json* kind_text = arguments.is_object() ? arguments.find("kind") : nullptr;
  const Json* input = arguments.is_object() ? arguments.find("input") : nullptr;
  if (kind_text == nullptr || !kind_text->is_string() || input == nullptr || !input->is_object()) {
    co_return failed("error: subagent requires a kind and an input object");
  }
  const Kind* kind = find_kind(kinds, kind_text->as_string());
  if (kind == nullptr) co_return failed(unknown_kind(kinds, kind_text->as_string()));

  const Json* worktree = arguments.find("worktree");
  std::optional<WorktreeRequest> request;
  // A worktree given to a kind that works in the current checkout is an error and not ignored, so
  // the caller does not believe the child is kept apart.
  if (!kind->changes_code && worktree != nullptr) {
    co_return failed("error: only a kind that changes code takes a worktree; " + kind->name +
                     " works in this checkout");
  }
  if (kind->changes_code) {
    request = worktree_request(worktree);
    if (!request) {
      co_return failed("error: a " + kind->name +
                       " needs worktree {\"name\": \"<slug>\", \"allowed_paths\": [\"<path "
                       "prefix>\", ...]}");
    }
  }
  std::string label = label_of(arguments, *kind);
  const int32_t budget = budget_of(arguments, *kind);

  std::vector<Recovered> left;
  // Only a start with a worktree request looks for leftovers. For other kinds the list stays
  // empty, and the answer carries an empty `recovered` array.
  if (request) left = co_await launcher->recover();
  std::string notes;
  Json recovered = Json::array({});
  std::vector<std::string> sessions;
  // Each leftover is recorded twice: as a sentence in `notes` for the text and as an object in
  // `recovered` for the data. The session ids are collected for the launcher.
  for (const Recovered& entry : left) {
    notes += "An earlier engine's worker (session " + entry.session +
             ") left this: " + launcher->describe_worktree(entry.worktree) + "\n";
    recovered.push_back(
        Json::object({{"session", entry.session}, {"worktree", entry.worktree.to_json()}}));
    sessions.push_back(entry.session);
  }

  // Has to be read before `launch` is moved into the request below; the choice of answer at the
  // end depends on it.
  const bool direct =
      std::holds_alternative<halyard_protocol::SubagentLaunch::Direct>(launch.value);
  // `input` is copied and `label` too, since the label is used again in the answers; `launch` and
  // `request` are not needed here any more and are moved.
  StartRequest start_request{
      kind->name,        *input, label, budget, std::move(launch), kind->validate_report,
      std::move(request)};
  StartOutcome outcome = co_await launcher->start(std::move(start_request));
  // Done whatever the outcome, because each return below carries the notes and the recovered list,
  // so the caller learns of the leftovers even when nothing was started.
  if (!sessions.empty()) launcher->reported(std::move(sessions));

  // Being full is worded as something to wait out, with the current limit, so the caller can retry
  // the same call once a child has ended.
  if (std::holds_alternative<StartOutcome::AtCapacity>(outcome.value)) {
    co_return respond(notes + "error: " + std::to_string(launcher->max_live()) +
                          " subagents are already running; wait for one to end (job_wait) and "
                          "start this one again. Nothing was started.",
                      {}, true, std::nullopt, Json::object({{"recovered", std::move(recovered)}}));
  }
  if (const auto* refused = std::get_if<StartOutcome::Refused>(&outcome.value)) {
    // A start that failed on a system call says why in words, not in the call's raw form.
    co_return respond(
        notes + "error: subagent not started: " + x::words::in_words(refused->message), {}, true,
        std::nullopt, Json::object({{"recovered", std::move(recovered)}}));
  }
  // The other two outcomes have returned by now; std::get would throw std::bad_variant_access for
  // anything but Started.
  const auto& started = std::get<StartOutcome::Started>(outcome.value);
  // A child's scripts are confined by the sandbox; where it is missing, cannot start or confines
  // less, or where the stores and locks of the user's other runs cannot be kept from them, the
  // user hears so before the child runs any (the child's script answers say it too). Where the
  // child run cannot be contained the user hears that too, and the model reads it here.
  co_await internal::sandbox::say_child_start_notices(started.uncontained);
  // Added to the notes so that it stands ahead of the started message in both forms of the answer.
  if (started.uncontained) notes += "warning: " + *started.uncontained + ".\n";
  Json data = Json::object({{"job_id", started.job_id},
                            {"session", started.session},
                            {"recovered", std::move(recovered)}});
  // A script reads the ids from `data`, so one line of text is enough. The direct answer below
  // adds the follow-up calls and a short title made of the kind and the label.
  if (!direct) {
    co_return respond(
        notes + "started subagent " + started.job_id + " (" + kind->name + ": " + label + ")", {},
        false, std::nullopt, std::move(data));
  }
  co_return respond(notes + started_text(started, kind->name, label), {}, false,
                    "subagent " + kind->name + ": " + label, std::move(data));
}

// Builds the tool for direct calls. It differs from the script version in its longer description,
// its described fields and the Direct launch.
AgentToolDefinition definition(std::shared_ptr<Launcher> launcher, std::vector<Kind> kinds) {
  AgentToolDefinition tool;
  tool.name = "subagent";
  tool.description = kDescription;
  Json kind = typed("string");
  // Reads `kinds` before the executor below moves it away; in the other order the enum would be
  // empty.
  kind["enum"] = kind_names(kinds);
  tool.parameters = Json::object({
      {"type", "object"},
      {"properties",
       Json::object({
           {"kind", std::move(kind)},
           {"input", described("object", "The child's input, exactly as its kind takes it.")},
           {"label", described("string", "A few words naming the task, shown in the jobs panel.")},
           {"max_steps", described("integer", "Optional step budget, capped at the kind's own.")},
           {"worktree", worktree_schema()},
       })},
      {"required", Json::array({"kind", "input"})},
  });
  // The handler owns the launcher and the kinds and passes copies to start() on each call, so
  // calls that overlap do not share a kinds list.
  tool.executor = ToolExecutor::async(
      [launcher = std::move(launcher), kinds = std::move(kinds)](Json arguments) {
        return start(launcher, kinds, std::move(arguments),
                     halyard_protocol::SubagentLaunch{halyard_protocol::SubagentLaunch::Direct{}});
      });
  tool.concurrent = true;
  return tool;
}

// The kind is checked here and the child's progress by the launcher, whose outcome decides the
// answer. The caller can act on each error: retry, read the output, or start another child.
async::Async<ToolAction> send(std::shared_ptr<Launcher> launcher, std::vector<Kind> kinds,
                              Json arguments) {
  const Json* job_id = arguments.is_object() ? arguments.find("job_id") : nullptr;
  const Json* message = arguments.is_object() ? arguments.find("message") : nullptr;
  if (job_id == nullptr || !job_id->is_string() || message == nullptr || !message->is_string()) {
    co_return failed("error: subagent_send requires a job_id and a message");
  }
  const std::string id = job_id->as_string();
  std::optional<bgjobs::BgJobSnapshot> job = launcher->jobs()->snapshot(id);
  // A missing job, or one that is not a subagent, passes through to the launcher, whose NoSuchJob
  // outcome gives the matching error.
  if (job && job->subagent) {
    const std::string& name = job->subagent->kind;
    const Kind* kind = find_kind(kinds, name);
    // A kind that is not in this list is refused as well, since nothing says that it takes
    // instructions.
    if (kind == nullptr || !kind->takes_instructions) {
      co_return failed("error: a " + name +
                       " subagent takes no instructions; to change its task, stop it (job_stop) "
                       "and start another with the new brief");
    }
  }
  // Copied because the call takes the strings by move, while `id` is still needed for the messages
  // below.
  std::string sending = id;
  std::string text = message->as_string();
  SendOutcome outcome = co_await launcher->send(std::move(sending), std::move(text));
  // Success means the message was handed over, not that the child has acted on it; the receipt
  // goes back in the data.
  if (const auto* sent = std::get_if<SendOutcome::Sent>(&outcome.value)) {
    co_return respond("sent to subagent " + id + "; it takes the instruction at its next step", {},
                      false, std::nullopt,
                      Json::object({{"job_id", id}, {"receipt", sent->receipt}}));
  }
  // A passing state, so unlike the ended case below the text asks for a retry.
  if (std::holds_alternative<SendOutcome::Starting>(outcome.value)) {
    co_return failed("error: subagent " + id +
                     " is still starting and is not taking instructions yet; retry shortly");
  }
  if (std::holds_alternative<SendOutcome::Ended>(outcome.value)) {
    co_return failed("error: subagent " + id + " has ended; read its outcome with job_output");
  }
  if (std::holds_alternative<SendOutcome::NoSuchJob>(outcome.value)) {
    co_return failed("error: no subagent job with id " + id);
  }
  // Refused is the one outcome left, and its message is passed on as it is. Any other alternative
  // would make std::get throw, so a new one needs its own branch above.
  co_return failed("error: " + std::get<SendOutcome::Refused>(outcome.value).message);
}

// Takes the same kinds as definition() so that send() can look up a running job's kind by name.
// Both arguments are plain strings, and send() checks them again itself.
AgentToolDefinition send_definition(std::shared_ptr<Launcher> launcher, std::vector<Kind> kinds) {
  AgentToolDefinition tool;
  tool.name = "subagent_send";
  tool.description = kSendDescription;
  tool.parameters = Json::object({
      {"type", "object"},
      {"properties", Json::object({{"job_id", typed("string")}, {"message", typed("string")}})},
      {"required", Json::array({"job_id", "message"})},
  });
  tool.executor = ToolExecutor::async(
      [launcher = std::move(launcher), kinds = std::move(kinds)](Json arguments) {
        return send(launcher, kinds, std::move(arguments));
      });
  tool.concurrent = true;
  return tool;
}

}  // namespace agent_tool::subagent
