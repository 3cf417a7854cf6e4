// Shared pieces of the tests that run the real program: replies for the scripted chat fake, a
// clean environment, and the result file read back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/process_run.h"
#include "tests/fake_chat/fake_chat_server.h"
#include "x/json.h"

namespace run_test_support {

using testing_support::ProgramOptions;
using testing_support::ProgramRun;
using x::json::Json;

inline ProgramRun halyard(std::vector<std::string> args, ProgramOptions options = {}) {
  return testing_support::run_program(HALYARD_EXE, args, options);
}

inline std::string text_reply(const std::string& content) {
  Json reply = Json::object(
      {{"status", 200},
       {"sse", Json::array({Json::object({{"content", content}}),
                            Json::object({{"usage", Json::object({{"prompt_tokens", 5},
                                                                  {"completion_tokens", 2},
                                                                  {"total_tokens", 7}})}})})}});
  return x::json::to_string(reply);
}

inline std::string tool_reply(const std::string& id, const std::string& name, const Json& arguments,
                              int32_t total_tokens = 11) {
  Json call = Json::object(
      {{"index", 0},
       {"id", id},
       {"type", "function"},
       {"function", Json::object({{"name", name}, {"arguments", x::json::to_string(arguments)}})}});
  Json reply = Json::object(
      {{"status", 200},
       {"sse",
        Json::array({Json::object({{"tool_calls", Json::array({call})}}),
                     Json::object({{"usage", Json::object({{"prompt_tokens", 8},
                                                           {"completion_tokens", 3},
                                                           {"total_tokens", total_tokens}})}})})}});
  return x::json::to_string(reply);
}

inline std::string script(const std::vector<std::string>& replies) {
  std::string text = "[";
  for (size_t i = 0; i < replies.size(); ++i)
    text += (i ? "," : "") + replies[i];
  return text + "]";
}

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
inline ProgramOptions base_options(const std::string& cwd = "") {
  ProgramOptions options;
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

}  // namespace run_test_support
