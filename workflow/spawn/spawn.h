// workflow::spawn — running one child agent synchronously: the request line on its standard
// input (kept open), a deadline on feeding it and reading its output, and the result file it
// writes judged as an AgentOutcome.
//
//   ContractRun run = co_await contract_run(program, {"run", "--result-file", "{result_file}"},
//                                           input, "review", "sr-1", std::nullopt, std::nullopt,
//                                           deadline_ms, std::nullopt, cwd, env, handover);
//
// "{result_file}" in any argument becomes a path in a fresh "workflow-result-" directory, which is
// gone again when contract_run returns. Every failure is an outcome; only cancellation is raised,
// and then only after the child has been stopped and the directory removed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/async.h"
#include "async/process.h"
#include "workflow/outcome.h"
#include "x/json.h"

namespace workflow::spawn {

inline constexpr std::string_view result_file_placeholder = "{result_file}";
inline constexpr int32_t default_grace_ms = 5000;
// How long a child whose output ended gets to exit.
inline constexpr int32_t exit_wait_ms = 2000;

struct ContractRun {
  AgentOutcome outcome;
  // The child's exit status (negative for a signal) when it was observed.
  std::optional<int32_t> exit_code;
};

struct ResultUsage {
  int32_t prompt_tokens = 0;
  int32_t completion_tokens = 0;
  std::optional<double> cost_usd;
};

struct DecodedResult {
  struct Completed {
    x::json::Json output;
  };
  struct Stopped {
    StopReason reason;
  };
  std::variant<Completed, Stopped> ending;
  std::optional<ResultUsage> usage;
  std::optional<int32_t> steps;
};

// Runs the child to its end under the deadline. `env`, when given, is the child's whole
// environment (a caller passes its own without what the child must not see); without it the
// child inherits this process's. `handover` reaches the child on an inherited descriptor, for
// what its environment must not show (a key). Raises only cancellation.
async::Async<ContractRun> contract_run(std::string program, std::vector<std::string> argv,
                                       x::json::Json input, std::string kind,
                                       std::string request_id, std::optional<int32_t> max_steps,
                                       std::optional<x::json::Json> schema, int32_t deadline_ms,
                                       std::optional<int32_t> grace_ms,
                                       std::optional<std::string> cwd,
                                       std::optional<std::map<std::string, std::string>> env,
                                       std::optional<async::process::Handover> handover = {});

// {"version":1,"request_id":...,"kind":...,"input":...} with "limits" and "schema" when given.
x::json::Json request_line(const std::string& request_id, const std::string& kind,
                           const x::json::Json& input, std::optional<int32_t> max_steps,
                           const std::optional<x::json::Json>& schema);
// The accepted content of a result file, or the first check it fails.
std::variant<DecodedResult, std::string> decode_result(const x::json::Json& document,
                                                       const std::string& request_id);
// The 32-bit integer equal to the value; none for a fraction, NaN or a value out of range.
std::optional<int32_t> integral(double value);
// Reads and judges the result file once the child has ended. Raises only cancellation.
async::Async<ContractRun> result_file_outcome(std::string path, std::string request_id,
                                              bool timed_out, bool launched,
                                              std::optional<std::string> launch_error,
                                              std::optional<int32_t> exit_code);
AgentAttempt child_attempt(const std::string& request_id, const std::optional<ResultUsage>& usage,
                           int32_t steps, std::optional<std::string> note);
// Stopped with Failed(message) and an empty attempt.
ContractRun launch_failed(const std::string& request_id, std::string message);

}  // namespace workflow::spawn
