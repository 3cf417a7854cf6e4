// The subagent tools: the model's subagent and subagent_send, and the five tools a running script
// gets for its own children (subagent, job_wait, job_output, job_stop, audit_context).
//
// Kinds:     Kind{name, max_steps, validate_report, takes_instructions, changes_code}; the
//            run environment makes explore, review and worker.
// Launcher:  the session's launcher as these tools see it (start, send, recover, owners, reports).
//            The child-run package implements it; the tools never reach its records directly.
// Model:     definition(launcher, kinds) and send_definition(launcher, kinds), added after
//            finish when a session has a launcher.
// Scripts:   program_binding(launcher, jobs, kinds, audit_context) is the endpoint's factory of
//            one ProgramBinding per running program; a script reaches only its own children.
//
// Every argument problem and refusal is an answer with is_error true; only failures raised by
// the launcher or the job runtime leave a routine, and the tool set words them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_tool/agent_tool.h"
#include "agent_tool/bgjobs/job_runtime.h"
#include "agent_tool/ptc/server.h"
#include "async/async.h"
#include "halyard_protocol/job.h"

namespace agent_tool::subagent {

// A kind's check of a child's report: the report accepted unchanged, or why it is rejected.
using ReportCheck = std::function<std::variant<Json, std::string>(const Json& report)>;

struct Kind {
  std::string name;
  int32_t max_steps = 0;
  ReportCheck validate_report;
  bool takes_instructions = false;
  bool changes_code = false;
};

// A worker's worktree: the subtask name and the path prefixes it may change.
struct WorktreeRequest {
  std::string name;
  std::vector<std::string> allowed_paths;
};

struct StartRequest {
  std::string kind;
  Json input;
  std::string label;
  int32_t max_steps = 0;
  halyard_protocol::SubagentLaunch launch;
  ReportCheck validate_report;
  std::optional<WorktreeRequest> worktree;
};

struct StartOutcome {
  struct Started {
    std::string job_id;
    std::string session;
    // Set when the child runs without a layer of its confinement: what does not hold, and why.
    std::optional<std::string> uncontained;
  };
  struct AtCapacity {};
  struct Refused {
    std::string message;
  };
  std::variant<Started, AtCapacity, Refused> value;
};

struct SendOutcome {
  struct Sent {
    std::string receipt;
  };
  struct Starting {};
  struct Ended {};
  struct NoSuchJob {};
  struct Refused {
    std::string message;
  };
  std::variant<Sent, Starting, Ended, NoSuchJob, Refused> value;
};

// A worker an earlier engine of this session left behind, as recovery settled it.
struct Recovered {
  std::string session;
  halyard_protocol::Worktree worktree;
};

// The owner key of the model's own starts; a script's key is its program id.
inline constexpr std::string_view model_owner = "model";

class Launcher {
 public:
  virtual ~Launcher() = default;

  virtual std::shared_ptr<bgjobs::JobRuntime> jobs() const = 0;
  // The most children alive at once.
  virtual int32_t max_live() const = 0;
  // Raises the launcher's own failures and Cancelled.
  virtual async::Async<StartOutcome> start(StartRequest request) = 0;
  virtual async::Async<SendOutcome> send(std::string job_id, std::string message) = 0;
  virtual async::Async<std::vector<Recovered>> recover() = 0;
  // The children recovery returned have now been shown to the model.
  virtual void reported(std::vector<std::string> sessions) = 0;
  // The paragraph that tells the parent what became of a worker's worktree.
  virtual std::string describe_worktree(const halyard_protocol::Worktree& worktree) const = 0;
  virtual bool owns(std::string_view owner, std::string_view job_id) const = 0;
  virtual int32_t started_by(std::string_view owner) const = 0;
  // The owner may start nothing more; its running children are asked to stop.
  virtual async::Async<void> close_owner(std::string owner) = 0;
  // Live children, or the last one ended less than 300,000 ms ago.
  virtual bool pinned(std::string_view owner) const = 0;
  // The accepted report of an ended child, by its session id.
  virtual std::optional<Json> report(const std::string& session) const = 0;
};

// What a host hands the tool-set assembly so that a session can start subagents.
struct Subagents {
  std::function<std::shared_ptr<Launcher>(std::shared_ptr<bgjobs::JobRuntime> jobs)> make_launcher;
  std::vector<Kind> kinds;
  // null without a standing goal; {"goal", "sha"?, "dirty"?} with one.
  std::function<Json()> audit_context;
};

// Ids one script-side job_wait may list.
inline constexpr size_t max_wait_ids = 32;
inline constexpr int32_t script_wait_ms = 60000;
// The script-side job_output keeps its data's JSON text under this many UTF-16 code units.
inline constexpr size_t output_data_units = 60001;

// The worktree property of both subagent schemas.
Json worktree_schema();
// The texts of a JSON array of strings only; none for anything else.
std::optional<std::vector<std::string>> strings(const Json& value);

AgentToolDefinition definition(std::shared_ptr<Launcher> launcher, std::vector<Kind> kinds);
async::Async<ToolAction> start(std::shared_ptr<Launcher> launcher, std::vector<Kind> kinds,
                               Json arguments, halyard_protocol::SubagentLaunch launch);

AgentToolDefinition send_definition(std::shared_ptr<Launcher> launcher, std::vector<Kind> kinds);
async::Async<ToolAction> send(std::shared_ptr<Launcher> launcher, std::vector<Kind> kinds,
                              Json arguments);

// {"job_id", "state": "unknown" | "running" | "ended", "outcome"?}. Never fails.
Json job_state(const bgjobs::JobRuntime& jobs, const std::string& job_id);
// The in-flight mark of one program's job_wait.
using WaitMark = std::shared_ptr<bool>;
async::Async<ToolAction> wait(std::shared_ptr<Launcher> launcher,
                              std::shared_ptr<bgjobs::JobRuntime> jobs, std::string program,
                              WaitMark in_flight, Json arguments);
async::Async<ToolAction> output(std::shared_ptr<Launcher> launcher,
                                std::shared_ptr<bgjobs::JobRuntime> jobs, std::string program,
                                Json arguments);

using ProgramRun = std::function<async::Async<ToolAction>(Json arguments)>;
// Concurrent and program-callable; no other flag.
AgentToolDefinition program_tool(std::string name, std::string description, Json parameters,
                                 ProgramRun run);
ptc::BindingFactory program_binding(std::shared_ptr<Launcher> launcher,
                                    std::shared_ptr<bgjobs::JobRuntime> jobs,
                                    std::vector<Kind> kinds, std::function<Json()> audit_context);

}  // namespace agent_tool::subagent
