// The tools a running script gets for its own children. They answer in JSON for a program: the
// data object carries everything, the text is its compact form or a short line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "agent_tool/subagent/describe.h"
#include "agent_tool/subagent/subagent.h"
#include "async/timeout.h"
#include "x/utf.h"

namespace agent_tool::subagent {
namespace {

// The limits in these descriptions are plain words, separate from the values the code applies,
// such as script_wait_ms in wait(). Changing one means changing the other.
constexpr const char* kSubagentDescription =
    "Start a child agent of `kind` on `input` in the background; returns\n"
    "data {job_id, session} at once. Up to 16 run at once in a session.";
constexpr const char* kWaitDescription =
    "Wait until any of `job_ids` (children this script started) has ended,\n"
    "or at most 60 s; data.jobs gives each one's state. Remove ended ids\n"
    "before waiting again.";
constexpr const char* kOutputDescription =
    "A child's state, outcome and report: data.subagent, and data.report\n"
    "{chunk, offset, total, complete} with the report's JSON text from\n"
    "`offset`; read until complete, then parse the concatenation.";
constexpr const char* kStopDescription =
    "Stop a child this script started; returns once it has ended.";
constexpr const char* kAuditDescription =
    "The session's standing goal and its recorded baseline, {goal, sha?,\n"
    "dirty?}, or null when no goal stands: what an audit is held to.";

Json type_schema(const char* type) {
  return Json::object({{"type", type}});
}

// The final `true` marks the answer as an error; the successful answers below pass false in that
// place.
ToolAction script_failed(std::string text) {
  return respond(std::move(text), {}, true);
}

// Clears the program's in-flight mark however the wait ends.
struct ClearMark {
  // The same flag that program_binding creates for one program and hands to each of its waits.
  WaitMark mark;
  ~ClearMark() { *mark = false; }
};

// Offsets are numbers of 0 or more, cut toward zero; anything else reads from the start.
int64_t offset_of(const Json& arguments) {
  const Json* offset = arguments.find("offset");
  if (offset == nullptr || !offset->is_number()) return 0;
  std::optional<double> value = offset->to_double();
  // Written as a negated `>=` so that NaN, which fails every comparison, also reads from the
  // start.
  if (!value || !(*value >= 0)) return 0;
  constexpr double top = std::numeric_limits<int32_t>::max();
  // The cap comes before the cast because converting a double that does not fit the integer type
  // is undefined. 2.9 gives 2 and 1e300 gives 2147483647; put_report then limits the result to the
  // length of the report.
  return *value >= top ? std::numeric_limits<int32_t>::max() : static_cast<int64_t>(*value);
}

// The code points [start, start + count) of a text whose code points begin at `starts`.
std::string code_points(const std::string& text, const std::vector<size_t>& starts, size_t start,
                        size_t count) {
  // A start at or past the last code point gives an empty string. For "aéz" the starts are {0, 1,
  // 3} and the size is 4, so start 1 with count 1 takes bytes 1 to 3, the whole "é".
  const size_t from = start < starts.size() ? starts[start] : text.size();
  const size_t end = start + count < starts.size() ? starts[start + count] : text.size();
  return text.substr(from, end - from);
}

// Byte positions of each code point; the text is valid UTF-8 (the JSON writer made it).
std::vector<size_t> code_point_starts(const std::string& text) {
  std::vector<size_t> starts;
  // There are never more code points than bytes, so the vector does not grow again.
  starts.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes have the bit form 10xxxxxx, which the mask turns into 0x80. Of C3 A9 only
    // the position of C3 is recorded.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

// `offset` and `total` count code points, not bytes, so a reader gets its next offset by adding
// the number of code points in `chunk`. With total 10, start 6 and count 4 the chunk is complete;
// with count 3 it is not.
Json chunk_object(const std::string& text, const std::vector<size_t>& starts, size_t start,
                  size_t count) {
  const size_t total = starts.size();
  return Json::object({
      {"chunk", code_points(text, starts, start, count)},
      {"offset", static_cast<int64_t>(start)},
      {"total", static_cast<int64_t>(total)},
      {"complete", start + count >= total},
  });
}

// Puts the largest chunk tried that keeps the whole answer under output_data_units. It first tries
// everything from `offset` on, then halves the count: 1000, 500, 250 and so on. The caller must
// have filled in the other fields of `data` already, because they count toward the limit.
void put_report(Json& data, const Json& report, int64_t offset) {
  const std::string text = x::json::to_string(report);
  const std::vector<size_t> starts = code_point_starts(text);
  const size_t total = starts.size();
  // Limiting the start to `total` keeps the unsigned subtraction below from wrapping around; an
  // offset past the end then yields an empty, complete chunk.
  const size_t start = std::min(static_cast<size_t>(offset), total);
  size_t count = total - start;
  while (true) {
    data["report"] = chunk_object(text, starts, start, count);
    // The serialized object is measured, not the chunk, since writing the report text as a JSON
    // string escapes its quotes and makes it longer. Stopping at a count of 1 ends the loop and
    // keeps a reader moving: an empty chunk before the end would leave it at the same offset for
    // good.
    if (x::utf::utf16_length(x::json::to_string(data)) < output_data_units || count <= 1) return;
    count /= 2;
  }
}

// Ownership is checked before the runtime is touched, so a program can stop only its own children.
// An id of the wrong type and one that belongs to someone else get the same answer.
async::Async<ToolAction> stop_child(std::shared_ptr<Launcher> launcher,
                                    std::shared_ptr<bgjobs::JobRuntime> jobs, std::string program,
                                    Json arguments) {
  const Json* job_id = arguments.is_object() ? arguments.find("job_id") : nullptr;
  if (job_id == nullptr || !job_id->is_string() || !launcher->owns(program, job_id->as_string())) {
    co_return script_failed("error: job_stop takes the job_id of a child this script started");
  }
  const std::string id = job_id->as_string();
  // A separate copy is moved into stop(), because `id` is needed for the answer after the await.
  std::string stopping = id;
  co_await jobs->stop(std::move(stopping));
  co_return respond("stopped " + id, {}, false, std::nullopt, Json::object({{"job_id", id}}));
}

async::Async<ToolAction> audit(std::function<Json()> audit_context) {
  // An empty callback gives JSON null, the same value the description uses for no standing goal.
  Json value = audit_context ? audit_context() : Json(nullptr);
  // Serialized first, as the return below moves `value` away.
  std::string text = x::json::to_string(value);
  co_return respond(std::move(text), {}, false, std::nullopt, std::move(value));
}

}  // namespace

// A child counts as ended only once its outcome is recorded; until then it is "running". A job the
// runtime has no snapshot of is "unknown", which is a normal answer and not an error. wait() and
// output() both report through this function.
Json job_state(const bgjobs::JobRuntime& jobs, const std::string& job_id) {
  Json state = Json::object({{"job_id", job_id}});
  std::optional<bgjobs::BgJobSnapshot> job = jobs.snapshot(job_id);
  if (!job) {
    state["state"] = "unknown";
  } else if (job->subagent && job->subagent->outcome) {
    state["state"] = "ended";
    state["outcome"] = describe_outcome(*job->subagent->outcome);
  } else {
    state["state"] = "running";
  }
  return state;
}

// Checks the ids, takes the program's in-flight mark, waits until a child ends or the time is up,
// then reports on all requested ids. The arguments are taken by value because a coroutine outlives
// the call that created it, and references could dangle after the first suspension.
async::Async<ToolAction> wait(std::shared_ptr<Launcher> launcher,
                              std::shared_ptr<bgjobs::JobRuntime> jobs, std::string program,
                              WaitMark in_flight, Json arguments) {
  const Json* ids = arguments.is_object() ? arguments.find("job_ids") : nullptr;
  const x::json::Array* list = ids != nullptr ? ids->if_array() : nullptr;
  if (list == nullptr || list->empty() || list->size() > max_wait_ids) {
    co_return script_failed("error: job_wait takes 1 to 32 job_ids");
  }
  std::vector<std::string> wanted;
  for (const Json& element : *list) {
    // One id that is not a string or not owned turns the whole call away before any waiting
    // starts.
    if (!element.is_string() || !launcher->owns(program, element.as_string())) {
      co_return script_failed("error: job_wait takes only children this script started; " +
                              x::json::to_string(element) + " is not one");
    }
    wanted.push_back(element.as_string());
  }
  // No co_await stands between this test and setting the mark, so another wait on the same thread
  // cannot slip in between.
  if (*in_flight) {
    co_return script_failed(
        "error: this script already has a job_wait in flight; one wait can list all its children");
  }
  *in_flight = true;
  // Built only after the test above has passed. If it existed earlier, a call turned away here
  // would clear the mark of the wait that is still running.
  ClearMark clear{in_flight};
  std::vector<std::string> waiting = wanted;
  // The lambda owns its own list and moves it out, so it can be called only once with the ids in
  // place; `wanted` stays intact for the report.
  auto wait_any = [jobs, waiting]() mutable { return jobs->wait_any(std::move(waiting)); };
  // The result is not looked at: whether a child ended or the time ran out, the states read below
  // tell the caller which it was.
  co_await async::with_timeout_opt(script_wait_ms, std::move(wait_any));
  Json states = Json::array({});
  // Follows the order of the request, and an id listed twice is reported twice.
  for (const std::string& id : wanted)
    states.push_back(job_state(*jobs, id));
  std::string text = x::json::to_string(states);
  co_return respond(std::move(text), {}, false, std::nullopt,
                    Json::object({{"jobs", std::move(states)}}));
}

// Answers with the child's state and info, plus a chunk of its report if there is one. Calling
// again with a larger `offset` reads the next chunk.
async::Async<ToolAction> output(std::shared_ptr<Launcher> launcher,
                                std::shared_ptr<bgjobs::JobRuntime> jobs, std::string program,
                                Json arguments) {
  const Json* job_id = arguments.is_object() ? arguments.find("job_id") : nullptr;
  std::optional<bgjobs::BgJobSnapshot> job;
  if (job_id != nullptr && job_id->is_string() && launcher->owns(program, job_id->as_string())) {
    // Looked up only for an owned id, so `job` stays empty in the other cases and one check below
    // covers them all.
    job = jobs->snapshot(job_id->as_string());
  }
  if (!job || !job->subagent) {
    co_return script_failed("error: job_output takes the job_id of a child this script started");
  }
  const std::string id = job_id->as_string();
  // Refers into the local `job`, which stays alive in the coroutine frame until the return.
  const halyard_protocol::SubagentInfo& info = *job->subagent;
  // `state` holds the whole object from job_state, so a reader finds the word itself at
  // data.state.state.
  Json data = Json::object({
      {"job_id", id},
      {"state", job_state(*jobs, id)},
      {"subagent", info.to_json()},
  });
  std::optional<Json> report = launcher->report(info.session);
  // Comes last because put_report measures everything already in `data`; a field added afterwards
  // would not be counted. Without a report the key is simply absent.
  if (report) put_report(data, *report, offset_of(arguments));
  co_return respond("subagent " + id + ": " + info.label, {}, false, std::nullopt, std::move(data));
}

// Gives each script tool the same two flags. The tools built in subagent.cc set `concurrent` but
// not `program_callable`.
AgentToolDefinition program_tool(std::string name, std::string description, Json parameters,
                                 ProgramRun run) {
  AgentToolDefinition tool;
  tool.name = std::move(name);
  tool.description = std::move(description);
  tool.parameters = std::move(parameters);
  tool.executor = ToolExecutor::async(std::move(run));
  tool.concurrent = true;
  tool.program_callable = true;
  return tool;
}

// Returns a factory that builds a fresh tool set for each program id. The launcher and job runtime
// are shared by all programs, while the id captured in the tools ties each ownership check to one
// program.
ptc::BindingFactory program_binding(std::shared_ptr<Launcher> launcher,
                                    std::shared_ptr<bgjobs::JobRuntime> jobs,
                                    std::vector<Kind> kinds, std::function<Json()> audit_context) {
  return [launcher = std::move(launcher), jobs = std::move(jobs), kinds = std::move(kinds),
          audit_context = std::move(audit_context)](const std::string& program) {
    // Made once per program, so a wait in one program does not turn away a wait in another.
    auto in_flight = std::make_shared<bool>(false);
    Json kind_names = Json::array({});
    for (const Kind& kind : kinds)
      kind_names.push_back(kind.name);
    Json kind = type_schema("string");
    // Filled from the same list that start() searches, so each name offered here is one it
    // accepts.
    kind["enum"] = std::move(kind_names);
    Json start_schema = Json::object({
        {"type", "object"},
        {"properties", Json::object({
                           {"kind", std::move(kind)},
                           {"input", type_schema("object")},
                           {"label", type_schema("string")},
                           {"max_steps", type_schema("integer")},
                           {"worktree", worktree_schema()},
                       })},
        {"required", Json::array({"kind", "input"})},
    });
    Json wait_schema = Json::object({
        {"type", "object"},
        {"properties",
         Json::object(
             {{"job_ids", Json::object({{"type", "array"}, {"items", type_schema("string")}})}})},
        {"required", Json::array({"job_ids"})},
    });
    Json output_schema = Json::object({
        {"type", "object"},
        {"properties",
         Json::object({{"job_id", type_schema("string")}, {"offset", type_schema("integer")}})},
        {"required", Json::array({"job_id"})},
    });
    Json stop_schema = Json::object({
        {"type", "object"},
        {"properties", Json::object({{"job_id", type_schema("string")}})},
        {"required", Json::array({"job_id"})},
    });
    Json audit_schema = Json::object({{"type", "object"}, {"properties", Json::object({})}});

    std::vector<AgentToolDefinition> tools;
    // The handlers are not coroutines themselves: they pass copies of their captures to one, so a
    // running call does not depend on the handler staying alive, and the same handler can be
    // called again.
    tools.push_back(program_tool(
        "subagent", kSubagentDescription, std::move(start_schema),
        [launcher, kinds, program](Json arguments) {
          // The call number counts the children this program has started so far.
          halyard_protocol::SubagentLaunch launch{
              halyard_protocol::SubagentLaunch::Script{program, launcher->started_by(program)}};
          // Launching as Script instead of Direct makes start() answer with one short line and
          // leave the ids to the data.
          return start(launcher, kinds, std::move(arguments), std::move(launch));
        }));
    tools.push_back(program_tool("job_wait", kWaitDescription, std::move(wait_schema),
                                 [launcher, jobs, program, in_flight](Json arguments) {
                                   return wait(launcher, jobs, program, in_flight,
                                               std::move(arguments));
                                 }));
    tools.push_back(program_tool("job_output", kOutputDescription, std::move(output_schema),
                                 [launcher, jobs, program](Json arguments) {
                                   return output(launcher, jobs, program, std::move(arguments));
                                 }));
    tools.push_back(program_tool("job_stop", kStopDescription, std::move(stop_schema),
                                 [launcher, jobs, program](Json arguments) {
                                   return stop_child(launcher, jobs, program, std::move(arguments));
                                 }));
    tools.push_back(program_tool("audit_context", kAuditDescription, std::move(audit_schema),
                                 [audit_context](Json) { return audit(audit_context); }));
    // An optional lets the set be built inside the try block and used after it.
    std::optional<Tools> set;
    try {
      set.emplace(std::move(tools));
    } catch (const std::exception& error) {
      // The definitions are fixed in this function, so a set that cannot be built ends the process
      // instead of leaving a program without its tools.
      std::fprintf(stderr, "subagent program tools: %s\n", one_line(error).c_str());
      std::abort();
    }
    ptc::ProgramBinding binding{*set, nullptr, nullptr};
    // Both callbacks hold the launcher and the id by value, so they stay usable after the factory
    // has returned.
    binding.close = [launcher, program]() { return launcher->close_owner(program); };
    binding.pinned = [launcher, program]() { return launcher->pinned(program); };
    return binding;
  };
}

}  // namespace agent_tool::subagent
