// The short build-check summary a file tool appends to its answer.
#pragma once

#include <optional>
#include <string>

#include "async/async.h"

namespace agent_tool::internal::auto_check {

using async::Async;

// None when the path is not build-relevant or lies in no project (nothing runs then).
Async<std::optional<std::string>> auto_check_summary(std::string path);

// The result text, then "\n" and the summary when there is one; a failing project lookup
// leaves the text as it was. Raises only cancellation.
Async<std::string> append_summary(std::string path, std::string result);

}  // namespace agent_tool::internal::auto_check
