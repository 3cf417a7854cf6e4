/*
 * Answers a job_output call. execute decodes the arguments, looks the job up, and then either
 * hands a subagent job to subagent_output or reads one window of captured output. On the second
 * path it takes a fresh snapshot after the read, looks for refusal guidance, applies the job's
 * rewrites and ends with the footer. Bad arguments, unknown ids and failed reads become error
 * answers instead of exceptions. definition binds the runtime and the report lookup into the
 * tool's executor.
 */
#include "agent_tool/job_output/job_output.h"

#include <exception>
#include <utility>

#include "agent_tool/internal/error.h"
#include "agent_tool/job_output/internal/decode.h"
#include "agent_tool/subagent/describe.h"
#include "x/utf.h"

namespace agent_tool::job_output {

using async::Async;
using bgjobs::BgJobSnapshot;
using bgjobs::BgJobStatus;

namespace {

// The steps 12000 and 24000 repeat kWindowChars as text, here and in kOffsetDescription. Change
// all three together, or a caller paging by these steps would skip or repeat output.
constexpr const char* kDescription =
    "Read a background job's recent output and status by its job_id (returned when\n"
    "a command moves to the background after its foreground grace period).\n"
    "Returns the most recent window of captured output (with truncation metadata naming\n"
    "the total size when output exceeds the window) and whether the job is still\n"
    "running. Output beyond the window is retained: pass offset (a character offset\n"
    "from the START) to read an earlier window instead \u2014 offsets 0, 12000, 24000, \u2026\n"
    "page through all of total_chars. If you need the job's result before you can\n"
    "continue and have no other work to do, call job_wait with job_ids first.\n"
    "This tool reads immediately without waiting for completion; it has no wait_ms.";

constexpr const char* kOffsetDescription =
    "Read the window that starts at this character offset from the START of the\n"
    "captured output, instead of the most recent window. Use it to page through\n"
    "output larger than one window: the footer's total_chars says how much there\n"
    "is, so offsets 0, 12000, 24000, \u2026 cover all of it.";

// A subagent report is shown up to this many UTF-16 code units.
constexpr size_t kReportUnits = 48'000;

ToolAction error_answer(std::string text) {
  return respond(std::move(text), {}, true);
}

std::string error_text(const std::exception& error) {
  return agent_tool::internal::error::failure_message(one_line(error));
}

struct StatusWord {
  std::string word;
  bool failed = false;
};

// An exit code decides failure by itself: 0 gives "exit=0" and no failure, 3 gives "exit=3" and a
// failure. A job that neither runs nor exited counts as failed, and the output cap is named before
// the time cap if both flags are set.
StatusWord status_word(const BgJobSnapshot& job) {
  if (job.status.is_running()) return {"running", false};
  if (const auto* exited = std::get_if<BgJobStatus::Exited>(&job.status.value)) {
    return {"exit=" + std::to_string(exited->code), exited->code != 0};
  }
  if (job.killed_at_output_cap) return {"stopped killed_at_output_cap=true", true};
  if (job.killed_at_time_cap) return {"stopped killed_at_time_cap=true", true};
  return {"stopped", true};
}

// Used only while the job runs; for an ended job execute asks the runtime instead. The policy
// check comes first, so its message wins when both match. Pass the window as it was before the
// rewrites, which could alter the wording being matched.
std::optional<std::string> running_guidance(const BgJobSnapshot& job, const std::string& window) {
  if (job.policy_confined && agent_tool::internal::sandbox::output_reports_policy_refusal(window)) {
    return agent_tool::internal::sandbox::policy_refusal_feedback;
  }
  if (job.sandbox && job.sandbox->output_reports_denial(window)) {
    return job.sandbox->denial_feedback;
  }
  return std::nullopt;
}

std::string footer(const BgJobSnapshot& job, const std::string& word, int64_t shown,
                   std::optional<int32_t> offset) {
  std::string out = "<system>job=" + job.id + " " + word;
  // total_chars covers the whole captured output, so a window that reaches the end is still marked
  // truncated if it starts late: with 12001 characters and offset 12000, shown is 1. Output
  // dropped at the cap sets the mark even if everything kept is shown.
  if (shown < job.total_chars || job.output_truncated) {
    out += " truncated=true total_chars=" + std::to_string(job.total_chars) +
           " shown_chars=" + std::to_string(shown);
    if (job.output_truncated) out += " output_dropped_at_cap=true";
  }
  if (offset) out += " window_offset=" + std::to_string(*offset);
  if (job.invalid_utf8) out += " binary_output=true";
  if (job.spill_path) {
    out += " output_file=";
    // Written as a JSON string, so a space or quote in the path cannot be taken for the end of the
    // field.
    x::json::write_string(*job.spill_path, out);
    out += job.output_persistent ? " output_persistent=true" : " output_persistent=false";
  }
  out += "</system>";
  return out;
}

std::string describe_worktree(const halyard_protocol::Worktree& worktree) {
  using State = halyard_protocol::WorktreeState;
  const auto& state = worktree.state.value;
  if (std::holds_alternative<State::Working>(state)) {
    return "worktree: still in use at " + worktree.path + " (branch " + worktree.branch + ")";
  }
  if (std::holds_alternative<State::NoChanges>(state)) {
    return "worktree: no changes made (branch " + worktree.branch + ")";
  }
  if (const auto* committed = std::get_if<State::Committed>(&state)) {
    return "worktree: commit " + committed->commit + " on branch " + worktree.branch +
           "; take it with `git cherry-pick " + committed->commit + "` or `git merge " +
           worktree.branch + "`";
  }
  std::vector<std::string> reasons;
  std::string what;
  if (const auto* failed = std::get_if<State::CaptureFailed>(&state)) {
    reasons = failed->reasons;
    what = "capturing its changes failed";
  } else {
    // This branch assumes Unmergeable; a state that has no branch of its own above would make
    // std::get throw.
    reasons = std::get<State::Unmergeable>(state).defects;
    what = "its changes cannot be merged";
  }
  std::string out =
      "worktree: " + what + " at " + worktree.path + " (branch " + worktree.branch + ")";
  for (const std::string& reason : reasons)
    out += "\n- " + reason;
  return out;
}

// Writes the value without leading spaces, because the caller has already placed the indentation
// or the key. inner indents the members and outer the closing bracket: at depth 1 they are 4 and 2
// spaces.
void indent_into(const Json& value, int depth, std::string& out) {
  const std::string inner(static_cast<size_t>(depth + 1) * 2, ' ');
  const std::string outer(static_cast<size_t>(depth) * 2, ' ');
  if (value.is_array() && !value.as_array().empty()) {
    out += "[\n";
    bool first = true;
    for (const Json& item : value.as_array()) {
      if (!first) out += ",\n";
      first = false;
      out += inner;
      indent_into(item, depth + 1, out);
    }
    out += "\n" + outer + "]";
  } else if (value.is_object() && value.as_object().size() > 0) {
    out += "{\n";
    bool first = true;
    for (const auto& member : value.as_object()) {
      if (!first) out += ",\n";
      first = false;
      out += inner;
      x::json::write_string(member.key, out);
      out += ": ";
      indent_into(member.value, depth + 1, out);
    }
    out += "\n" + outer + "}";
  } else {
    // Empty arrays and objects come here along with the scalars, so they stay on one line as [] or
    // {}.
    x::json::write(value, out);
  }
}

}  // namespace

std::string indented_json(const Json& value) {
  std::string out;
  indent_into(value, 0, out);
  return out;
}

// Skips first, then cuts, both in code points, so a multi-byte character is not split: offset 1
// and size 1 of "aéb" give "é". An offset past the end leaves nothing to cut. Neither number may
// be negative, as the cast to size_t would make it huge.
std::string page_of(std::string_view text, int64_t offset, int64_t size) {
  const std::string_view skipped = x::utf::truncate_code_points(text, static_cast<size_t>(offset));
  const std::string_view rest = text.substr(skipped.size());
  return std::string(x::utf::truncate_code_points(rest, static_cast<size_t>(size)));
}

// Rules run in order, each over the result of the one before, so a later rule can match text that
// an earlier one inserted.
std::string apply_output_rewrites(std::string text, const bgjobs::OutputRewrites& rewrites) {
  for (const auto& [from, to] : rewrites) {
    // An empty pattern is found at every position without moving forward, so the search below
    // would not end.
    if (from.empty()) continue;
    std::string out;
    size_t at = 0;
    // Resumes after each match, so inserted text is not searched again by the same rule. With "rm:
    // " to "remove: ", the text "rm: a" matches at 0, at becomes 4, and the tail "a" is appended
    // after the loop.
    for (size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size())
      out.append(text, at, found - at).append(to);
    out.append(text, at);
    text = std::move(out);
  }
  return text;
}

ToolAction subagent_output(const std::string& job_id, const halyard_protocol::SubagentInfo& info,
                           bool running, const ReportLookup& report_lookup) {
  std::string text = "subagent job " + job_id + " (" + info.kind + ": " + info.label +
                     "), session " + info.session + "\n";
  if (info.outcome) {
    text += "ended: " + subagent::describe_outcome(*info.outcome) + "\n";
  } else {
    // Without an outcome, a job that no longer runs is shown as "ending", because info does not
    // yet say how it ended.
    text += std::string(running ? "running" : "ending") + ": wait with job_wait (job_ids=[\"" +
            job_id + "\"]), or stop it with job_stop.\n";
  }
  if (info.usage) {
    if (const auto* unknown =
            std::get_if<halyard_protocol::SubagentUsage::Unavailable>(&info.usage->value)) {
      text += "spent: unknown (" + unknown->reason + ")\n";
    } else {
      const auto& known = std::get<halyard_protocol::SubagentUsage::Known>(info.usage->value);
      text += "spent: ";
      if (known.steps) text += std::to_string(*known.steps) + " steps, ";
      text += std::to_string(known.prompt_tokens) + " prompt and " +
              std::to_string(known.completion_tokens) + " completion tokens\n";
    }
  }
  if (const auto* worktree = std::get_if<halyard_protocol::Worktree>(&info.workspace.value)) {
    text += describe_worktree(*worktree) + "\n";
  }
  if (info.report) {
    const auto* failed =
        std::get_if<halyard_protocol::SubagentReport::StoreFailed>(&info.report->value);
    // An empty std::function throws when called, so a missing lookup counts as no report held.
    std::optional<Json> held = report_lookup ? report_lookup(info.session) : std::nullopt;
    // A held report is shown even if storing it failed; the stored state matters only for telling
    // where the rest, or the whole, can be found.
    if (held) {
      const std::string report = indented_json(*held);
      const size_t units = x::utf::utf16_length(report);
      if (units <= kReportUnits) {
        text += "report:\n" + report + "\n";
      } else {
        // The 48000 in this message repeats kReportUnits and must change with it. Both numbers
        // count UTF-16 code units of the indented text, not bytes.
        text += "report (the first 48000 of " + std::to_string(units) + " characters):\n";
        text += std::string(x::utf::truncate_utf16(report, kReportUnits)) + "\n";
        if (failed) {
          text +=
              "The rest is not available: storing the report failed (" + failed->reason + ").\n";
        } else {
          text += "The whole report is report.json in session " + info.session + "'s directory.\n";
        }
      }
    } else if (failed) {
      text +=
          "The report was captured but neither stored (" + failed->reason + ") nor still held.\n";
    } else {
      text += "The report is report.json in session " + info.session + "'s directory.\n";
    }
  }
  Json data = Json::object({{"job_id", job_id}, {"subagent", info.to_json()}});
  // The error flag stays false even when the child agent failed; its outcome is told in the text
  // and the data.
  return respond(std::move(text), {}, false, "subagent " + job_id + ": " + info.label,
                 std::move(data));
}

// The parameters are taken by value because the coroutine can suspend and must own what it uses
// afterwards. The handlers catch std::exception only, so anything else thrown by an await passes
// on to the caller.
Async<ToolAction> execute(std::shared_ptr<bgjobs::JobRuntime> jobs, Json arguments,
                          ReportLookup report_lookup) {
  internal::decode::JobOutputInput input;
  std::optional<std::string> decode_error;
  try {
    input = internal::decode::decode(arguments);
  } catch (const std::exception& error) {
    decode_error = error_text(error);
  }
  if (decode_error) co_return error_answer("error: " + *decode_error);
  const std::string& id = input.job_id;

  std::optional<BgJobSnapshot> before = jobs->snapshot(id);
  // Subagent jobs answer from this first snapshot and do not reach the window code, so an offset
  // given for one has no effect.
  if (before && before->subagent) {
    co_return subagent_output(id, *before->subagent, before->status.is_running(), report_lookup);
  }
  if (!before) co_return error_answer("error: no background job with id " + id);

  std::string window;
  std::optional<std::string> read_error;
  try {
    // The runtime call gets its own copy, because id is needed again for the messages and the
    // second snapshot.
    std::string reading = id;
    std::optional<std::string> text;
    if (input.offset) {
      auto paging = jobs->read_output_window(std::move(reading), *input.offset, kWindowChars);
      text = co_await std::move(paging);
    } else {
      auto tail = jobs->read_output_tail(std::move(reading), kWindowChars);
      text = co_await std::move(tail);
    }
    if (text) window = std::move(*text);
  } catch (const std::exception& error) {
    read_error = error_text(error);
  }
  if (read_error) co_return error_answer("failed to read job " + id + " output: " + *read_error);

  // The job may have ended or produced more output while the read was suspended. Status, totals
  // and flags therefore come from this snapshot; before is out of date by now.
  std::optional<BgJobSnapshot> found = jobs->snapshot(id);
  if (!found) co_return error_answer("error: no background job with id " + id);
  const BgJobSnapshot& job = *found;
  const StatusWord status = status_word(job);

  std::optional<std::string> guidance;
  // A running job is judged by the window just read. An ended one is judged by the runtime, which
  // gets only the id, so its guidance does not depend on which window was asked for.
  if (job.status.is_running()) {
    guidance = running_guidance(job, window);
  } else {
    std::optional<std::string> diagnostics_error;
    try {
      std::string checking = id;
      auto feedback = jobs->terminal_denial_feedback(std::move(checking));
      guidance = co_await std::move(feedback);
    } catch (const std::exception& error) {
      diagnostics_error = error_text(error);
    }
    if (diagnostics_error) {
      co_return error_answer("failed to read job " + id +
                             " output for terminal diagnostics: " + *diagnostics_error);
    }
  }

  // Guidance alone marks an error, so a refusal is flagged while the job still runs. Invalid UTF-8
  // does the same for a job that exited 0.
  const bool is_error = status.failed || job.output_error || job.cleanup_error ||
                        job.invalid_utf8 || guidance.has_value();
  // Counted before the rewrites and the added line feed, so that it compares with total_chars:
  // turning "blocked rm" into "blocked remove" would otherwise add 4 characters that were not
  // captured.
  const int64_t shown = static_cast<int64_t>(x::utf::code_point_count(window));
  std::string text = apply_output_rewrites(window, job.output_rewrites);
  // Puts whatever follows on a line of its own; empty output gets no blank line.
  if (!text.empty() && text.back() != '\n') text += "\n";
  if (guidance) text += *guidance + "\n";
  if (job.output_error) text += "Output capture failed: " + *job.output_error + "\n";
  if (job.cleanup_error) text += "Job cleanup failed: " + *job.cleanup_error + "\n";
  std::vector<halyard_protocol::Image> images;
  if (job.image_output) {
    if (!job.image_output->text.empty()) text += job.image_output->text + "\n";
    images = job.image_output->images;
  }
  text += footer(job, status.word, shown, input.offset);
  std::optional<std::string> brief;
  if (job.description) brief = "job " + id + " (" + status.word + "): " + *job.description;
  co_return respond(std::move(text), std::move(images), is_error, std::move(brief), job.data);
}

AgentToolDefinition definition(std::shared_ptr<bgjobs::JobRuntime> jobs,
                               ReportLookup report_lookup) {
  AgentToolDefinition tool;
  tool.name = "job_output";
  tool.description = kDescription;
  tool.parameters = Json::object(
      {{"type", "object"},
       {"properties",
        Json::object(
            {{"job_id", Json::object({{"type", "string"}})},
             {"offset", Json::object({{"type", "number"}, {"description", kOffsetDescription}})}})},
       {"required", Json::array({"job_id"})}});
  // The runtime and the lookup are captured once and copied for each call, so the tool can run
  // repeatedly.
  tool.executor = ToolExecutor::async(
      [jobs = std::move(jobs), report_lookup = std::move(report_lookup)](Json arguments) {
        return execute(jobs, std::move(arguments), report_lookup);
      });
  return tool;
}

}  // namespace agent_tool::job_output
