// Published records of long-lived work: background jobs, next-prompt predictions, subagents and
// their worktrees. Write-only: each has a JSON writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "x/json.h"

namespace halyard_protocol {

using x::json::Json;

// Holds one state together with the data that belongs to it. A default-constructed JobState is
// Running, the first alternative.
struct JobState {
  struct Running {};
  struct Stopping {};
  struct Exited {
    int32_t code = 0;
  };
  struct Stopped {
    std::string reason;
  };
  struct Interrupted {};
  // The order carries meaning: to_json picks the name by index, and is_terminal splits the list at
  // index 2. A new alternative must go on the right side of that split and be added to the name
  // table at the same position.
  std::variant<Running, Stopping, Exited, Stopped, Interrupted> value;

  // Running (0) and Stopping (1) are still live; Exited (2), Stopped (3) and Interrupted (4) are
  // final.
  bool is_terminal() const noexcept { return value.index() >= 2; }
  Json to_json() const;
};

// The values index a name table in to_json, so a change of order or a new value has to be made
// there too.
enum class JobEventKind { Started, Updated, Finished, Failed };
Json to_json(JobEventKind kind);

// Tied by position to its name table in to_json, like JobEventKind.
enum class JobStopOutcome { Stopped, AlreadyTerminal, NotFound, WrongRuntime };
Json to_json(JobStopOutcome outcome);

struct WorktreeState {
  struct Working {};
  struct CaptureFailed {
    std::vector<std::string> reasons;
  };
  struct Committed {
    std::string commit;
  };
  struct NoChanges {};
  struct Unmergeable {
    std::vector<std::string> defects;
  };
  // Starts as Working. The order must match the name table in WorktreeState::to_json.
  std::variant<Working, CaptureFailed, Committed, NoChanges, Unmergeable> value;

  Json to_json() const;
};

struct Worktree {
  std::string name;
  std::string path;
  std::string branch;
  std::string base;
  std::vector<std::string> allowed_paths;
  WorktreeState state;

  Json to_json() const;
};

struct SubagentLaunch {
  struct Direct {};
  struct Script {
    std::string program;
    int32_t call = 0;
  };
  // Direct comes first, so a launch that nobody sets is written as "direct".
  std::variant<Direct, Script> value;

  Json to_json() const;
};

struct SubagentWorkspace {
  struct InPlace {};
  // The worktree is held by value, so a copy of the workspace copies its whole description too.
  std::variant<InPlace, Worktree> value;

  Json to_json() const;
};

struct SubagentOutcome {
  // The values index the name table in SubagentOutcome::to_json.
  enum class Kind { Captured, NoReport, MaxSteps, ContextYield, TimedOut, Stopped, Failed };
  Kind kind = Kind::Captured;
  std::string reason;  // Failed only

  Json to_json() const;
};

struct SubagentUsage {
  struct Known {
    std::optional<int32_t> steps;
    int32_t prompt_tokens = 0;
    int32_t completion_tokens = 0;
    std::optional<double> cost_usd;
    // Selects the "source" text: true gives "transcript", false gives "result".
    bool from_transcript = false;
    std::optional<std::string> unaccounted;
  };
  struct Unavailable {
    std::string reason;
  };
  std::variant<Known, Unavailable> value;

  Json to_json() const;
};

struct SubagentReport {
  struct Stored {};
  struct StoreFailed {
    std::string reason;
  };
  std::variant<Stored, StoreFailed> value;

  Json to_json() const;
};

// The tests fill this by position, so moving a member breaks such initializers. The order differs
// from the JSON, where workspace comes before outcome.
struct SubagentInfo {
  std::string kind;
  std::string label;
  std::string session;
  SubagentLaunch launch;
  std::optional<SubagentOutcome> outcome;
  std::optional<SubagentUsage> usage;
  std::optional<SubagentReport> report;
  SubagentWorkspace workspace;

  Json to_json() const;
};

struct JobRecord {
  std::string generation;
  std::string id;
  int32_t revision = 0;
  std::string command;
  std::optional<std::string> description;
  std::optional<std::string> cwd;
  JobState state;
  // Times in milliseconds need 64 bits: 1700000000123 is far beyond the int32_t range.
  int64_t started_at_ms = 0;
  int64_t backgrounded_at_ms = 0;
  std::optional<int64_t> finished_at_ms;
  std::optional<int64_t> last_output_at_ms;
  std::optional<std::string> output_file;
  bool output_persistent = false;
  int64_t output_bytes = 0;
  int32_t output_chars = 0;
  bool output_truncated = false;
  bool invalid_utf8 = false;
  std::optional<std::string> output_error;
  std::optional<std::string> persistence_error;
  std::optional<std::string> cleanup_error;
  // Absence has two levels: an empty optional leaves the key out, while an optional holding a JSON
  // null writes "data":null.
  std::optional<Json> data;
  std::optional<SubagentInfo> subagent;

  Json to_json() const;
};

struct PredictionOutcome {
  struct Completed {
    std::optional<std::string> text;
    int32_t input_tokens = 0;
    int32_t output_tokens = 0;
  };
  struct Skipped {};
  struct Cancelled {};
  struct Failed {
    std::string message;
  };
  // The default is Completed with no text and zero counts, so a failed, skipped or cancelled
  // outcome has to be set explicitly.
  std::variant<Completed, Skipped, Cancelled, Failed> value;

  Json to_json() const;
};

struct PredictionRecord {
  int32_t source_sequence = 0;
  PredictionOutcome outcome;

  Json to_json() const;
};

// The string, or null.
Json job_optional_json(const std::optional<std::string>& value);
// A number, null when absent, "NaN", "Infinity" or "-Infinity" when not finite.
Json job_optional_json(const std::optional<double>& value);
// "uuid-<32 hex digits>" for a 22-character unpadded URL-safe base64 id of 16 bytes, else the id.
std::string job_storage_name(std::string_view id);

}  // namespace halyard_protocol
