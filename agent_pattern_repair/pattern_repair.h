// agent_pattern_repair — the kind that repairs one structural search pattern: the model checks
// candidates with validate_pattern, which runs the outside parser named by
// HALYARD_PATTERN_REPAIR_VALIDATOR, and may submit only the exact text the latest validation
// accepted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_kind/kind.h"
#include "async/async.h"
#include "x/json.h"

namespace agent_pattern_repair {

using x::json::Json;

inline constexpr int64_t pattern_limit = 8000;
inline constexpr int64_t diagnostic_limit = 1000;
// The parser is an outside program: it gets a time limit and a cap per output stream so a hung
// or chatty one cannot hold the run.
inline constexpr int32_t validator_time_limit_ms = 30'000;
inline constexpr size_t validator_output_cap = 1 << 20;

inline constexpr std::string_view unavailable_text = "Pattern validation is unavailable.";

struct PatternRepairReport {
  std::string candidate_pattern;
  std::string message;

  static PatternRepairReport from_json(const Json& value, const std::string& path);
  Json to_json() const;
  static std::variant<PatternRepairReport, std::string> parse(const Json& value);
  static agent_kind::Problems validate(const PatternRepairReport& report);
};

struct PatternRepairValidator {
  std::string command;
  std::vector<std::string> prefix_args;

  static PatternRepairValidator from_json(const Json& value, const std::string& path);
};

// The two ways a validation does not pass.
class PatternValidationError : public std::runtime_error {
 public:
  enum class Kind { Invalid, Unavailable };
  PatternValidationError(Kind kind, std::string diagnostic);
  Kind kind;
  std::string diagnostic;
};

// The exact text of the latest valid candidate, or nothing.
using ValidatedCell = std::shared_ptr<std::optional<std::string>>;

std::string pattern_repair_task(const std::string& pattern, const std::string& instruction);
// The configuration, or none when it is unset, not JSON of the right shape, or blank.
std::optional<PatternRepairValidator> pattern_repair_validator_from_environment();
// Returns when the parser accepts the pattern; raises PatternValidationError otherwise.
async::Async<void> run_pattern_repair_validator(PatternRepairValidator validator,
                                                std::string pattern, std::string workspace_root);
async::Async<agent_tool::ToolAction> validate_pattern_tool_action(Json arguments,
                                                                  std::string workspace_root,
                                                                  ValidatedCell cell);
agent_tool::AgentToolDefinition validate_pattern_tool(std::string workspace_root,
                                                      ValidatedCell cell);
agent_kind::Accepted<PatternRepairReport> parse_pattern_repair_submission(
    const Json& arguments, const std::optional<std::string>& last_validated);
agent_tool::AgentToolDefinition submit_pattern_repair_tool(
    agent_kind::ReportCell<PatternRepairReport> cell, ValidatedCell validated);
const std::string& system_prompt();

async::Async<std::optional<PatternRepairReport>> run(std::string pattern, std::string instruction,
                                                     agent_kind::RunSettings settings);

}  // namespace agent_pattern_repair
