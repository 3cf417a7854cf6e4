#include "internal/halyard/options/session.h"

#include <stdlib.h>

#include <string>

#include "cli/cli.h"
#include "internal/halyard/options/values.h"
#include "x/failure.h"

namespace internal::halyard::options {

void export_retry_overrides(const cli::Matches& matches) {
  std::optional<int32_t> attempts = optional_positive_int(matches, "retry-attempts");
  std::optional<int32_t> backoff = optional_positive_int(matches, "retry-backoff-ms");
  // Runs on the main thread before any worker thread or child exists.
  if (attempts) ::setenv("HALYARD_RETRY_ATTEMPTS", std::to_string(*attempts).c_str(), 1);
  if (backoff) ::setenv("HALYARD_RETRY_BACKOFF_MS", std::to_string(*backoff).c_str(), 1);
}

void reject_session_contradiction(const cli::Matches& matches) {
  if (!matches.flag("no-session")) return;
  std::optional<std::string> session = matches.first("session");
  if (!session || cli::is_blank(*session)) return;
  throw x::Failure("--no-session contradicts --session; pick one behavior");
}

}  // namespace internal::halyard::options
