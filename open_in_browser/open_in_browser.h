// Opens a URL in the user's default web browser through the platform's opener program, started
// as a detached child; decides first whether a browser should be tried at all.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/async.h"

namespace open_in_browser {

using Environment = std::map<std::string, std::string, std::less<>>;
using CommandLine = std::vector<std::string>;

struct CommandChoice {
  struct Unavailable {
    std::string reason;  // "over SSH" or "without a display"
  };
  struct Commands {
    std::vector<CommandLine> lines;
  };
  std::variant<Unavailable, Commands> value;
};

struct OpenOutcome {
  struct Opened {};
  struct Skipped {
    std::string reason;
  };
  struct LaunchFailed {
    std::string message;
  };
  std::variant<Opened, Skipped, LaunchFailed> value;
};

// The platform codes: 0 Linux and other Unix-like systems, 1 macOS, 2 Windows.
inline constexpr int32_t platform_linux = 0;
inline constexpr int32_t platform_macos = 1;
inline constexpr int32_t platform_windows = 2;
// The platform this program was built for.
int32_t platform();

// The command lines to try for `url`: BROWSER's entries first, else the platform's opener.
CommandChoice commands(int32_t platform, const std::string& url, const Environment& env,
                       bool force);
// Starts the command as a detached child with its output on the null device; none on success,
// else the failure message. Raises only cancellation.
async::Async<std::optional<std::string>> launch(CommandLine command);
// Tries the commands in order until one starts. Raises only cancellation.
async::Async<OpenOutcome> open(std::string url, bool force = false,
                               std::optional<Environment> env = std::nullopt);

// The process environment as a map.
Environment process_environment();

}  // namespace open_in_browser
