// Test support: a child's shell script made of steps, which says which of them went otherwise
// than expected. Test-only code.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// A script that runs each step in turn and prints "failed: <step>" for each that fails, or, when
// `refused`, "escaped: <step>" for each that succeeds (its error output dropped).
inline std::string steps_script(const std::vector<std::string>& steps, bool refused) {
  std::string script;
  for (const std::string& step : steps) {
    std::string said = "'" + std::string(refused ? "escaped: " : "failed: ");
    for (const char c : step)
      said += c == '\'' ? std::string("'\\''") : std::string(1, c);
    said += "'";
    script += refused ? "if { " + step + "; } 2>/dev/null; then echo " + said + "; fi; "
                      : "{ " + step + "; } || echo " + said + "; ";
  }
  return script;
}

}  // namespace testing_support
