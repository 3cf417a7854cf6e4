/*
 * Runs one child process to its end and turns what it left behind into a ContractRun. contract_run
 * makes a temporary directory, writes the result path into the arguments and starts run_child in a
 * task group; run_child only records facts in the shared RunState. Once the group has ended,
 * result_file_outcome reads the file and decode_result checks it, so the file decides between
 * completed and stopped, and the exit code is merely passed along. The order matters: the file is
 * read after the group has ended and before the directory is removed.
 */
#include "workflow/spawn/spawn.h"

#include <errno.h>

#include <cmath>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "async/coroutine.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "async/process.h"
#include "async/task_group.h"
#include "async/timeout.h"
#include "halyard_protocol/result_file.h"

namespace workflow::spawn {

namespace {

using x::json::Json;

// What the child's run left behind for judging its result.
struct RunState {
  // Set only once the spawn call has returned. While it is false, result_file_outcome does not
  // look at the result file at all.
  bool launched = false;
  bool timed_out = false;
  std::optional<std::string> launch_error;
  // Stays empty when the child did not exit within its wait, or when run_child left before it
  // began to wait.
  std::optional<int32_t> exit_code;

  // The first error wins: a later "child runner failed" from contract_run does not cover a "child
  // stream failed" already recorded by run_child.
  void fail(std::string text) {
    if (!launch_error) launch_error = std::move(text);
  }
};

// The counters are zero but the cost is empty, which keeps an unknown cost apart from a cost of 0.
AgentAttempt empty_attempt(const std::string& request_id, std::optional<std::string> note = {}) {
  return AgentAttempt{request_id, 0, 0, 0, std::nullopt, std::move(note)};
}

// AgentOutcome allows a stop without an attempt, but this helper demands one, so its note can
// travel with each stop built here.
ContractRun stopped(StopReason reason, AgentAttempt attempt, std::optional<int32_t> exit_code) {
  return ContractRun{AgentOutcome{AgentOutcome::Stopped{std::move(reason), std::move(attempt)}},
                     exit_code};
}

bool names_placeholder(const std::vector<std::string>& argv) {
  for (const std::string& arg : argv) {
    // A substring is enough, so "--out={result_file}" counts as well as an argument that is
    // nothing but the placeholder.
    if (arg.find(result_file_placeholder) != std::string::npos) return true;
  }
  return false;
}

std::string with_result_path(std::string arg, const std::string& path) {
  // The search resumes behind the inserted path, so text inside the path is never replaced again
  // and the loop ends. For "--out={result_file}" and "/t/result.json" the match is at 6 and the
  // next search starts at 6 + 14 = 20.
  for (size_t at = arg.find(result_file_placeholder); at != std::string::npos;
       at = arg.find(result_file_placeholder, at + path.size())) {
    arg.replace(at, result_file_placeholder.size(), path);
  }
  return arg;
}

// A whole number test on an optional JSON value; true when the key is absent.
bool whole_or_absent(const Json& object, std::string_view key, bool non_negative) {
  const Json* value = object.find(key);
  if (value == nullptr) return true;
  const x::json::Number* number = value->if_number();
  // A present key must hold a number equal to a 32-bit integer: 3.0 passes, while 3.5 and the
  // string "3" fail.
  if (number == nullptr || !integral(number->value)) return false;
  return !non_negative || number->value >= 0;
}

// All five counts must be present although only two are kept. An empty return makes decode_result
// reject the whole result as "malformed usage"; it does not just drop the usage.
std::optional<ResultUsage> usage_from(const Json& usage) {
  static constexpr std::string_view counts[] = {"prompt_tokens", "completion_tokens",
                                                "total_tokens", "prompt_cache_hit_tokens",
                                                "prompt_cache_miss_tokens"};
  for (std::string_view key : counts) {
    if (usage.find(key) == nullptr) return std::nullopt;
    // Only the two counts that are kept must not be negative; a total_tokens of -1 passes, since
    // it has to be whole and nothing more.
    bool counted = key == "prompt_tokens" || key == "completion_tokens";
    if (!whole_or_absent(usage, key, counted)) return std::nullopt;
  }
  // These dereferences rely on the loop above, which has returned already unless both keys hold
  // whole numbers in range.
  ResultUsage out{*integral(usage.at("prompt_tokens").if_number()->value),
                  *integral(usage.at("completion_tokens").if_number()->value), std::nullopt};
  if (const Json* cost = usage.find("cost_usd")) {
    const x::json::Number* number = cost->if_number();
    // The cost may be absent, but a present one must be finite and at least 0: 0 is kept, while
    // -0.5 rejects the usage as a whole.
    if (number == nullptr || !std::isfinite(number->value) || number->value < 0) {
      return std::nullopt;
    }
    out.cost_usd = number->value;
  }
  return out;
}

// Maps each known status other than "completed", which decode_result handles first; an empty
// return means the status is unknown. A missing or non-string reason becomes empty text here, and
// decode_result then rejects it for the three statuses that use the text.
std::optional<StopReason> ending_of(const std::string& status, const Json& document) {
  const Json* reason = document.find("reason");
  const std::string text = reason != nullptr && reason->is_string() ? reason->as_string() : "";
  if (status == "no_report") return StopReason{StopReason::NoReport{}};
  if (status == "max_steps_exhausted") return StopReason{StopReason::MaxSteps{}};
  if (status == "context_yield") return StopReason{StopReason::ContextYield{}};
  if (status == "aborted") return StopReason{StopReason::Failed{"aborted: " + text}};
  if (status == "interrupted") return StopReason{StopReason::Failed{"interrupted: " + text}};
  // Three statuses end as Failed. The other two carry their status as a prefix, and a plain
  // failure keeps the child's own words.
  if (status == "failed") return StopReason{StopReason::Failed{text}};
  return std::nullopt;
}

// Writes the request line and reads the child's output to its end, dropping it. A child that
// closed its input before the line was written (one that ends at once, say) is judged by its exit
// and its result file like one that ignored the line: whether the write met the pipe still open
// is only a matter of timing.
async::Async<void> feed_and_drain(async::process::WriteToProcess& input,
                                  async::process::ReadFromProcess& output, std::string line) {
  try {
    co_await input.write(async::io::Data(std::string_view(line)));
  } catch (const async::os_error::OSError& error) {
    // Only a broken pipe is forgiven; another write error goes up to run_child, which records it
    // as "child stream failed".
    if (error.error_number != EPIPE) throw;
  }
  // The output is read though nobody uses it: a child that filled the pipe would otherwise block
  // in its write and never exit. The input stays open here, so a child waiting for end of input
  // gets it only when run_child closes it.
  for (;;) {
    std::optional<std::string> chunk = co_await output.read_some(4096);
    if (!chunk) break;
  }
}

async::Async<std::optional<int32_t>> exit_within(async::process::Process& process, int32_t ms) {
  std::optional<int32_t> code;
  // The outer optional is empty when the time ran out, and the inner one is what wait() returned.
  // Both kinds of empty come out as no exit code.
  std::optional<std::optional<int32_t>> waited = co_await async::with_timeout_opt(
      ms, [&]() -> async::Async<std::optional<int32_t>> { co_return co_await process.wait(); });
  if (waited) code = *waited;
  co_return code;
}

// Pipes, start, feed and drain under the deadline, and the exit wait, inside the caller's group.
async::Async<void> run_child(async::TaskGroup<void>& group, RunState& state,
                             const std::string& program, const std::vector<std::string>& args,
                             const std::string& line, int32_t deadline_ms, int32_t grace_ms,
                             const std::optional<std::string>& cwd,
                             const std::optional<std::map<std::string, std::string>>& env,
                             const std::optional<async::process::Handover>& handover) {
  // Each pair holds the child's end and this process's end. They are optionals because creating
  // either may throw, and the handler must know which one exists.
  std::optional<
      std::pair<std::shared_ptr<async::process::ProcessInput>, async::process::WriteToProcess>>
      input;
  std::optional<
      std::pair<async::process::ReadFromProcess, std::shared_ptr<async::process::ProcessOutput>>>
      output;
  try {
    input.emplace(async::process::write_to_process());
    output.emplace(async::process::read_from_process());
  } catch (const std::exception& error) {
    state.fail(std::string("child pipes unavailable: ") + error.what());
    // The guard below does not exist yet, so an input pipe whose output partner failed has to be
    // closed by hand.
    if (input) input->second.close();
    co_return;
  }
  // Declared before the guard, so the guard still finds the child when it stops it: a child
  // that outlives the body (one that closed its output and lives on, or ignores its end of
  // input) is cancelled there, and the group does not wait for it forever.
  std::optional<async::process::Process> process;
  // The destructor runs on every way out from here, cancellation included. It dereferences both
  // pipes without a check because it is built only after both were created, while the child may
  // still be missing if the spawn failed.
  struct CloseEnds {
    decltype(input)& in;
    decltype(output)& out;
    std::optional<async::process::Process>& process;
    ~CloseEnds() {
      if (process) process->cancel();
      out->first.close();
      in->second.close();
    }
  } close_ends{input, output, process};

  async::process::SpawnOptions options;
  // A given but empty map still turns inheritance off, so it differs from no map at all.
  if (env) {
    options.env.assign(env->begin(), env->end());
    options.inherit_env = false;
  }
  options.stdin = input->first;
  options.stdout = output->second;
  options.cwd = cwd;
  options.handover = handover;
  try {
    process.emplace(co_await async::process::spawn(group, program, args, std::move(options)));
  } catch (const async::Cancelled&) {
    // Rethrown ahead of the general handler, so that a cancellation is not recorded as a launch
    // error.
    throw;
  } catch (const std::exception& error) {
    // With launched still false, result_file_outcome returns this text as the failure.
    state.launch_error = std::string("child spawn failed: ") + error.what();
    co_return;
  }
  // From here on the result file is judged, even if the streams fail later.
  state.launched = true;

  bool finished = false;
  try {
    // The deadline covers feeding and draining only; the exit has its own limit afterwards. An
    // empty result means the deadline passed first.
    std::optional<std::monostate> fed = co_await async::with_timeout_opt(
        deadline_ms, [&]() { return feed_and_drain(input->second, output->first, line); });
    finished = fed.has_value();
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    // There is no exit wait on this path: the guard stops the child and the exit code stays empty.
    // The file is still read, and a valid result in it outweighs this error.
    state.fail(std::string("child stream failed: ") + error.what());
    co_return;
  }
  if (!finished) {
    state.timed_out = true;
    // End of input is the child's cue to finish. It comes before the grace wait so that the child
    // can still write its result within that time.
    input->second.close();
    state.exit_code = co_await exit_within(*process, grace_ms);
    co_return;
  }
  // The end of output does not prove that the child exited, so this wait is bounded too; after it
  // the guard cancels a child that lives on.
  state.exit_code = co_await exit_within(*process, exit_wait_ms);
}

// The path is taken by value, so the coroutine owns its text for as long as the removal runs.
async::Async<void> remove_quietly(std::string dir) {
  try {
    co_await async::fs::rmdir(std::move(dir), true);
  } catch (const std::exception&) {
    // A directory left behind in the temporary area harms nothing the caller sees.
  }
}

// The detail and note of a file that gave no result.
struct NoResult {
  // The detail becomes the text of Failed and the note goes into the attempt. After a timeout only
  // the note is kept, since TimedOut has no text.
  std::string detail;
  std::string note;
};

}  // namespace

std::optional<int32_t> integral(double value) {
  // The finite test is needed beside the fraction test, because infinity equals its own
  // truncation.
  if (!std::isfinite(value) || value != std::trunc(value)) return std::nullopt;
  // Must come before the cast: converting a double outside the range of int32_t is undefined
  // behaviour.
  if (value < -2147483648.0 || value > 2147483647.0) return std::nullopt;
  return static_cast<int32_t>(value);
}

Json request_line(const std::string& request_id, const std::string& kind, const Json& input,
                  std::optional<int32_t> max_steps, const std::optional<Json>& schema) {
  Json line =
      Json::object({{"version", 1}, {"request_id", request_id}, {"kind", kind}, {"input", input}});
  if (max_steps) line["limits"] = Json::object({{"max_steps", *max_steps}});
  if (schema) line["schema"] = *schema;
  return line;
}

std::variant<DecodedResult, std::string> decode_result(const Json& document,
                                                       const std::string& request_id) {
  // The checks return at the first failure, so their order decides the message: {"version":2}
  // reports the version, not the missing request_id.
  if (!document.is_object()) return std::string("not a JSON object");
  const Json* version = document.find("version");
  const x::json::Number* number = version != nullptr ? version->if_number() : nullptr;
  // integral gives an empty optional for a fraction, which also differs from 1. So 1.0 is accepted
  // and 1.5 is not.
  if (number == nullptr || integral(number->value) != 1) {
    return std::string("not a version 1 result");
  }
  const Json* id = document.find("request_id");
  if (id == nullptr || !id->is_string()) return std::string("no request_id");
  if (id->as_string() != request_id) {
    return "answers request " + id->as_string() + ", not " + request_id;
  }
  const Json* status_value = document.find("status");
  if (status_value == nullptr || !status_value->is_string()) return std::string("no status");
  const std::string& status = status_value->as_string();
  // The empty Completed only fills the variant; each branch below replaces it or returns.
  DecodedResult decoded{DecodedResult::Completed{}, std::nullopt, std::nullopt};
  if (status == "completed") {
    const Json* output = document.find("output");
    // Only an absent key fails; an output that is JSON null counts as a completed result.
    if (output == nullptr) return std::string("a completed result without output");
    decoded.ending = DecodedResult::Completed{*output};
  } else if (std::optional<StopReason> reason = ending_of(status, document)) {
    bool needs_reason = status == "aborted" || status == "interrupted" || status == "failed";
    const Json* why = document.find("reason");
    if (needs_reason && (why == nullptr || !why->is_string())) {
      return "a " + status + " result without a reason";
    }
    decoded.ending = DecodedResult::Stopped{std::move(*reason)};
  } else {
    return "unknown status " + status;
  }
  if (const Json* usage = document.find("usage")) {
    if (!usage->is_object()) return std::string("malformed usage");
    decoded.usage = usage_from(*usage);
    if (!decoded.usage) return std::string("malformed usage");
  }
  // Must come before the next step, which dereferences if_number() without a test. Absent steps
  // stay empty and are counted as 0 by result_file_outcome.
  if (!whole_or_absent(document, "steps", true)) return std::string("malformed steps");
  if (const Json* steps = document.find("steps"))
    decoded.steps = integral(steps->if_number()->value);
  return decoded;
}

AgentAttempt child_attempt(const std::string& request_id, const std::optional<ResultUsage>& usage,
                           int32_t steps, std::optional<std::string> note) {
  AgentAttempt attempt = empty_attempt(request_id, std::move(note));
  attempt.steps = steps;
  // Without usage the tokens stay 0 and the cost empty; only the caller's note can tell this from
  // a real zero.
  if (usage) {
    attempt.prompt_tokens = usage->prompt_tokens;
    attempt.completion_tokens = usage->completion_tokens;
    attempt.cost_usd = usage->cost_usd;
  }
  return attempt;
}

ContractRun launch_failed(const std::string& request_id, std::string message) {
  return stopped(StopReason{StopReason::Failed{std::move(message)}}, empty_attempt(request_id),
                 std::nullopt);
}

async::Async<ContractRun> result_file_outcome(std::string path, std::string request_id,
                                              bool timed_out, bool launched,
                                              std::optional<std::string> launch_error,
                                              std::optional<int32_t> exit_code) {
  // Precedence runs from here down: no launch, then no valid file, then the file's own ending. A
  // timeout replaces a stop reason but never a completed result.
  if (!launched) {
    co_return launch_failed(request_id, launch_error.value_or("the child was not launched"));
  }
  const std::string exit =
      exit_code ? "exited " + std::to_string(*exit_code) : std::string("did not exit in time");
  std::optional<NoResult> missing;
  std::string text;
  halyard_protocol::ResultFileText read = co_await halyard_protocol::read_result_file(path);
  if (auto* found = std::get_if<halyard_protocol::ResultFileText::Text>(&read.value)) {
    text = std::move(found->text);
  } else if (auto* unreadable =
                 std::get_if<halyard_protocol::ResultFileText::Unreadable>(&read.value)) {
    missing = NoResult{"the result file is unreadable: " + unreadable->text,
                       "the result file is unreadable"};
  } else {
    missing =
        NoResult{"the child " + exit + " without writing a result", "the child left no result"};
  }
  std::variant<DecodedResult, std::string> decoded = std::string();
  if (!missing) {
    try {
      decoded = decode_result(x::json::parse(text, 1024), request_id);
      if (auto* message = std::get_if<std::string>(&decoded)) {
        missing = NoResult{"malformed result file: " + *message, "the result file is malformed"};
      }
    } catch (const x::json::ParseError& error) {
      missing = NoResult{std::string("malformed result file: not JSON: ") + error.what(),
                         "the result file is malformed"};
    }
  }
  if (missing) {
    StopReason reason{StopReason::TimedOut{}};
    if (!timed_out) {
      // After a launch, launch_error holds a stream or runner failure, which is nearer to the
      // cause than the missing or malformed file.
      reason.value = StopReason::Failed{launch_error.value_or(missing->detail)};
    }
    co_return stopped(std::move(reason), empty_attempt(request_id, missing->note), exit_code);
  }
  // The get cannot meet the string alternative: a decoding message or a parse error has set
  // missing, and that returned above.
  DecodedResult& result = std::get<DecodedResult>(decoded);
  std::optional<std::string> note;
  if (!result.usage) note = "the child's result carries no usage";
  AgentAttempt attempt =
      child_attempt(request_id, result.usage, result.steps.value_or(0), std::move(note));
  if (auto* completed = std::get_if<DecodedResult::Completed>(&result.ending)) {
    co_return ContractRun{
        AgentOutcome{AgentOutcome::Completed{std::move(completed->output), std::move(attempt)}},
        exit_code};
  }
  StopReason reason = std::get<DecodedResult::Stopped>(result.ending).reason;
  // A child that answers "interrupted" because its input ended at the deadline is reported as
  // TimedOut, with its own steps and usage kept.
  if (timed_out) reason.value = StopReason::TimedOut{};
  co_return stopped(std::move(reason), std::move(attempt), exit_code);
}

async::Async<ContractRun> contract_run(std::string program, std::vector<std::string> argv,
                                       Json input, std::string kind, std::string request_id,
                                       std::optional<int32_t> max_steps, std::optional<Json> schema,
                                       int32_t deadline_ms, std::optional<int32_t> grace_ms,
                                       std::optional<std::string> cwd,
                                       std::optional<std::map<std::string, std::string>> env,
                                       std::optional<async::process::Handover> handover) {
  // Refused before a directory or a child exists, so there is nothing to clean up.
  if (!names_placeholder(argv)) {
    co_return launch_failed(request_id, "the argv must name " +
                                            std::string(result_file_placeholder) +
                                            ", where the child writes its result");
  }
  std::string dir;
  try {
    dir = co_await async::fs::tmpdir("workflow-result-");
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    co_return launch_failed(request_id,
                            std::string("no directory for the result file: ") + error.what());
  }
  const std::string path = dir + "/result.json";
  std::vector<std::string> args;
  for (std::string& arg : argv)
    args.push_back(with_result_path(std::move(arg), path));
  // The newline ends the request for a child that reads by line, since the input is not closed
  // after it.
  const std::string line =
      x::json::to_string(request_line(request_id, kind, input, max_steps, schema)) + "\n";
  // Lives outside the task group, so what run_child recorded survives when the group ends with an
  // exception.
  RunState state;
  std::optional<ContractRun> run;
  // C++ forbids co_await inside a catch handler, so the cancellation is stored here, the directory
  // is removed, and only then is it thrown again.
  std::exception_ptr cancelled;
  try {
    try {
      co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) {
        return run_child(group, state, program, args, line, deadline_ms,
                         grace_ms.value_or(default_grace_ms), cwd, env, handover);
      });
    } catch (const async::Cancelled&) {
      throw;
    } catch (const std::exception& error) {
      state.fail(std::string("child runner failed: ") + error.what());
    }
    // Sits inside the outer try so that a cancellation during the read also reaches the cleanup.
    run = co_await result_file_outcome(path, request_id, state.timed_out, state.launched,
                                       state.launch_error, state.exit_code);
  } catch (const async::Cancelled&) {
    cancelled = std::current_exception();
  }
  // The directory goes on every path, a cancelled one included.
  co_await async::protect_from_cancel([&]() { return remove_quietly(dir); });
  if (cancelled) std::rethrow_exception(cancelled);
  // run is set whenever cancelled is empty, because any other exception would have left the
  // function already.
  co_return std::move(*run);
}

}  // namespace workflow::spawn
