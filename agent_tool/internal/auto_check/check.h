// The build check of a file's project: which paths matter to the build, where the project
// starts, and one `tarn check --json` run read into a CheckOutcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_tool/internal/auto_check/diagnostics.h"
#include "async/async.h"

namespace agent_tool::internal::auto_check {

using async::Async;

struct CheckOutcome {
  // Not build-relevant, or in no project: nothing was run.
  struct NoProject {};
  // The check ran without a usable result.
  struct Unavailable {
    std::string reason;
  };
  // The toolchain reported failure but counted no errors.
  struct Failed {
    int32_t exit_code = 0;
    CheckErrors errors;
    std::string message;
  };
  struct Completed {
    CheckErrors errors;
  };
  std::variant<NoProject, Unavailable, Failed, Completed> value;
};

struct CheckDocument {
  bool failed = false;
  std::vector<std::string> messages;
  CheckErrors errors;
};

bool is_relevant_brindle_path(std::string_view path);
std::string containing_dir(std::string_view path);

// The project directory to check a path in, or none.
Async<std::optional<std::string>> tarn_check_cwd(std::string path);
Async<std::optional<std::string>> check_cwd(std::string path);

std::optional<CheckDocument> parse_check_document(std::string_view text);

// Raises only cancellation and the failures of the project lookup.
Async<CheckOutcome> check(std::string path);

// JSON numbers as the toolchain's integers: truncated toward zero, saturated to 32 bits, NaN 0.
int32_t saturating_int(double value);

}  // namespace agent_tool::internal::auto_check
