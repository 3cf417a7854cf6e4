// Shared pieces of the tests that run the real program: replies for the scripted chat fake, a
// clean environment, and the result file read back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/process_run.h"
#include "tests/fake_chat/fake_chat_server.h"
#include "tests/fake_chat/replies.h"
#include "x/json.h"

namespace run_test_support {

using testing_support::ProgramOptions;
using testing_support::ProgramRun;
using x::json::Json;

inline ProgramRun halyard(std::vector<std::string> args, ProgramOptions options = {}) {
  return testing_support::run_program(HALYARD_EXE, args, options);
}

using fake_chat::script;
using fake_chat::text_reply;
using fake_chat::tool_reply;

inline std::string read_file(const std::string& path) {
  return testing_support::read_whole(path);
}

inline Json result_of(const std::string& path) {
  std::string text = read_file(path);
  EXPECT_TRUE(text.ends_with("}\n")) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  return x::json::parse(text);
}

// A clean environment for the program: no keys or settings inherited from the machine.
// The folder where the programs a test starts keep halyard's per-user record of its state places
// (platform/state_record.h): one of the test program's own, so that the stores of the tests do
// not join the record of the user who runs them.
inline const std::string& test_state_home() {
  static const testing_support::TempDir dir;
  return dir.path;
}

inline ProgramOptions base_options(const std::string& cwd = "") {
  ProgramOptions options;
  options.unset_env = testing_support::machine_settings;
  options.set_env["XDG_STATE_HOME"] = test_state_home();
  options.cwd = cwd;
  return options;
}

// `options` with tests/fake_toolchain/bin first on the program's PATH.
inline ProgramOptions with_fake_toolchain(ProgramOptions options) {
  const char* path = getenv("PATH");
  options.set_env["PATH"] = std::string(HALYARD_SOURCE_DIR) +
                            "/tests/fake_toolchain/bin:" + (path ? path : "/usr/bin:/bin");
  return options;
}

// The content of the tool message answering `call_id` in any request the fake received.
inline std::string tool_answer(const fake_chat::Server& server, const std::string& call_id) {
  return fake_chat::tool_answer(server.requests(), call_id).value_or("");
}

inline std::vector<std::string> model_args(const fake_chat::Server& server) {
  return {"--api-url", server.url(), "--api-key", "x"};
}

inline std::vector<std::string> concat(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace run_test_support

// The name the file-tool tests know these helpers by.
namespace halyard_run = run_test_support;
