// Guidance for a run whose log shows that the policy or a sandbox refused something.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent_tool/internal/sandbox/capability.h"
#include "async/async.h"

namespace agent_tool::bdlx {

using Detector = std::function<bool(std::string_view)>;

inline constexpr std::int64_t kDenialScanLimit = 16 * 1024 * 1024;

// Whether the log shows a refusal: the whole file, or only its first and last `limit` bytes
// when it is more than twice that size. An unreadable file shows nothing.
async::Async<bool> log_shows_denial(std::string path, Detector detector, std::int64_t limit);

// None for a successful run; else the policy guidance (when the policy applied and refused),
// else the sandbox's own, else none. Reads the log when given, else the text.
async::Async<std::optional<std::string>> refusal_guidance(
    std::optional<::agent_tool::internal::sandbox::SandboxedCommand> sandbox,
    std::optional<std::string> log, std::string text, std::optional<std::int64_t> exit_status,
    bool escalation_possible, bool policy_applied);

}  // namespace agent_tool::bdlx
