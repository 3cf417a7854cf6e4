/*
 * Writes job, subagent, worktree and prediction records as JSON, and turns job ids into storage
 * names. A larger record calls the writers of its nested parts, and a variant becomes an object
 * tagged with "kind", followed by the data of the alternative it holds. Keys appear in the order
 * they are added, so moving a line here changes the output text. Absent optionals come in two
 * styles: some are written as null, others leave their key out.
 */
#include "halyard_protocol/job.h"

#include <cmath>

#include "halyard_protocol/internal/base64.h"

namespace halyard_protocol {
namespace {

Json strings(const std::vector<std::string>& values) {
  x::json::Array array(values.begin(), values.end());
  return Json(std::move(array));
}

Json kind_object(std::string_view kind) {
  return Json::object({{"kind", kind}});
}

Json optional_time(const std::optional<int64_t>& ms) {
  // Takes the double overload, which is exact for integers up to 2^53; a millisecond time such as
  // 1700000000789 is far below that.
  return job_optional_json(ms ? std::optional<double>(static_cast<double>(*ms)) : std::nullopt);
}

// JSON has no literal for NaN or the infinities, so they are written as strings instead of
// numbers.
Json number_or_text(double value) {
  if (std::isnan(value)) return Json("NaN");
  if (std::isinf(value)) return Json(value > 0 ? "Infinity" : "-Infinity");
  return Json(value);
}

}  // namespace

Json JobState::to_json() const {
  // Looked up by variant index, so the names must stay in the order of the alternatives in
  // JobState: Exited has index 2 and gives "exited".
  static constexpr std::string_view kKinds[] = {"running", "stopping", "exited", "stopped",
                                                "interrupted"};
  Json out = kind_object(kKinds[value.index()]);
  // get_if yields null unless that alternative is held, so at most one of these two lines adds a
  // key.
  if (auto* exited = std::get_if<Exited>(&value)) out["code"] = exited->code;
  if (auto* stopped = std::get_if<Stopped>(&value)) out["reason"] = stopped->reason;
  return out;
}

Json to_json(JobEventKind kind) {
  // Follows the declaration order of JobEventKind, because the enum value is the index: Failed is
  // 3 and gives "failed".
  static constexpr std::string_view kNames[] = {"started", "updated", "finished", "failed"};
  return Json(kNames[static_cast<int>(kind)]);
}

Json to_json(JobStopOutcome outcome) {
  static constexpr std::string_view kNames[] = {"stopped", "already_terminal", "not_found",
                                                "wrong_runtime"};
  return Json(kNames[static_cast<int>(outcome)]);
}

Json WorktreeState::to_json() const {
  // Follows the order of the alternatives in WorktreeState. Working and NoChanges carry no data
  // and end up with the "kind" key alone.
  static constexpr std::string_view kKinds[] = {"working", "capture_failed", "committed",
                                                "no_changes", "unmergeable"};
  Json out = kind_object(kKinds[value.index()]);
  if (auto* failed = std::get_if<CaptureFailed>(&value)) out["reasons"] = strings(failed->reasons);
  if (auto* committed = std::get_if<Committed>(&value)) out["commit"] = committed->commit;
  if (auto* unmergeable = std::get_if<Unmergeable>(&value)) {
    out["defects"] = strings(unmergeable->defects);
  }
  return out;
}

Json Worktree::to_json() const {
  return Json::object({{"name", name},
                       {"path", path},
                       {"branch", branch},
                       {"base", base},
                       {"allowed_paths", strings(allowed_paths)},
                       {"state", state.to_json()}});
}

Json SubagentLaunch::to_json() const {
  if (auto* script = std::get_if<Script>(&value)) {
    return Json::object({{"kind", "script"}, {"program", script->program}, {"call", script->call}});
  }
  return kind_object("direct");
}

Json SubagentWorkspace::to_json() const {
  if (auto* worktree = std::get_if<Worktree>(&value)) {
    return Json::object({{"kind", "worktree"}, {"worktree", worktree->to_json()}});
  }
  return kind_object("in_place");
}

Json SubagentOutcome::to_json() const {
  // Follows the declaration order of Kind, from Captured at 0 to Failed at 6.
  static constexpr std::string_view kKinds[] = {
      "captured", "no_report", "max_steps", "context_yield", "timed_out", "stopped", "failed"};
  Json out = kind_object(kKinds[static_cast<int>(kind)]);
  // A reason set together with another kind is silently left out.
  if (kind == Kind::Failed) out["reason"] = reason;
  return out;
}

Json SubagentUsage::to_json() const {
  if (auto* unavailable = std::get_if<Unavailable>(&value)) {
    return Json::object({{"kind", "unavailable"}, {"reason", unavailable->reason}});
  }
  // Unavailable has returned above, so Known is the alternative left and this get finds it.
  const Known& known = std::get<Known>(value);
  Json out = Json::object({{"kind", "known"},
                           {"prompt_tokens", known.prompt_tokens},
                           {"completion_tokens", known.completion_tokens},
                           {"source", known.from_transcript ? "transcript" : "result"}});
  // These three keys come after the fixed ones and are left out when absent, not written as null.
  if (known.steps) out["steps"] = *known.steps;
  // A cost that is present but not finite still gets its key, for example "cost_usd":"NaN".
  if (known.cost_usd) out["cost_usd"] = number_or_text(*known.cost_usd);
  if (known.unaccounted) out["unaccounted"] = *known.unaccounted;
  return out;
}

Json SubagentReport::to_json() const {
  if (auto* failed = std::get_if<StoreFailed>(&value)) {
    return Json::object({{"kind", "store_failed"}, {"reason", failed->reason}});
  }
  return kind_object("stored");
}

// Outcome, usage and report are independent: whichever are set follow the workspace in this order,
// and the others leave no key.
Json SubagentInfo::to_json() const {
  Json out = Json::object({{"kind", kind},
                           {"label", label},
                           {"session", session},
                           {"launch", launch.to_json()},
                           {"workspace", workspace.to_json()}});
  if (outcome) out["outcome"] = outcome->to_json();
  if (usage) out["usage"] = usage->to_json();
  if (report) out["report"] = report->to_json();
  return out;
}

Json JobRecord::to_json() const {
  // The keys in this list are written for every record, with null for an absent optional, so a
  // reader can count on finding them. The two keys added afterwards appear only when set.
  Json out = Json::object({{"schema_version", 1},
                           {"cleanup_error", job_optional_json(cleanup_error)},
                           {"generation", generation},
                           {"id", id},
                           {"revision", revision},
                           {"command", command},
                           {"description", job_optional_json(description)},
                           {"cwd", job_optional_json(cwd)},
                           {"state", state.to_json()},
                           {"started_at_ms", started_at_ms},
                           {"backgrounded_at_ms", backgrounded_at_ms},
                           {"finished_at_ms", optional_time(finished_at_ms)},
                           {"last_output_at_ms", optional_time(last_output_at_ms)},
                           {"output_file", job_optional_json(output_file)},
                           {"output_persistent", output_persistent},
                           {"output_bytes", output_bytes},
                           {"output_chars", output_chars},
                           {"output_truncated", output_truncated},
                           {"invalid_utf8", invalid_utf8},
                           {"output_error", job_optional_json(output_error)},
                           {"persistence_error", job_optional_json(persistence_error)}});
  // Tests whether the optional is set, not what it holds, so a stored JSON null is written as
  // "data":null.
  if (data) out["data"] = *data;
  if (subagent) out["subagent"] = subagent->to_json();
  return out;
}

Json PredictionOutcome::to_json() const {
  if (auto* completed = std::get_if<Completed>(&value)) {
    return Json::object({{"kind", "completed"},
                         {"text", job_optional_json(completed->text)},
                         {"input_tokens", completed->input_tokens},
                         {"output_tokens", completed->output_tokens}});
  }
  if (auto* failed = std::get_if<Failed>(&value)) {
    return Json::object({{"kind", "failed"}, {"message", failed->message}});
  }
  // Completed and Failed have returned above, which leaves the two alternatives without data.
  return kind_object(std::holds_alternative<Skipped>(value) ? "skipped" : "cancelled");
}

Json PredictionRecord::to_json() const {
  return Json::object(
      {{"version", 1}, {"source_sequence", source_sequence}, {"outcome", outcome.to_json()}});
}

Json job_optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json job_optional_json(const std::optional<double>& value) {
  return value ? number_or_text(*value) : Json(nullptr);
}

// Rewrites the id as padded standard base64, decodes it, checks that the bytes encode back to the
// same text, and spells them in hex. An id that fails a step is returned unchanged, so the
// function has no error result.
std::string job_storage_name(std::string_view id) {
  // Sixteen bytes are 128 bits and need 22 characters of 6 bits each, 132 bits in all. Another
  // length, as in "job-1", cannot be such an id.
  if (id.size() != 22) return std::string(id);
  std::string standard(id);
  // The decoder knows the standard alphabet, so the two URL-safe characters are swapped for their
  // counterparts first.
  for (char& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    }
  }
  // Brings the length to 24, the multiple of four that decode demands once padding is present. It
  // also matches the "==" that encode writes for 16 bytes, which the comparison below relies on.
  standard += "==";
  std::optional<std::string> bytes = internal::base64::decode(standard);
  if (!bytes || bytes->size() != 16) return std::string(id);
  // The last character carries 2 bits of the sixteenth byte and 4 unused ones. Ids that differ
  // only in those unused bits decode alike, so only the canonical text (the one the bytes encode
  // back to) names the job's files; any other spelling is a different, unknown id.
  if (internal::base64::encode(*bytes) != standard) return std::string(id);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "uuid-";
  // The byte has to be unsigned: a negative char would shift to a negative index into kHex. The
  // high digit comes first, so 15 gives "0f".
  for (unsigned char byte : *bytes) {
    name += kHex[byte >> 4];
    name += kHex[byte & 15];
  }
  return name;
}

}  // namespace halyard_protocol
