// The syntax gate: how many lex and parse errors the toolchain's standalone checker reports for
// one exact text, checked as a scratch copy named like the real file; no verdict when the run
// was inconclusive. The gate never touches the real file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/async.h"
#include "x/json.h"

namespace agent_tool::internal::auto_check {

using async::Async;

struct ParseGateError {
  std::string loc;
  std::string message;
  // The checker's own rendered excerpt, possibly several lines.
  std::string context;
};

struct ParseGateResult {
  std::vector<ParseGateError> errors;
  // The checker's output reached the cap: more errors may exist.
  bool truncated = false;
};

// "parse_gate.bdl.md", "parse_gate.bdl", "tarn.mod" or "tarn.pkg"; none when the path is not
// syntax-checkable.
std::optional<std::string> gate_scratch_name(std::string_view path);

// The paths among the requested and the resolved one to gate (none, one or two).
std::vector<std::string> gate_paths(const std::string& requested, const std::string& resolved);

// Raises only cancellation; every other failure is no verdict.
Async<std::optional<ParseGateResult>> content_parse_errors(std::string path, std::string content);

std::optional<ParseGateResult> decide_parse_gate(std::string_view output,
                                                 std::optional<int32_t> exit_code, bool truncated);

bool is_parse_error_code(const x::json::Number& code);

}  // namespace agent_tool::internal::auto_check
