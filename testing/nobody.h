// Test support: running a program as the unprivileged user nobody (65534) through setpriv, which
// needs root. Test-only code.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Why a program cannot be run as nobody here, or nothing when it can.
inline std::optional<std::string> nobody_unavailable() {
  if (::geteuid() != 0) return "the test does not run as root, so it cannot drop to nobody";
  if (::access("/usr/bin/setpriv", X_OK) != 0) return "/usr/bin/setpriv is missing";
  return std::nullopt;
}

// Turns `program` with `args` into the command line that runs it as nobody.
inline void run_as_nobody(std::string& program, std::vector<std::string>& args) {
  args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
  program = "/usr/bin/setpriv";
}

}  // namespace testing_support
