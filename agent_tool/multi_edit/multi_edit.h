// The multi_edit tool: many line-anchored replacements across files, validated against the
// files as read and written all at once or not at all; a batch that touches a project is
// measured with the build check before and after and restored when it made the build worse.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent_tool/agent_tool.h"
#include "agent_tool/file_state_map.h"
#include "agent_tool/internal/auto_check/diagnostics.h"
#include "agent_tool/internal/diagnostic_guard/comparability.h"
#include "agent_tool/multi_edit/internal/decode/decode.h"
#include "agent_tool/write_scope/write_scope.h"

namespace agent_tool::multi_edit {

using internal::decode::MultiEditItem;
using write_scope::WriteScope;
using CheckErrors = agent_tool::internal::auto_check::CheckErrors;
using ErrorSite = agent_tool::internal::auto_check::ErrorSite;

// Offsets are byte offsets into a file's UTF-8 text as read.
struct ResolvedEdit {
  int32_t index = 0;
  std::string file;
  std::string path;
  MultiEditItem item;
};

struct FileGroup {
  std::string file;
  std::string path;
  std::vector<ResolvedEdit> edits;
};

struct PlannedEdit {
  int32_t index = 0;
  size_t start = 0;
  size_t end = 0;
  std::string new_string;
  std::string range;
};

struct EditFailure {
  std::string file;
  std::optional<int32_t> index;
  std::string range;
  std::string message;
};

struct PreparedFile {
  std::string file;
  std::string path;
  std::string content;
  std::vector<PlannedEdit> plans;
};

struct PreparedWrite {
  std::string path;
  std::string content;
  std::string previous;
  int32_t edits = 0;
  // The file the answer names when a link took `path` elsewhere; empty: `path` itself.
  std::string named = {};
};

struct BatchBaseline {
  CheckErrors first;
  CheckErrors all;
  std::optional<std::string> plan_failure;
};

// A measurement: the baseline, or why the tree cannot be compared.
using Measurement = std::variant<BatchBaseline, std::string>;

struct SiteDelta {
  std::vector<ErrorSite> errors;
  std::vector<ErrorSite> warnings;
};

AgentToolDefinition definition(std::string workspace, std::shared_ptr<FileStateMap> map,
                               std::optional<WriteScope> scope = std::nullopt);

async::Async<ToolAction> execute_with_workspace(std::string workspace,
                                                std::shared_ptr<FileStateMap> map,
                                                x::json::Json arguments,
                                                std::optional<WriteScope> scope);

// The edits of the edits file, or the answer that ends the call.
async::Async<std::variant<std::vector<MultiEditItem>, ToolAction>> load_edits_file(
    std::string workspace, std::string edits_file);

async::Async<ToolAction> multi_edit_files(std::string workspace, std::vector<MultiEditItem> edits,
                                          std::optional<int32_t> error_threshold,
                                          bool revert_on_parse_errors,
                                          std::optional<int32_t> warning_threshold,
                                          FileStateMap& map, std::optional<WriteScope> scope);

// Planning (pure).
std::optional<std::string> check_contiguity(const std::vector<ResolvedEdit>& edits);
std::vector<FileGroup> group_contiguous(const std::vector<ResolvedEdit>& edits);
std::variant<PlannedEdit, EditFailure> validate_edit(std::string_view content,
                                                     const MultiEditItem& item, int32_t index,
                                                     const std::string& file);
std::pair<std::string_view, size_t> select_edit_region(std::string_view text, int32_t start_line,
                                                       std::optional<int32_t> end_line);
void collect_overlap_failures(const std::string& file, const std::vector<PlannedEdit>& plans,
                              std::vector<EditFailure>& failures);
int compare_plan_ascending(const PlannedEdit& a, const PlannedEdit& b);
int compare_plan_descending(const PlannedEdit& a, const PlannedEdit& b);
std::string line_range_label(int32_t start_line, std::optional<int32_t> end_line);
std::string format_failure(const EditFailure& failure);
std::string failure_report(const std::vector<EditFailure>& failures);
x::json::Json failures_data(const std::vector<EditFailure>& failures);
x::json::Json string_array(const std::vector<std::string>& values);
std::string apply_plans(std::string_view content, const std::vector<PlannedEdit>& plans);

// Results (pure).
int32_t total_edit_count(const std::vector<PreparedWrite>& writes);
std::string success_summary(const std::vector<PreparedWrite>& writes);
std::string success_brief(const std::vector<PreparedWrite>& writes);
x::json::Json batch_data(std::string_view outcome, const std::vector<PreparedWrite>& writes,
                         const x::json::Object& extra = {});

// The syntax gate: none when no file would gain parse errors.
async::Async<std::optional<ToolAction>> parse_gate_batch_rejection(
    std::vector<PreparedWrite> writes);

// Baseline and the after-check.
async::Async<std::vector<std::string>> batch_projects(std::vector<PreparedWrite> writes);
async::Async<Measurement> measure_baseline(std::vector<std::string> projects);
async::Async<CheckErrors> qualified(std::string project, CheckErrors errors);

// Keep or revert, and restore.
async::Async<ToolAction> revert_guarded_response(std::vector<std::string> projects,
                                                 std::vector<PreparedWrite> writes,
                                                 int32_t error_threshold, BatchBaseline baseline,
                                                 std::optional<int32_t> warning_threshold,
                                                 std::optional<WriteScope> scope);
// Writes each file's earlier text back, only where the file still holds what the batch wrote
// (or is missing); a file that holds its earlier text already is left as it is. The paths not
// restored come back.
async::Async<std::vector<std::string>> restore_files(std::vector<PreparedWrite> writes,
                                                     std::optional<WriteScope> scope);
std::string restore_note(const std::vector<std::string>& failures);
std::string keep_response(const std::string& summary, const CheckErrors& after,
                          int32_t error_threshold, int32_t error_delta);
x::json::Json delta_json(const SiteDelta& introduced, const SiteDelta& removed);
x::json::Json baseline_json(const CheckErrors& errors);

}  // namespace agent_tool::multi_edit
