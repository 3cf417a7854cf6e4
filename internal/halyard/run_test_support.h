// Test support for running the real program against the scripted chat fake: the program, a clean
// environment and the model options that point it at the fake. Test-only code; include it from a
// test of internal_tests, which defines HALYARD_EXE.
#pragma once

#include <string>
#include <vector>

#include "testing/process_run.h"
#include "tests/fake_chat/fake_chat_server.h"
#include "tests/fake_chat/replies.h"

namespace halyard_run {

inline testing_support::ProgramRun halyard(std::vector<std::string> args,
                                           testing_support::ProgramOptions options = {}) {
  return testing_support::run_program(HALYARD_EXE, args, options);
}

// A clean environment for the program: no keys or settings inherited from the machine.
inline testing_support::ProgramOptions base_options(const std::string& cwd = "") {
  testing_support::ProgramOptions options;
  options.unset_env = {"DEEPSEEK",
                       "KIMI",
                       "GLM",
                       "HALYARD_MODEL",
                       "HALYARD_API_URL",
                       "HALYARD_MAX_STEPS",
                       "HALYARD_MCP_CONFIG",
                       "HALYARD_SYSTEM_PROMPT_FILE",
                       "HALYARD_APPROVAL",
                       "HALYARD_RETRY_ATTEMPTS",
                       "HALYARD_RETRY_BACKOFF_MS",
                       "BROWSER"};
  options.cwd = cwd;
  return options;
}

inline std::vector<std::string> model_args(const fake_chat::Server& server) {
  return {"--api-url", server.url(), "--api-key", "x"};
}

inline std::vector<std::string> concat(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace halyard_run
